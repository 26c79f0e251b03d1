/*
 * Opens a serial device and programs its line, handing back a stream only once each step has
 * succeeded. openInternal gives the new descriptor to an FdStream, returns it to blocking mode,
 * asks makeTermios2 for the settings and passes them to the kernel, then sets up RS-485 if wanted.
 * makeTermios2 touches no device: it only computes or rejects settings. A failing step returns
 * early with an error and no stream.
 */
#include "serial/open_linux.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/os_error.h"
#include "serial/fd_stream.h"

namespace qx::serial {

Termios2Result makeTermios2(const OpenOptions& o) {
  Termios2Result r;
  // Nearest multiple of 100 ms, halves up; 64-bit so the +50 cannot wrap.
  const uint64_t vtime = (static_cast<uint64_t>(o.InterCharacterTimeout) + 50) / 100 * 100;
  const uint32_t vmin = o.MinimumReadSize;
  // With both at zero a read would return at once with no bytes, which FdStream::read reports as
  // end of file. A timeout of 49 rounds to 0 and fails here when vmin is 0; 50 rounds to 100 and
  // passes.
  if (vmin == 0 && vtime < 100) {
    r.error = Error{"invalid values for InterCharacterTimeout and MinimumReadSize"};
    return r;
  }
  // VTIME counts tenths of a second in 8 bits, so 255 is its limit: 25549 rounds to 25500 and
  // passes, 25550 rounds to 25600 and fails.
  if (vtime > 25500) {
    r.error = Error{"invalid value for InterCharacterTimeout"};
    return r;
  }

  termios2& t = r.value;
  std::memset(&t, 0, sizeof t);
  t.c_cc[kVTIME] = static_cast<uint8_t>(vtime / 100);
  t.c_cc[kVMIN] = static_cast<uint8_t>(vmin);
  // kBOTHER makes the kernel take the rate from c_ispeed and c_ospeed; kCLOCAL ignores the modem
  // control lines and kCREAD enables the receiver.
  t.c_cflag = kCLOCAL | kCREAD | kBOTHER;
  t.c_ispeed = o.BaudRate;
  t.c_ospeed = o.BaudRate;

  switch (o.StopBits) {
    case 1:
      break;
    case 2:
      t.c_cflag |= kCSTOPB;
      break;
    default:
      r.error = Error{"invalid setting for StopBits"};
      return r;
  }
  switch (o.ParityMode) {
    case PARITY_NONE:
      break;
    case PARITY_ODD:
      t.c_cflag |= kPARENB | kPARODD;
      break;
    case PARITY_EVEN:
      t.c_cflag |= kPARENB;
      break;
    default:
      r.error = Error{"invalid setting for ParityMode"};
      return r;
  }
  switch (o.DataBits) {
    case 5:
      t.c_cflag |= kCSIZE_CS5;
      break;
    case 6:
      t.c_cflag |= kCSIZE_CS6;
      break;
    case 7:
      t.c_cflag |= kCSIZE_CS7;
      break;
    case 8:
      t.c_cflag |= kCSIZE_CS8;
      break;
    default:
      r.error = Error{"invalid setting for DataBits"};
      return r;
  }
  if (o.RTSCTSFlowControl) t.c_cflag |= kCRTSCTS;
  return r;
}

namespace {

// Issues `request` with `arg`; the error forms name the request as `name`.
MaybeError ioctlOrError(int fd, unsigned long request, void* arg, const char* name,
                        const char* unknownText) {
  // Cleared first so that a non-zero return that sets no errno gives unknownText, not a stale
  // error.
  errno = 0;
  if (::ioctl(fd, request, arg) == 0) return std::nullopt;
  if (errno != 0) return syscallError(name, errno);
  return Error{unknownText};
}

}  // namespace

OpenResult openInternal(const OpenOptions& o) {
  // Close-on-exec so a command the gateway runs never holds the line open.
  int fd = ::open(o.PortName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return {nullptr, osError("open", o.PortName, errno)};
  // From here on the stream owns the descriptor: returning it unset closes it.
  auto stream = std::make_unique<FdStream>(fd, o.PortName);

  // Reads must block for VMIN and VTIME to apply; left non-blocking, a quiet line would make
  // FdStream::read fail with EAGAIN.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return {nullptr, osError("fcntl", o.PortName, errno)};
  }

  Termios2Result t = makeTermios2(o);
  if (t.error) return {nullptr, t.error};
  if (MaybeError e =
          ioctlOrError(fd, kTCSETS2, &t.value, "SYS_IOCTL", "unknown error from SYS_IOCTL")) {
    return {nullptr, e};
  }

  if (o.Rs485Enable) {
    serial_rs485 rs{};
    rs.flags = sER_RS485_ENABLED;
    if (o.Rs485RtsHighDuringSend) rs.flags |= sER_RS485_RTS_ON_SEND;
    if (o.Rs485RtsHighAfterSend) rs.flags |= sER_RS485_RTS_AFTER_SEND;
    rs.delay_rts_before_send = static_cast<uint32_t>(o.Rs485DelayRtsBeforeSend);
    rs.delay_rts_after_send = static_cast<uint32_t>(o.Rs485DelayRtsAfterSend);
    if (MaybeError e = ioctlOrError(fd, tIOCSRS485, &rs, "SYS_IOCTL (RS485)",
                                    "Unknown error from SYS_IOCTL (RS485)")) {
      return {nullptr, e};
    }
  }
  return {std::move(stream), std::nullopt};
}

}  // namespace qx::serial
