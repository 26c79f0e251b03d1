/*
 * Answers SNTP requests from a thread that polls one loopback UDP socket and builds each 48-byte
 * reply by hand. The setters change the script under mu_, and serve() copies it per request, so a
 * change can be made while the thread runs. The destructor raises stop_, joins the thread and then
 * closes the socket.
 */
#include "support/sntp_responder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace qx::test {
namespace {

uint64_t toNtp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // NTP seconds count from 1900 and Unix seconds from 1970; the constant is the difference between
  // the two.
  uint64_t sec = static_cast<uint64_t>(ns / 1'000'000'000) + 2208988800ULL;
  // The remainder is below 2^30, so the shift stays within 64 bits. Half a second, 500000000 ns,
  // becomes 0x80000000.
  uint64_t frac = (static_cast<uint64_t>(ns % 1'000'000'000) << 32) / 1'000'000'000ULL;
  return (sec << 32) | frac;
}

void putBe64(uint8_t* p, uint64_t v) {
  // Fills from the last byte backwards, which gives network byte order on a host of either
  // endianness.
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace

SntpResponder::SntpResponder() : serverTime_(std::chrono::system_clock::now()) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is 0, so the kernel picks a free one and getsockname writes it back
  // into the same structure.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "SNTP responder: cannot bind a loopback UDP port: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(a.sin_port);
  // Started last, when fd_ and port_ are final. After a failed bind there is no thread, hence the
  // joinable() test in the destructor.
  thread_ = std::thread([this] { serve(); });
}

SntpResponder::~SntpResponder() {
  stop_ = true;
  // The join comes before the close so that serve() cannot use a closed descriptor.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string SntpResponder::address() const { return "127.0.0.1:" + std::to_string(port_); }

void SntpResponder::setReply(Reply r) {
  std::lock_guard<std::mutex> lk(mu_);
  reply_ = r;
}

void SntpResponder::setServerTime(std::chrono::system_clock::time_point t) {
  std::lock_guard<std::mutex> lk(mu_);
  serverTime_ = t;
}

void SntpResponder::followThisMachinesClock() {
  std::lock_guard<std::mutex> lk(mu_);
  live_ = true;
}

void SntpResponder::setDelay(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lk(mu_);
  delay_ = d;
}

void SntpResponder::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit lets an idle thread notice stop_ soon.
    if (::poll(&p, 1, 20) <= 0) continue;
    std::array<uint8_t, 128> req{};
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = ::recvfrom(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // Anything shorter than an SNTP header is dropped and not counted as a query.
    if (n < 48) continue;
    ++queries_;

    Reply kind;
    std::chrono::system_clock::time_point t;
    std::chrono::milliseconds delay;
    {
      // Copied and released at once, so a setter does not have to wait through a long delay.
      std::lock_guard<std::mutex> lk(mu_);
      kind = reply_;
      t = serverTime_;
      delay = delay_;
    }
    if (kind == Reply::Silence) continue;
    auto sendAt = std::chrono::steady_clock::now() + delay;
    // Sleeps in short steps so that destruction cuts a long delay short; the pending reply then
    // goes out early.
    while (!stop_ && std::chrono::steady_clock::now() < sendAt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::array<uint8_t, 48> r{};
    uint8_t leap = kind == Reply::AlarmLeap ? 3 : 0;
    uint8_t mode = kind == Reply::WrongMode ? 5 : 4;
    // Two bits of leap, three of version, three of mode. A good reply starts with 0x24, AlarmLeap
    // with 0xE4 and WrongMode with 0x25.
    r[0] = static_cast<uint8_t>((leap << 6) | (4 << 3) | mode);
    r[1] = kind == Reply::ZeroStratum ? 0 : 2;  // stratum
    r[2] = 6;                                   // poll
    r[3] = 0xEC;                                // precision, about 1 microsecond
    std::memcpy(r.data() + 12, "LOCL", 4);      // reference id
    bool live;
    {
      std::lock_guard<std::mutex> lk(mu_);
      live = live_;
    }
    // Read after the delay, so a live reply carries the time of sending, not of arrival. It
    // overrides the time from setServerTime().
    if (live) t = std::chrono::system_clock::now();
    uint64_t now = toNtp(t);
    putBe64(r.data() + 16, now);  // reference time
    std::memcpy(r.data() + 24, req.data() + 40, 8);  // originate = request's transmit
    // Byte 31 is the last of the originate field; XOR with a non-zero value makes it differ
    // whatever the request held.
    if (kind == Reply::BadOriginate) r[31] ^= 0x5A;
    putBe64(r.data() + 32, now);                                  // receive
    putBe64(r.data() + 40, kind == Reply::ZeroTransmit ? 0 : now);  // transmit
    ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  }
}

}  // namespace qx::test
