// A network namespace whose resolver answers late, and whose one known
// address never answers a connection attempt: for tests of a name look-up
// that uses up most of a deadline before a stalled connect.
//
// The resolver (a thread of the test process, on the namespace's loopback)
// answers every A query with kStalledAddress, and every other query with no
// records, each `delay` after it came. kStalledAddress has a fixed neighbour
// entry on the box's veth0; the peer namespace drops the frames, so a TCP
// connect to it waits for its own timeout.
//
// As with SilentResolver, glibc reads the namespace's resolver only under
// `ip netns exec`: the test runs its own executable again that way
// (runSelf), and the inner test skips itself unless `innerFlag` is set.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/netns.h"

namespace qx::test {

class LateResolver {
 public:
  static constexpr const char* kStalledAddress = "192.168.1.99";

  explicit LateResolver(std::chrono::milliseconds delay);  // ADD_FAILURE and !ok() on error
  ~LateResolver();  // stops the resolver, removes /etc/netns/NAME and the namespaces
  LateResolver(const LateResolver&) = delete;
  LateResolver& operator=(const LateResolver&) = delete;

  bool ok() const { return ok_; }
  int answeredA() const { return answeredA_.load(); }

  NetnsPair::CommandResult runSelf(const std::string& filter, const char* innerFlag) {
    return ns_.runSelf(ns_.box(), filter, innerFlag);
  }

 private:
  void serve();

  NetnsPair ns_{true};
  std::chrono::milliseconds delay_;
  std::filesystem::path conf_;
  int socket_ = -1;
  int stop_ = -1;  // an eventfd that ends serve()
  std::atomic<int> answeredA_{0};
  std::thread server_;
  bool ok_ = false;
};

}  // namespace qx::test
