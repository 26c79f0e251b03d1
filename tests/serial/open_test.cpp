#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "common/os_error.h"
#include "serial/serial.h"
#include "support/pty_pair.h"

namespace qx::serial {
namespace {

using namespace std::chrono_literals;

constexpr unsigned long kTCGETS2 = 0x802C542A;  // _IOR('T', 0x2A, termios2)

OpenOptions stationLine(const std::string& path) {
  OpenOptions o;
  o.PortName = path;
  o.BaudRate = 115200;
  o.DataBits = 8;
  o.StopBits = 1;
  o.MinimumReadSize = 4;
  return o;
}

int openDescriptorCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST(SerialOpen, ProgramsAPseudoTerminalAsARaw115200Line) {
  test::PtyPair pty;
  OpenResult r = Open(stationLine(pty.slavePath()));
  ASSERT_FALSE(r.error.has_value()) << r.error->message;
  ASSERT_TRUE(r.stream);

  // The settings belong to the terminal, so a second descriptor reads them back.
  int probe = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(probe, 0);
  termios2 t{};
  ASSERT_EQ(::ioctl(probe, kTCGETS2, &t), 0) << std::strerror(errno);
  ::close(probe);
  EXPECT_EQ(t.c_cflag, 0x18B0u);
  EXPECT_EQ(t.c_iflag, 0u);
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_cc[kVMIN], 4u);
  EXPECT_EQ(t.c_cc[kVTIME], 0u);
  EXPECT_EQ(t.c_ispeed, 115200u);
  EXPECT_EQ(t.c_ospeed, 115200u);
}

TEST(SerialOpen, StreamReadsWritesAndSeesTheHangUp) {
  test::PtyPair pty;
  OpenResult r = Open(stationLine(pty.slavePath()));
  ASSERT_FALSE(r.error.has_value()) << r.error->message;
  ByteStream& s = *r.stream;

  const uint8_t sleep = 'S';
  auto w = s.write(&sleep, 1);
  EXPECT_EQ(w.count, 1u);
  EXPECT_FALSE(w.error.has_value());
  EXPECT_EQ(pty.readFromGateway(1, 2s), "S");

  // Raw line: CR LF and control bytes pass unchanged, no echo.
  ASSERT_TRUE(pty.writeToGateway(std::string("P01:\r\n\x03\x00", 8)));
  uint8_t buf[2048] = {};
  auto rd = s.read(buf, sizeof buf);
  ASSERT_FALSE(rd.error.has_value()) << rd.error->message;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), rd.count),
            std::string("P01:\r\n\x03\x00", 8));
  EXPECT_EQ(pty.readFromGateway(1, 100ms), "");

  pty.closeMaster();
  rd = s.read(buf, sizeof buf);
  EXPECT_EQ(rd.count, 0u);
  ASSERT_TRUE(rd.error.has_value());

  s.close();
  s.close();  // closing twice is harmless
  EXPECT_TRUE(s.read(buf, sizeof buf).error.has_value());
}

// The wait for input: it counts once a read would return at once (with VMIN
// 4, four bytes), it is reported again while it stays unread (also when a
// read took only part of it), a hang-up counts (the read then reports it),
// and closing the stream frees every descriptor.
TEST(SerialOpen, WaitForInputSeesWhatAReadWouldReturnAtOnce) {
  const int before = openDescriptorCount();
  {
    test::PtyPair pty;
    OpenResult r = Open(stationLine(pty.slavePath()));
    ASSERT_FALSE(r.error.has_value()) << r.error->message;
    ByteStream& s = *r.stream;
    uint8_t buf[2048] = {};

    EXPECT_FALSE(s.readable(50ms));  // quiet line
    ASSERT_TRUE(pty.writeToGateway("P01"));
    EXPECT_FALSE(s.readable(200ms));  // three bytes: a read would still wait
    ASSERT_TRUE(pty.writeToGateway(":"));
    EXPECT_TRUE(s.readable(2s));
    EXPECT_TRUE(s.readable(0ms));  // still unread
    auto rd = s.read(buf, sizeof buf);
    ASSERT_FALSE(rd.error.has_value()) << rd.error->message;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), rd.count), "P01:");
    EXPECT_FALSE(s.readable(50ms));  // all read: quiet again

    ASSERT_TRUE(pty.writeToGateway("P02:A0045\r\n"));
    EXPECT_TRUE(s.readable(2s));
    rd = s.read(buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), rd.count), "P02:A0045\r\n");

    // A read that fills its buffer leaves the rest waiting, with nothing new
    // arriving to announce it.
    ASSERT_TRUE(pty.writeToGateway("P02:A0045\r\nP31:0700F\r\n"));
    EXPECT_TRUE(s.readable(2s));
    rd = s.read(buf, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), rd.count), "P02:A004");
    EXPECT_TRUE(s.readable(0ms));
    rd = s.read(buf, sizeof buf);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), rd.count), "5\r\nP31:0700F\r\n");
    EXPECT_FALSE(s.readable(50ms));

    pty.closeMaster();
    EXPECT_TRUE(s.readable(2s));  // the hang-up
    EXPECT_TRUE(s.read(buf, sizeof buf).error.has_value());
    s.close();
    EXPECT_TRUE(s.readable(2s));  // nothing to wait on: the read reports it
    EXPECT_TRUE(s.read(buf, sizeof buf).error.has_value());
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

// The acquisition loop's bounded read: it returns what a read returns (once
// four bytes wait), ends quiet after its own limit counted from its start
// whatever limits earlier reads asked for, loses no byte that the limit cuts
// off, and sees the hang-up.
TEST(SerialOpen, ABoundedReadEndsQuietAtItsOwnLimit) {
  using Clock = std::chrono::steady_clock;
  test::PtyPair pty;
  OpenResult r = Open(stationLine(pty.slavePath()));
  ASSERT_FALSE(r.error.has_value()) << r.error->message;
  ByteStream& s = *r.stream;
  uint8_t buf[2048];
  auto readFor = [&](std::chrono::milliseconds limit, Clock::duration* took = nullptr) {
    const auto start = Clock::now();
    ByteStream::ReadResult rd = s.readWithin(buf, sizeof buf, limit);
    if (took != nullptr) *took = Clock::now() - start;
    EXPECT_FALSE(rd.error.has_value()) << rd.error->message;
    return std::string(reinterpret_cast<char*>(buf), rd.count);
  };
  Clock::duration took{};

  // A limit that passed while nothing was read does not leave the next read
  // without one. (The timer, set for the first read's limit of 1 s, fires
  // during the pause and would next fire a whole second later.)
  ASSERT_TRUE(pty.writeToGateway("P01:\r\n"));
  EXPECT_EQ(readFor(1s), "P01:\r\n");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(readFor(50ms, &took), "");
  EXPECT_GE(took, 45ms);
  EXPECT_LT(took, 600ms);

  EXPECT_EQ(readFor(60ms, &took), "");  // quiet line
  EXPECT_GE(took, 55ms);
  ASSERT_TRUE(pty.writeToGateway("P02:A0045\r\nP31:0700F\r\n"));
  EXPECT_EQ(readFor(10s, &took), "P02:A0045\r\nP31:0700F\r\n");
  EXPECT_LT(took, 5s);

  // An earlier limit passing in the middle of a read does not end it.
  ASSERT_TRUE(pty.writeToGateway("P01:\r\n"));
  EXPECT_EQ(readFor(200ms), "P01:\r\n");
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(readFor(200ms, &took), "");
  EXPECT_GE(took, 195ms);

  // A shorter limit after a longer one is kept; quiet reads one after another
  // each last their limit.
  ASSERT_TRUE(pty.writeToGateway("P01:\r\n"));
  EXPECT_EQ(readFor(5s), "P01:\r\n");
  EXPECT_EQ(readFor(50ms, &took), "");
  EXPECT_GE(took, 45ms);
  EXPECT_LT(took, 3s);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(readFor(60ms, &took), "");
    EXPECT_GE(took, 55ms);
  }

  // Fewer than four bytes at the limit: the read returns them, and the rest
  // of the line comes with the next read.
  ASSERT_TRUE(pty.writeToGateway("P01"));
  EXPECT_EQ(readFor(100ms), "P01");
  ASSERT_TRUE(pty.writeToGateway(":00000000\r\n"));
  EXPECT_EQ(readFor(5s), ":00000000\r\n");

  pty.closeMaster();
  EXPECT_TRUE(s.readWithin(buf, sizeof buf, 5s).error.has_value());
  s.close();
  EXPECT_TRUE(s.readWithin(buf, sizeof buf, 5s).error.has_value());
}

// The limit interrupts the thread that reads: a stream read by another
// thread than before still ends quiet, and the first thread's own waits are
// left alone.
TEST(SerialOpen, ABoundedReadOnAnotherThreadKeepsItsLimit) {
  using Clock = std::chrono::steady_clock;
  test::PtyPair pty;
  OpenResult r = Open(stationLine(pty.slavePath()));
  ASSERT_FALSE(r.error.has_value()) << r.error->message;
  ByteStream& s = *r.stream;
  uint8_t buf[64];
  ByteStream::ReadResult first = s.readWithin(buf, sizeof buf, 30ms);
  EXPECT_EQ(first.count, 0u);

  const auto start = Clock::now();
  auto other = std::async(std::launch::async, [&] { return s.readWithin(buf, sizeof buf, 80ms); });
  if (other.wait_for(3s) != std::future_status::ready) {
    ADD_FAILURE() << "the read on the other thread kept no limit";
    ASSERT_TRUE(pty.writeToGateway("P01:\r\n"));  // lets it end
  }
  ByteStream::ReadResult r2 = other.get();
  EXPECT_EQ(r2.count, 0u);
  EXPECT_FALSE(r2.error.has_value());
  EXPECT_GE(Clock::now() - start, 75ms);
}

TEST(SerialOpen, MissingDeviceGivesTheSystemError) {
  OpenResult r = Open(stationLine("/nonexistent/ttyUSB0"));
  EXPECT_FALSE(r.stream);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message, "open /nonexistent/ttyUSB0: " + errnoText(ENOENT));
}

TEST(SerialOpen, EmptyNameGivesAMissingFileError) {
  // The first start with no adapter: the options still hold the empty name.
  OpenResult r = Open(OpenOptions{});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message, "open : " + errnoText(ENOENT));
}

TEST(SerialOpen, FailuresAfterTheOpenCloseTheDevice) {
  // /dev/null opens but is no terminal; a pseudo-terminal refuses RS-485.
  test::PtyPair pty;
  OpenOptions rs485 = stationLine(pty.slavePath());
  rs485.Rs485Enable = true;
  OpenOptions badLine = stationLine(pty.slavePath());
  badLine.DataBits = 9;
  struct {
    OpenOptions options;
    std::string errorPrefix;
  } cases[] = {
      {stationLine("/dev/null"), "SYS_IOCTL: " + errnoText(ENOTTY)},
      {rs485, "SYS_IOCTL (RS485): "},
      {badLine, "invalid setting for DataBits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.PortName);
    const int before = openDescriptorCount();
    OpenResult r = Open(c.options);
    EXPECT_FALSE(r.stream);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message.rfind(c.errorPrefix, 0), 0u) << r.error->message;
    EXPECT_EQ(openDescriptorCount(), before);
  }
}

}  // namespace
}  // namespace qx::serial
