/*
 * Points a namespace's resolv.conf at a UDP socket on port 53 that is bound but not read, so
 * look-ups there wait for their time-out. The constructor sets ok_ last, once the socket is bound.
 * The socket stays open in this process while runSelf() starts the inner test inside the
 * namespace.
 */
#include "support/silent_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace qx::test {

SilentResolver::SilentResolver() {
  if (!ns_.ok()) return;
  // Set before anything is created, so the destructor also cleans up after a failure further down.
  conf_ = "/etc/netns/" + ns_.box();
  std::filesystem::create_directories(conf_);
  // A resolver on the namespace's loopback that takes queries and never
  // answers; glibc would wait 10 s per attempt, twice.
  std::ofstream(conf_ / "resolv.conf") << "nameserver 127.0.0.1\noptions timeout:10 attempts:2\n";
  // A socket belongs to the network namespace it was created in, so it is opened inside and stays
  // there after the call returns. With no socket on the port the kernel would refuse queries at
  // once instead of leaving them unanswered.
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
  if (!entered || socket_ < 0) {
    ADD_FAILURE() << "silent resolver: cannot bind port 53 in " << ns_.box();
    return;
  }
  ok_ = true;
}

SilentResolver::~SilentResolver() {
  if (socket_ >= 0) ::close(socket_);
  if (!conf_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(conf_, ec);
  }
}

NetnsPair::CommandResult SilentResolver::runSelf(const std::string& filter, const char* innerFlag) {
  return ns_.runSelf(ns_.box(), filter, innerFlag);
}

}  // namespace qx::test
