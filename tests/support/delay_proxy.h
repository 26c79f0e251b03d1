// A loopback TCP proxy that holds every answer of the server back for a fixed
// delay, to make database operations slow enough that two of them overlap
// for certain.
//
// Usage:
//   qx::test::DelayProxy slow(db.port(), 150ms);
//   ... use "mongodb://127.0.0.1:" + std::to_string(slow.port()) ...
//
// With `cutFirstAtRequest` = N > 0 the first connection is cut when its N-th
// request comes, which is not passed on (a network error in the middle of a
// cycle, after which the driver connects again); later connections are left
// whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qx::test {

class DelayProxy {
 public:
  DelayProxy(uint16_t targetPort, std::chrono::milliseconds delay, int cutFirstAtRequest = 0);
  ~DelayProxy();  // closes every socket and joins every thread
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  uint16_t port() const { return port_; }

 private:
  void acceptLoop();
  void pump(int from, int to, bool delayed, int cutAt);

  uint16_t targetPort_;
  std::chrono::milliseconds delay_;
  int cutFirstAtRequest_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qx::test
