#pragma once
// The machine's own IPv4 networks: where a network scan looks for sources
// and the addresses under which the central can be reached from the rooms.

#include <cstdint>
#include <string>
#include <vector>

namespace tvm::sources {

struct LocalNetwork {
  std::string iface;  // as the system names it
  std::string ip;     // this machine's address there, dotted
  std::string cidr;   // network address, "/" and prefix length

  bool operator==(const LocalNetwork&) const = default;
};

// One IPv4 address of an interface, in host byte order.
struct InterfaceAddress {
  std::string iface;
  std::uint32_t address = 0;
  std::uint32_t mask = 0;
};

// In the given order, one entry per distinct network (the first interface
// wins). Loopback (127/8), link-local (169.254/16) and 0.0.0.0 are left out;
// a prefix below 22 becomes 24, so a wide network counts as the /24 around
// this machine's address.
std::vector<LocalNetwork> local_networks_from(const std::vector<InterfaceAddress>& addresses);

// The interfaces' IPv4 addresses as the system lists them; empty when they
// cannot be enumerated.
std::vector<LocalNetwork> list_local_ipv4_networks();

}  // namespace tvm::sources
