// A scriptable SNTP server on 127.0.0.1 (a free UDP port), answering on a
// thread of its own until destroyed.
//
// Usage:
//   qx::test::SntpResponder ntp;
//   ntp.setServerTime(t);                  // time the replies carry
//   ntp.setReply(SntpResponder::Reply::ZeroStratum);
//   setenv("QXGATE_NTP_SERVER", ntp.address().c_str(), 1);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace qx::test {

class SntpResponder {
 public:
  enum class Reply {
    Good,           // a valid server reply carrying serverTime
    WrongMode,      // mode 5 (broadcast) instead of 4
    ZeroStratum,    // kiss-o'-death
    BadOriginate,   // originate timestamp not the request's transmit timestamp
    AlarmLeap,      // leap indicator 3 (clock not synchronised)
    ZeroTransmit,   // transmit timestamp 0
    Silence,        // never answers
  };

  SntpResponder();  // a failed start fails the test (ADD_FAILURE), port() == 0
  ~SntpResponder();
  SntpResponder(const SntpResponder&) = delete;
  SntpResponder& operator=(const SntpResponder&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>", the QXGATE_NTP_SERVER form

  void setReply(Reply r);
  void setServerTime(std::chrono::system_clock::time_point t);
  // Later replies carry this machine's clock at the moment they are sent.
  void followThisMachinesClock();
  // Each reply is sent this long after its request arrives.
  void setDelay(std::chrono::milliseconds d);
  int queries() const { return queries_.load(); }  // requests received so far

 private:
  void serve();

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::mutex mu_;
  Reply reply_ = Reply::Good;
  std::chrono::system_clock::time_point serverTime_;
  bool live_ = false;
  std::chrono::milliseconds delay_{0};
  std::thread thread_;
};

}  // namespace qx::test
