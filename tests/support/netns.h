// Two throw-away network namespaces for the network-identity tests.
//
// The "box" namespace holds loopback (up) and, with a veth pair, the
// interface veth0 (MAC 00:1a:2b:3c:4d:5e, 192.168.1.20/24, up) whose peer
// veth1 sits in the "peer" namespace. Both namespaces are deleted on
// destruction, also when the test fails.
//
// Needs root and a working `ip netns`; a test calls
//   QX_SKIP_UNLESS_NETNS();
// first, which skips it otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qx::test {

class NetnsPair {
 public:
  static constexpr const char* kMac = "00:1a:2b:3c:4d:5e";
  static constexpr const char* kAddress = "192.168.1.20";

  // Why namespaces cannot be made here (not root, no `ip netns`), or nothing.
  static std::optional<std::string> unavailableReason();

  // Creates the namespaces; set-up failures fail the test (ADD_FAILURE) and
  // leave ok() false.
  explicit NetnsPair(bool withVeth);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& box() const { return box_; }
  const std::string& peer() const { return peer_; }

  struct CommandResult {
    int status = -1;     // exit status; -1 when it could not run or was killed
    std::string output;  // standard output and error together
  };
  // Runs `ip <args...>` (no shell), e.g. ip({"-n", box(), "link", "show"}).
  static CommandResult ip(const std::vector<std::string>& args);
  // Runs `ip netns exec <ns> <command...>`.
  CommandResult exec(const std::string& ns, const std::vector<std::string>& command);
  // Runs `fn` on a thread of this process that has entered namespace `ns`
  // (a network namespace is per thread), and waits for it. False when the
  // namespace could not be entered; `fn` then does not run.
  bool runInside(const std::string& ns, const std::function<void()>& fn);
  // Runs this executable under `ip netns exec <ns>` with
  // --gtest_filter=`filter` and `innerFlag`=1 in its environment.
  CommandResult runSelf(const std::string& ns, const std::string& filter, const char* innerFlag);

 private:
  bool run(const std::vector<std::string>& args);  // ip ...; a failure fails the test

  std::string box_, peer_;
  bool created_ = false;
  bool ok_ = false;
};

}  // namespace qx::test

#define QX_SKIP_UNLESS_NETNS()                                              \
  do {                                                                      \
    if (auto qxWhyNot = ::qx::test::NetnsPair::unavailableReason())         \
      GTEST_SKIP() << "network namespaces unavailable: " << *qxWhyNot;      \
  } while (0)
