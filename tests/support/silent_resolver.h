// A network namespace whose resolver takes queries and never answers, for
// tests of name look-ups that must end at a deadline.
//
// glibc reads a namespace's resolver only under `ip netns exec` (which
// mounts /etc/netns/NAME/resolv.conf over /etc/resolv.conf), so a test runs
// its own executable again that way, with only its inner test selected and
// `innerFlag` set in the environment; the inner test skips itself unless the
// flag is set.
//
// Usage:
//   QX_SKIP_UNLESS_NETNS();
//   SilentResolver ns;
//   ASSERT_TRUE(ns.ok());
//   auto r = ns.runSelf("Suite.Inner", "QX_TEST_INSIDE_SILENT_RESOLVER");
#pragma once

#include <filesystem>
#include <string>

#include "support/netns.h"

namespace qx::test {

class SilentResolver {
 public:
  SilentResolver();   // fails the test (ADD_FAILURE) and leaves ok() false on error
  ~SilentResolver();  // closes the resolver's socket and removes /etc/netns/NAME
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;

  bool ok() const { return ok_; }

  // Runs this executable inside the namespace with --gtest_filter=`filter`
  // and `innerFlag`=1 in its environment.
  NetnsPair::CommandResult runSelf(const std::string& filter, const char* innerFlag);

 private:
  NetnsPair ns_{false};
  std::filesystem::path conf_;
  int socket_ = -1;
  bool ok_ = false;
};

}  // namespace qx::test
