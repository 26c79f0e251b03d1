// A loopback TCP proxy that holds every answer of the server back for a fixed
// delay, to make database operations slow enough that two of them overlap
// for certain.
//
// Usage:
//   qx::test::DelayProxy slow(db.port(), 150ms);
//   ... use "mongodb://127.0.0.1:" + std::to_string(slow.port()) ...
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
  DelayProxy(uint16_t targetPort, std::chrono::milliseconds delay);
  ~DelayProxy();  // closes every socket and joins every thread
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  uint16_t port() const { return port_; }

 private:
  void acceptLoop();
  void pump(int from, int to, bool delayed);

  uint16_t targetPort_;
  std::chrono::milliseconds delay_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qx::test
