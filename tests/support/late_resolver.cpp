#include "support/late_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <fstream>
#include <vector>

namespace qx::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Pending {
  Clock::time_point due;
  sockaddr_in peer;
  std::vector<uint8_t> reply;
};

// The reply to one query: its header and question, with one A record of
// `address` when the question asks for one. Empty when `q` is not a query.
std::vector<uint8_t> replyTo(const uint8_t* q, size_t n, in_addr address) {
  if (n < 12 || (q[2] & 0x80) != 0) return {};
  size_t at = 12;
  while (at < n && q[at] != 0) at += 1 + q[at];  // the question's name, label by label
  if (at + 5 > n) return {};
  const size_t questionEnd = at + 5;  // the root label, type and class
  const uint16_t type = static_cast<uint16_t>(q[at + 1] << 8 | q[at + 2]);
  const bool isA = type == 1;
  std::vector<uint8_t> r(q, q + questionEnd);
  r[2] = static_cast<uint8_t>(0x80 | (q[2] & 0x01));  // an answer; recursion desired as asked
  r[3] = 0x80;                                        // recursion available, no error
  r[4] = 0, r[5] = 1;                                 // one question
  r[6] = 0, r[7] = isA ? 1 : 0;                       // answers
  for (int i = 8; i < 12; ++i) r[i] = 0;              // no authority, no additional records
  if (isA) {
    // The question's name, type A, class IN, a TTL of 60 s, four bytes.
    const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    r.insert(r.end(), record, record + sizeof record);
    const auto* a = reinterpret_cast<const uint8_t*>(&address.s_addr);
    r.insert(r.end(), a, a + 4);
  }
  return r;
}

}  // namespace

LateResolver::LateResolver(std::chrono::milliseconds delay) : delay_(delay) {
  if (!ns_.ok()) return;
  NetnsPair::CommandResult neigh =
      NetnsPair::ip({"-n", ns_.box(), "neigh", "add", kStalledAddress, "lladdr",
                     "02:00:00:00:00:99", "dev", "veth0", "nud", "permanent"});
  if (neigh.status != 0) {
    ADD_FAILURE() << "late resolver: ip neigh add failed: " << neigh.output;
    return;
  }
  conf_ = "/etc/netns/" + ns_.box();
  std::filesystem::create_directories(conf_);
  std::ofstream(conf_ / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n";
  const bool entered = ns_.runInside(ns_.box(), [&] {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ >= 0 && ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(socket_);
      socket_ = -1;
    }
  });
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (!entered || socket_ < 0 || stop_ < 0) {
    ADD_FAILURE() << "late resolver: cannot bind port 53 in " << ns_.box();
    return;
  }
  server_ = std::thread([this] { serve(); });
  ok_ = true;
}

LateResolver::~LateResolver() {
  if (server_.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    server_.join();
  }
  if (stop_ >= 0) ::close(stop_);
  if (socket_ >= 0) ::close(socket_);
  if (!conf_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(conf_, ec);
  }
}

void LateResolver::serve() {
  in_addr address{};
  ::inet_pton(AF_INET, kStalledAddress, &address);
  std::deque<Pending> pending;  // in the order the queries came, so due times ascend
  for (;;) {
    int waitMs = -1;
    if (!pending.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.front().due - Clock::now());
      waitMs = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, waitMs) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      uint8_t q[512];
      Pending p{Clock::now() + delay_, {}, {}};
      socklen_t len = sizeof p.peer;
      ssize_t n = ::recvfrom(socket_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&p.peer), &len);
      if (n > 0) p.reply = replyTo(q, static_cast<size_t>(n), address);
      if (!p.reply.empty()) pending.push_back(std::move(p));
    }
    while (!pending.empty() && pending.front().due <= Clock::now()) {
      const Pending& p = pending.front();
      ::sendto(socket_, p.reply.data(), p.reply.size(), 0,
               reinterpret_cast<const sockaddr*>(&p.peer), sizeof p.peer);
      if (p.reply[7] == 1) ++answeredA_;
      pending.pop_front();
    }
  }
}

}  // namespace qx::test
