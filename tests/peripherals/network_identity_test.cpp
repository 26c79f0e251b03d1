// Network identity inside throw-away network namespaces: the functions run
// on a thread that has entered the namespace and see only its interfaces.
#include "peripherals/network_identity.h"

#include <gtest/gtest.h>

#include <string>

#include "support/netns.h"

namespace qx::test {
namespace {

struct Identity {
  std::string mac, ip;
};

Identity identityIn(NetnsPair& ns) {
  Identity id{"unset", "unset"};
  ns.runInside(ns.box(), [&] {
    id.mac = getMacAddr();
    id.ip = getLocalIP();
  });
  return id;
}

TEST(NetworkIdentity, EthernetInterfaceGivesItsMacAndAddress) {
  QX_SKIP_UNLESS_NETNS();
  NetnsPair ns(/*withVeth=*/true);
  ASSERT_TRUE(ns.ok());

  Identity id = identityIn(ns);

  EXPECT_EQ(id.mac, "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(id.ip, "192.168.1.20");
}

TEST(NetworkIdentity, LoopbackOnlyGivesEmptyTexts) {
  QX_SKIP_UNLESS_NETNS();
  NetnsPair ns(/*withVeth=*/false);
  ASSERT_TRUE(ns.ok());
  ASSERT_NE(ns.exec(ns.box(), {"ip", "-4", "addr", "show", "lo"}).output.find("127.0.0.1"),
            std::string::npos);  // loopback is up with its address, and skipped

  Identity id = identityIn(ns);

  EXPECT_EQ(id.mac, "");
  EXPECT_EQ(id.ip, "");
}

// The two are chosen independently: the MAC from the first interface that is
// up, the IPv4 address from any interface, up or not.
TEST(NetworkIdentity, MacFromUpInterfaceAddressFromDownOne) {
  QX_SKIP_UNLESS_NETNS();
  NetnsPair ns(/*withVeth=*/true);
  ASSERT_TRUE(ns.ok());
  for (auto args : std::vector<std::vector<std::string>>{
           {"-n", ns.box(), "link", "set", "veth0", "down"},
           {"-n", ns.box(), "link", "add", "veth2", "type", "veth", "peer", "name", "veth3",
            "netns", ns.peer()},
           {"-n", ns.box(), "link", "set", "veth2", "address", "02:00:00:00:00:02"},
           {"-n", ns.box(), "addr", "add", "2001:db8::2/64", "dev", "veth2", "nodad"},
           {"-n", ns.box(), "link", "set", "veth2", "up"},
           {"-n", ns.peer(), "link", "set", "veth3", "up"}}) {
    ASSERT_EQ(NetnsPair::ip(args).status, 0);
  }

  Identity id = identityIn(ns);

  EXPECT_EQ(id.mac, "02:00:00:00:00:02");
  EXPECT_EQ(id.ip, "192.168.1.20");
}

}  // namespace
}  // namespace qx::test
