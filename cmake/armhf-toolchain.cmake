# Cross-compiling for the box: 32-bit ARM hard-float Linux (Debian armhf),
# used inside the trixie build root that scripts/build-armhf makes, where the
# armhf libraries sit in Debian's multiarch folders.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# A 64-bit time_t (correct dates after January 2038) and 64-bit file offsets.
# Debian's armhf compiler already defaults to these, and its libraries are
# built that way; stating them here keeps any other compiler from mixing the
# two ABIs in one binary.
add_compile_definitions(_TIME_BITS=64 _FILE_OFFSET_BITS=64)

# GCC notes on ARM that the passing of some standard-library types changed in
# GCC 7.1; everything here is built by one compiler, so the notes say nothing.
add_compile_options(-Wno-psabi)

# The hardening Debian builds its packages with (dpkg-buildflags).
add_compile_options(-fstack-protector-strong)
add_compile_definitions(_FORTIFY_SOURCE=2)
add_link_options(LINKER:-z,relro LINKER:-z,now)

# pkg-config reads the armhf .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(PKG_CONFIG_EXECUTABLE /usr/bin/pkg-config)
