// Programming a Linux serial line through the termios2 interface, which sets
// any baud rate exactly (BOTHER) instead of the fixed Bnnn table.
//
// The records below are the kernel's own layouts, declared here so that no
// kernel header (whose struct termios clashes with the C library's) is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/byte_stream.h"
#include "common/error.h"
#include "serial/open_options.h"

namespace qx::serial {

inline constexpr uint32_t kBOTHER = 0x1000;
inline constexpr size_t kNCCS = 19;
inline constexpr unsigned long kTCSETS2 = 0x402C542B;  // _IOW('T', 0x2B, termios2)
inline constexpr unsigned long tIOCSRS485 = 0x542F;

inline constexpr uint32_t sER_RS485_ENABLED = 0x1;
inline constexpr uint32_t sER_RS485_RTS_ON_SEND = 0x2;
inline constexpr uint32_t sER_RS485_RTS_AFTER_SEND = 0x4;
inline constexpr uint32_t sER_RS485_RX_DURING_TX = 0x10;  // declared, never set

// c_cflag bits (identical on ARM and x86).
inline constexpr uint32_t kCSIZE_CS5 = 0x0;
inline constexpr uint32_t kCSIZE_CS6 = 0x10;
inline constexpr uint32_t kCSIZE_CS7 = 0x20;
inline constexpr uint32_t kCSIZE_CS8 = 0x30;
inline constexpr uint32_t kCSTOPB = 0x40;
inline constexpr uint32_t kCREAD = 0x80;
inline constexpr uint32_t kPARENB = 0x100;
inline constexpr uint32_t kPARODD = 0x200;
inline constexpr uint32_t kCLOCAL = 0x800;
inline constexpr uint32_t kCRTSCTS = 0x80000000;

// c_cc indices.
inline constexpr size_t kVTIME = 5;
inline constexpr size_t kVMIN = 6;

struct termios2 {
  uint32_t c_iflag;
  uint32_t c_oflag;
  uint32_t c_cflag;
  uint32_t c_lflag;
  uint8_t c_line;
  uint8_t c_cc[kNCCS];
  uint32_t c_ispeed;
  uint32_t c_ospeed;
};
static_assert(sizeof(termios2) == 44, "TCSETS2 takes a 44-byte record");
static_assert(offsetof(termios2, c_line) == 16);
static_assert(offsetof(termios2, c_cc) == 17);
static_assert(offsetof(termios2, c_ispeed) == 36);
static_assert(offsetof(termios2, c_ospeed) == 40);

struct serial_rs485 {
  uint32_t flags;
  uint32_t delay_rts_before_send;
  uint32_t delay_rts_after_send;
  uint32_t padding[5];
};
static_assert(sizeof(serial_rs485) == 32);

struct Termios2Result {
  termios2 value{};
  MaybeError error;  // when set, `value` means nothing
};

// Builds the line settings for `options`: a raw line (no input translation,
// no output processing, no echo, no canonical mode, no signals) at exactly
// BaudRate. VTIME is InterCharacterTimeout rounded to the nearest 100 ms
// (halves up); VMIN is MinimumReadSize cut to 8 bits. The first failing check
// gives the error, in this order: timeout/read size, timeout range, StopBits,
// ParityMode, DataBits.
Termios2Result makeTermios2(const OpenOptions& options);

struct OpenResult {
  std::unique_ptr<ByteStream> stream;  // set exactly when error is not
  MaybeError error;
};

// Opens PortName (O_RDWR | O_NOCTTY, non-blocking for the open itself, then
// blocking), programs it with kTCSETS2 and, when Rs485Enable, tIOCSRS485.
// On any failure after the open the device is closed before returning.
OpenResult openInternal(const OpenOptions& options);

}  // namespace qx::serial
