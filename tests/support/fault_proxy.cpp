/*
 * Passes bytes between loopback clients and the target port, and drops, delays or cuts them as the
 * current mode and the fixed options say. One acceptor thread owns the listener and opens or
 * closes it to match the mode; each connection it relays gets two pump threads that share a Link.
 * Callers change the mode through an atomic that the acceptor and the pumps read again on each
 * round, so no connection has to be restarted. The lists of descriptors and threads are guarded by
 * a mutex and emptied by the destructor after the acceptor has ended.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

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

FaultProxy::FaultProxy(uint16_t targetPort, Options options)
    : targetPort_(targetPort), options_(options) {
  if (!listenOn(0)) {
    ADD_FAILURE() << "fault proxy: cannot listen";
    return;
  }
  listening_ = true;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FaultProxy::~FaultProxy() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : fds_) ::close(fd);
}

// Only the acceptor touches the listener, so this stores the mode and then waits for listening_ to
// agree. A change from Pass to Silent returns at once, as both keep the listener open; a change to
// Refuse waits until the acceptor has closed it.
void FaultProxy::setMode(Mode m) {
  mode_ = m;
  const bool listen = m != Mode::Refuse;
  while (acceptor_.joinable() && listening_ != listen) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool FaultProxy::listenOn(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Leaving Refuse binds the same port again, perhaps while old connections on it are still in
  // TIME_WAIT; without SO_REUSEADDR that bind would fail.
  int one = 1;
  sockaddr_in a = loopback(port);
  socklen_t len = sizeof a;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  listenFd_ = fd;
  if (port == 0) port_ = ntohs(a.sin_port);  // set before the acceptor starts
  return true;
}

void FaultProxy::acceptLoop() {
  bool first = true;
  while (!stopping_) {
    const bool refuse = mode_ == Mode::Refuse;
    if (refuse && listenFd_ >= 0) {
      ::close(listenFd_);
      listenFd_ = -1;
    } else if (!refuse && listenFd_ < 0 && !listenOn(port_)) {
      ADD_FAILURE() << "fault proxy: cannot listen on port " << port_ << " again";
      return;
    }
    // This is what setMode waits for, so it is set only after the listener has really been opened
    // or closed.
    listening_ = listenFd_ >= 0;
    if (listenFd_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // The flag first stays true until a connection has also reached the target, so a client whose
    // onward connect failed does not start the stalling.
    if (!first && options_.stallLaterConnects) {
      stallListener();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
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
    // Both pumps hold the Link, which therefore lives until the later of the two ends.
    auto link = std::make_shared<Link>();
    link->cutAtRequest = first ? options_.cutFirstAtRequest : 0;
    first = false;
    threads_.emplace_back([=, this] { pump(client, server, true, link); });
    threads_.emplace_back([=, this] { pump(server, client, false, link); });
  }
}

void FaultProxy::stallListener() {
  if (stalled_) return;
  stalled_ = true;
  // A queue of one, filled by a connection of our own that is never
  // accepted: the kernel then drops every later SYN.
  ::listen(listenFd_, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port_);
  if (filler < 0 || ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "fault proxy: cannot fill the listener's queue";
  }
  // The filler stays open in fds_ until the destructor, because closing it earlier would end the
  // connection that occupies the queue.
  std::lock_guard<std::mutex> lk(mu_);
  if (filler >= 0) fds_.push_back(filler);
}

void FaultProxy::pump(int from, int to, bool upstream, std::shared_ptr<Link> link) {
  // The insert command's first element in an OP_MSG body: a string named "insert".
  static const std::string kInsert("\x02insert\0", 8);
  char buf[16384];
  int requests = 0;
  while (!stopping_) {
    pollfd p{from, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) break;
    // The mode is read once per chunk, so a change in the middle cannot treat one chunk in two
    // ways.
    const Mode m = mode_;
    if (upstream) {
      // A request arrives in one read here: the driver sends each whole and
      // waits for its answer before the next.
      if (link->cutAtRequest > 0 && ++requests == link->cutAtRequest) {
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
        return;
      }
      // The flag is set before the insert is forwarded, so its answer cannot overtake it. It is
      // set in every mode and never cleared: a connection that inserted under Pass loses its
      // answers as soon as LoseInsertAnswers is chosen.
      if (std::string_view(buf, static_cast<size_t>(n)).find(kInsert) != std::string_view::npos) {
        link->insertSeen = true;
      }
    }
    // Under Silent and Refuse this is false both ways: the bytes are read and thrown away while
    // the live connection stays open.
    const bool forward =
        m == Mode::Pass || (m == Mode::LoseInsertAnswers && (upstream || !link->insertSeen));
    if (!forward) continue;
    if (!upstream && options_.answerDelay.count() > 0) std::this_thread::sleep_for(options_.answerDelay);
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return;
      off += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace qx::test
