/*
 * Relays loopback connections to the target port with two pump threads per connection, one for
 * each direction, and sleeps before passing on what the target sends. The constructor binds and
 * records the port before it starts the accepting thread, which opens the onward connection and
 * starts both pumps. Shutdown goes in stages: the acceptor ends first, then the sockets are shut
 * down, the pumps joined and the descriptors closed.
 */
#include "support/delay_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qx::test {
namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

DelayProxy::DelayProxy(uint16_t targetPort, std::chrono::milliseconds delay,
                       int cutFirstAtRequest)
    : targetPort_(targetPort), delay_(delay), cutFirstAtRequest_(cutFirstAtRequest) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into the
  // same struct.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "delay proxy: cannot listen";
    return;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DelayProxy::~DelayProxy() {
  stopping_ = true;
  // With the acceptor gone, nothing adds to fds_ or threads_ any more.
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Shutdown wakes a pump that is blocked in send. Closing waits until the pumps are joined,
    // since a closed descriptor's number could be reused while a pump still holds it.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : fds_) ::close(fd);
}

void DelayProxy::acceptLoop() {
  bool first = true;
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in t = loopback(targetPort_);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    std::lock_guard<std::mutex> lk(mu_);
    fds_.push_back(client);
    fds_.push_back(server);
    const int cutAt = first ? cutFirstAtRequest_ : 0;
    first = false;
    threads_.emplace_back([this, client, server, cutAt] { pump(client, server, false, cutAt); });
    threads_.emplace_back([this, client, server] { pump(server, client, true, 0); });
  }
}

void DelayProxy::pump(int from, int to, bool delayed, int cutAt) {
  char buf[16384];
  int requests = 0;
  while (!stopping_) {
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    // A request arrives in one read here: the driver sends each whole and
    // waits for its answer before the next.
    if (cutAt > 0 && ++requests == cutAt) {
      ::shutdown(from, SHUT_RDWR);
      ::shutdown(to, SHUT_RDWR);
      return;
    }
    // The sleep comes once per read, not once per answer: 40000 bytes need at least three reads of
    // 16384, so at least three delays.
    if (delayed) std::this_thread::sleep_for(delay_);
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return;
      off += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace qx::test
