/*
 * Answers both questions from a getifaddrs listing taken anew on each call, so nothing is cached
 * or shared between calls. getMacAddr copies the link entries out and sorts them by interface
 * index before choosing, while getLocalIP takes the first fit in listing order. The two results
 * can therefore belong to different interfaces.
 */
#include "peripherals/network_identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qx {
namespace {

// Frees the listing however the walk through it ends.
class InterfaceList {
 public:
  InterfaceList() {
    // A failed call leaves a null head, so the loops over the list run zero times and the callers
    // return "".
    if (getifaddrs(&head_) != 0) head_ = nullptr;
  }
  ~InterfaceList() {
    if (head_) freeifaddrs(head_);
  }
  InterfaceList(const InterfaceList&) = delete;
  InterfaceList& operator=(const InterfaceList&) = delete;
  const ifaddrs* head() const { return head_; }

 private:
  ifaddrs* head_ = nullptr;
};

struct Link {
  int index;
  bool up;
  std::vector<uint8_t> hw;
};

// Two digits and the terminating NUL fit in `pair`. The bytes {0x00, 0x1a} give "00:1a", and an
// empty vector gives "".
std::string macText(const std::vector<uint8_t>& hw) {
  std::string out;
  char pair[4];
  for (size_t i = 0; i < hw.size(); ++i) {
    std::snprintf(pair, sizeof pair, "%02x", hw[i]);
    if (i) out += ':';
    out += pair;
  }
  return out;
}

}  // namespace

std::string getMacAddr() {
  InterfaceList list;
  // One AF_PACKET entry per interface carries its flags and hardware address.
  std::vector<Link> links;
  for (const ifaddrs* a = list.head(); a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // glibc's entry has room for 24 address bytes, more than the declared 8
    // (long addresses such as InfiniBand's), so read them from the raw entry.
    size_t len = std::min<size_t>(ll->sll_halen, 24);
    const uint8_t* bytes =
        reinterpret_cast<const uint8_t*>(a->ifa_addr) + offsetof(sockaddr_ll, sll_addr);
    links.push_back(Link{ll->sll_ifindex, (a->ifa_flags & IFF_UP) != 0,
                         std::vector<uint8_t>(bytes, bytes + len)});
  }
  // The listing's order is not relied on for the MAC address; entries that share an index keep
  // their listed order.
  std::stable_sort(links.begin(), links.end(),
                   [](const Link& x, const Link& y) { return x.index < y.index; });
  for (const Link& l : links) {
    // An all-zero address, as the loopback interface has, or an empty one does not count.
    bool hasAddress = std::any_of(l.hw.begin(), l.hw.end(), [](uint8_t b) { return b != 0; });
    if (l.up && hasAddress) return macText(l.hw);
  }
  return "";
}

std::string getLocalIP() {
  InterfaceList list;
  for (const ifaddrs* a = list.head(); a; a = a->ifa_next) {
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;  // also skips ::1
      // A mapped address is ::ffff:a.b.c.d, so its last four bytes are the IPv4 address, already
      // in network order.
      std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;  // loopback, 127.0.0.0/8
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v4, text, sizeof text)) return text;
  }
  return "";
}

}  // namespace qx
