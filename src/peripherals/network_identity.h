// The box's identity on the network: its hardware (MAC) and IPv4 addresses,
// as the operating system lists them at the moment of the call.
#pragma once

#include <string>

namespace qx {

// The hardware address of the first interface, in interface-index order,
// that is up and has a non-zero hardware address, as lower-case hexadecimal
// byte pairs joined by ":" ("00:1a:2b:3c:4d:5e"). "" when none qualifies or
// the listing fails.
std::string getMacAddr();

// The first interface address, in the order the system lists them, that has
// a network mask, is not a loopback address and has an IPv4 form (IPv4, or
// IPv4-mapped IPv6), in dotted-decimal form. Interfaces need not be up. ""
// when none qualifies or the listing fails.
std::string getLocalIP();

}  // namespace qx
