// A pseudo-terminal that plays the station's serial adapter.
//
// The code under test opens slavePath() (usually through a sandbox symlink
// /dev/ttyUSBn); the test is the station on the master side.
//
// Usage:
//   qx::test::PtyPair pty;
//   root.symlink(pty.slavePath(), "/dev/ttyUSB0");
//   auto s = pty.readFromGateway(1, 5s);         // e.g. the sleep command "S"
//   pty.writeToGateway("P01:00000000\r\n");       // station telemetry
//   pty.closeMaster();                            // the adapter is unplugged
//
// The line starts raw (no echo, no canonical mode), as the gateway's own set-up
// would leave it, so bytes written before the gateway opens the line wait
// untouched. The master is close-on-exec, so a child process never keeps the
// line alive after closeMaster().
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace qx::test {

class PtyPair {
 public:
  PtyPair();  // fails the test (ADD_FAILURE) when no pseudo-terminal can be made
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // "/dev/pts/N"; it disappears once the master is closed.
  const std::string& slavePath() const { return slavePath_; }
  int masterFd() const { return master_; }
  bool masterOpen() const { return master_ >= 0; }

  // Writes all of `bytes` to the master (the station sends). False on failure.
  bool writeToGateway(std::string_view bytes);

  // Waits until the gateway has read every byte written so far, so that the
  // next write reaches it in a read of its own however slowly it runs (under
  // emulation, say). False when bytes are still unread after `timeout`.
  bool waitUntilRead(std::chrono::milliseconds timeout);

  // Reads what the gateway wrote: returns as soon as `count` bytes have arrived,
  // or what arrived before `timeout` ran out (possibly less, possibly "").
  std::string readFromGateway(size_t count, std::chrono::milliseconds timeout);

  // Closes the master: the slave hangs up (reads give end of file, writes EIO).
  void closeMaster();

 private:
  int master_ = -1;
  std::string slavePath_;
};

}  // namespace qx::test
