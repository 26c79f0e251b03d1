// A wall clock of its own for a program under test, loaded with LD_PRELOAD,
// so that no test sets this machine's clock.
//
// Every reading of the wall clock (clock_gettime with CLOCK_REALTIME and its
// coarse, alarm and TAI kin, gettimeofday, time, timespec_get, and on 32-bit
// builds their 64-bit time variants __clock_gettime64, __gettimeofday64,
// __time64 and __timespec_get64) gets an offset added; the monotonic clocks
// stay as they are. The offset is read at every call from a small file named
// by QX_WALL_CLOCK_FILE, mapped shared: a decimal count of nanoseconds,
// padded with blanks, that a `date --set` stand-in rewrites in place. Without
// the variable (or with an unreadable file) the offset is 0.
//
// The library is built without sanitizers and declares the C library's
// structures itself, so that its symbols keep their own ABI whatever time
// size the program was built with.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr int kClockRealtime = 0;
constexpr int kClockRealtimeCoarse = 5;
constexpr int kClockRealtimeAlarm = 8;
constexpr int kClockTai = 11;
constexpr size_t kFileBytes = 64;

bool isWallClock(int id) {
  return id == kClockRealtime || id == kClockRealtimeCoarse || id == kClockRealtimeAlarm ||
         id == kClockTai;
}

// The C library's structures in the program's native time size, and in
// the 64-bit one of a 32-bit build (glibc's __timespec64, __timeval64).
struct NativeTimespec {
  long tv_sec;
  long tv_nsec;
};
struct NativeTimeval {
  long tv_sec;
  long tv_usec;
};
struct Timespec64 {
  int64_t tv_sec;
#if __SIZEOF_LONG__ == 4
  int32_t tv_nsec;
  int32_t pad;
#else
  int64_t tv_nsec;
#endif
};
struct Timeval64 {
  int64_t tv_sec;
  int64_t tv_usec;
};

using NativeGettime = int (*)(int, NativeTimespec*);
using Gettime64 = int (*)(int, Timespec64*);

const volatile char* gMap = nullptr;

// The offset text, read twice until both readings agree (the stand-in may be
// writing it), then parsed; 0 when there is none.
int64_t offsetNanos() {
  if (gMap == nullptr) return 0;
  static thread_local int64_t last = 0;
  for (int tries = 0; tries < 8; ++tries) {
    char a[kFileBytes], b[kFileBytes];
    for (size_t i = 0; i < kFileBytes; ++i) a[i] = gMap[i];
    for (size_t i = 0; i < kFileBytes; ++i) b[i] = gMap[i];
    bool same = true;
    for (size_t i = 0; i < kFileBytes; ++i) same = same && a[i] == b[i];
    if (!same) continue;
    size_t i = 0;
    while (i < kFileBytes && a[i] == ' ') ++i;
    bool negative = false;
    if (i < kFileBytes && (a[i] == '-' || a[i] == '+')) negative = a[i++] == '-';
    int64_t v = 0;
    size_t digits = 0;
    for (; i < kFileBytes && a[i] >= '0' && a[i] <= '9'; ++i, ++digits) v = v * 10 + (a[i] - '0');
    if (digits == 0) return last;
    last = negative ? -v : v;
    return last;
  }
  return last;
}

__attribute__((constructor)) void mapOffsetFile() {
  const char* path = getenv("QX_WALL_CLOCK_FILE");
  if (path == nullptr) return;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  void* p = mmap(nullptr, kFileBytes, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p != MAP_FAILED) gMap = static_cast<const volatile char*>(p);
}

NativeGettime nativeGettime() {
  static NativeGettime f = reinterpret_cast<NativeGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return f;
}

// The wall clock as seconds and nanoseconds, offset.
int wallNow(int id, int64_t* sec, int64_t* nsec) {
#if __SIZEOF_LONG__ == 4
  static Gettime64 g64 = reinterpret_cast<Gettime64>(dlsym(RTLD_NEXT, "__clock_gettime64"));
  if (g64 != nullptr) {
    Timespec64 ts{};
    const int rc = g64(id, &ts);
    if (rc != 0) return rc;
    *sec = ts.tv_sec;
    *nsec = ts.tv_nsec;
  } else
#endif
  {
    NativeTimespec ts{};
    const int rc = nativeGettime()(id, &ts);
    if (rc != 0) return rc;
    *sec = ts.tv_sec;
    *nsec = ts.tv_nsec;
  }
  const int64_t total = *sec * 1'000'000'000 + *nsec + offsetNanos();
  *sec = total / 1'000'000'000;
  *nsec = total % 1'000'000'000;
  if (*nsec < 0) {
    *nsec += 1'000'000'000;
    *sec -= 1;
  }
  return 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int clock_gettime(int id, NativeTimespec* ts) {
  if (!isWallClock(id)) return nativeGettime()(id, ts);
  int64_t s = 0, ns = 0;
  const int rc = wallNow(id, &s, &ns);
  if (rc != 0) return rc;
  ts->tv_sec = static_cast<long>(s);
  ts->tv_nsec = static_cast<long>(ns);
  return 0;
}

__attribute__((visibility("default"))) int gettimeofday(NativeTimeval* tv, void*) {
  int64_t s = 0, ns = 0;
  const int rc = wallNow(kClockRealtime, &s, &ns);
  if (rc == 0 && tv != nullptr) {
    tv->tv_sec = static_cast<long>(s);
    tv->tv_usec = static_cast<long>(ns / 1000);
  }
  return rc;
}

__attribute__((visibility("default"))) long time(long* out) {
  int64_t s = 0, ns = 0;
  if (wallNow(kClockRealtime, &s, &ns) != 0) return -1;
  if (out != nullptr) *out = static_cast<long>(s);
  return static_cast<long>(s);
}

__attribute__((visibility("default"))) int timespec_get(NativeTimespec* ts, int base) {
  if (base != 1) return 0;  // TIME_UTC only
  return clock_gettime(kClockRealtime, ts) == 0 ? base : 0;
}

#if __SIZEOF_LONG__ == 4
__attribute__((visibility("default"))) int __clock_gettime64(int id, Timespec64* ts) {
  static Gettime64 real = reinterpret_cast<Gettime64>(dlsym(RTLD_NEXT, "__clock_gettime64"));
  if (!isWallClock(id)) return real(id, ts);
  int64_t s = 0, ns = 0;
  const int rc = wallNow(id, &s, &ns);
  if (rc != 0) return rc;
  ts->tv_sec = s;
  ts->tv_nsec = static_cast<int32_t>(ns);
  return 0;
}

__attribute__((visibility("default"))) int __gettimeofday64(Timeval64* tv, void*) {
  int64_t s = 0, ns = 0;
  const int rc = wallNow(kClockRealtime, &s, &ns);
  if (rc == 0 && tv != nullptr) {
    tv->tv_sec = s;
    tv->tv_usec = ns / 1000;
  }
  return rc;
}

__attribute__((visibility("default"))) int64_t __time64(int64_t* out) {
  int64_t s = 0, ns = 0;
  if (wallNow(kClockRealtime, &s, &ns) != 0) return -1;
  if (out != nullptr) *out = s;
  return s;
}

__attribute__((visibility("default"))) int __timespec_get64(Timespec64* ts, int base) {
  if (base != 1) return 0;
  return __clock_gettime64(kClockRealtime, ts) == 0 ? base : 0;
}
#endif

}  // extern "C"
