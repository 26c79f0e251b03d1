// A loopback TCP proxy in front of a test database that plays the ways a
// plant server fails: it goes away, answers late, or drops a connection in
// the middle of a cycle.
//
// Modes (set at any time; live connections follow at their next bytes):
//   Pass         everything is forwarded both ways
//   Refuse       the port has no listener: a connect is refused at once
//   Silent       connections are accepted, nothing is ever answered
//   LoseInsertAnswers  everything passes until a connection sends an insert
//                command; the server gets it, its answers on that connection
//                are thrown away (a record stored whose answer was lost)
// Options, fixed at construction:
//   answerDelay        every answer of the server is held back this long
//   cutFirstAtRequest  N > 0: the first connection is cut when its N-th
//                      request comes, which is not passed on (the driver
//                      then connects again); later connections stay whole
//   stallLaterConnects after the first connection no other is accepted, and
//                      the listener's queue is kept full, so that a later
//                      connect is never answered (its SYNs are dropped)
//
// Usage:
//   qx::test::FaultProxy proxy(db.port());
//   proxy.setMode(qx::test::FaultProxy::Mode::Silent);
//   qx::test::FaultProxy slow(db.port(), {.answerDelay = 150ms});
//   ... use "mongodb://127.0.0.1:" + std::to_string(proxy.port()) ...
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qx::test {

struct FaultProxyOptions {
  std::chrono::milliseconds answerDelay{0};
  int cutFirstAtRequest = 0;
  bool stallLaterConnects = false;
};

class FaultProxy {
 public:
  enum class Mode { Pass, Refuse, Silent, LoseInsertAnswers };
  using Options = FaultProxyOptions;

  explicit FaultProxy(uint16_t targetPort, Options options = {});
  ~FaultProxy();  // closes every socket and joins every thread
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  uint16_t port() const { return port_; }
  // Returns once the mode is in force (leaving Refuse listens on the same
  // port again).
  void setMode(Mode m);
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  // What one connection's two pumps share.
  struct Link {
    std::atomic<bool> insertSeen{false};
    int cutAtRequest = 0;
  };

  bool listenOn(uint16_t port);
  void acceptLoop();
  void stallListener();  // acceptor thread only
  void pump(int from, int to, bool upstream, std::shared_ptr<Link> link);

  uint16_t targetPort_;
  Options options_;
  uint16_t port_ = 0;
  std::atomic<Mode> mode_{Mode::Pass};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listening_{false};
  std::atomic<int> accepted_{0};
  int listenFd_ = -1;  // used by the acceptor thread only (after start)
  bool stalled_ = false;  // acceptor thread only
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qx::test
