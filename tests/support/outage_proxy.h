// A loopback TCP proxy in front of a test database whose outage the test
// switches on and off, to play the ways a plant server goes away.
//
// Modes (set at any time; live connections follow at their next bytes):
//   Pass         everything is forwarded both ways
//   Refuse       the port has no listener: a connect is refused at once
//   Silent       connections are accepted, nothing is ever answered
//   LoseInsertAnswers  everything passes until a connection sends an insert
//                command; the server gets it, its answers on that connection
//                are thrown away (a record stored whose answer was lost)
//
// Usage:
//   qx::test::OutageProxy proxy(db.port());
//   proxy.setMode(qx::test::OutageProxy::Mode::Silent);
//   ... use "mongodb://127.0.0.1:" + std::to_string(proxy.port()) ...
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qx::test {

class OutageProxy {
 public:
  enum class Mode { Pass, Refuse, Silent, LoseInsertAnswers };

  explicit OutageProxy(uint16_t targetPort);
  ~OutageProxy();  // closes every socket and joins every thread
  OutageProxy(const OutageProxy&) = delete;
  OutageProxy& operator=(const OutageProxy&) = delete;

  uint16_t port() const { return port_; }
  // Returns once the mode is in force (leaving Refuse listens on the same
  // port again).
  void setMode(Mode m);
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

 private:
  bool listenOn(uint16_t port);
  void acceptLoop();
  void pump(int from, int to, bool upstream, std::shared_ptr<std::atomic<bool>> insertSeen);

  uint16_t targetPort_;
  uint16_t port_ = 0;
  std::atomic<Mode> mode_{Mode::Pass};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listening_{false};
  std::atomic<int> accepted_{0};
  int listenFd_ = -1;  // used by the acceptor thread only (after start)
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qx::test
