// A request that one thread raises and another waits for.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qx {

// raise() never waits for the thread that serves the request; raises before
// that thread takes the request are one request.
class RequestFlag {
 public:
  RequestFlag() = default;
  RequestFlag(const RequestFlag&) = delete;
  RequestFlag& operator=(const RequestFlag&) = delete;

  void raise() {
    std::lock_guard<std::mutex> lk(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  // Blocks until the flag is raised, then lowers it.
  void take() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return raised_; });
    raised_ = false;
  }
  // Forgets a request not yet taken.
  void lower() {
    std::lock_guard<std::mutex> lk(mu_);
    raised_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace qx
