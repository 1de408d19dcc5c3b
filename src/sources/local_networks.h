#pragma once
// The machine's own IPv4 networks: where a network scan looks for sources
// and the addresses under which the central can be reached from the rooms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// A dotted IPv4 address written as the scan takes one, in host byte order:
// at most 15 characters, four decimal parts of 0 to 255 with one to three
// digits each, no leading zero in a part of more than one digit, nothing
// before or after. So 192.168.001.20 is not one, nor is " 10.0.0.1".
std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text);

// Dotted decimal text without leading zeros.
std::string dotted_ipv4(std::uint32_t address);

// The host addresses of the network around `address`, ascending: for a prefix
// up to 30 all but the network and broadcast addresses; for 31 both; for 32
// the address alone (a prefix above 32 counts as 32). Callers pass 20 or
// more, so at most 4,094 texts.
std::vector<std::string> expand_ipv4_network(std::uint32_t address, std::uint8_t prefix);

// In the given order, one entry per distinct network (the first interface
// wins). Loopback (127/8), link-local (169.254/16) and 0.0.0.0 are left out;
// a prefix below 22 becomes 24, so a wide network counts as the /24 around
// this machine's address.
std::vector<LocalNetwork> local_networks_from(const std::vector<InterfaceAddress>& addresses);

// The interfaces' IPv4 addresses as the system lists them; empty when they
// cannot be enumerated.
std::vector<LocalNetwork> list_local_ipv4_networks();

// This machine's IPv4 addresses, loopback included, and the broadcast
// address of each one that has one, in host byte order and in the order the
// system lists them (repeats kept).
struct Ipv4Interfaces {
  std::vector<std::uint32_t> addresses;
  std::vector<std::uint32_t> broadcasts;
};

// Both lists empty when the interfaces cannot be enumerated.
Ipv4Interfaces list_ipv4_interfaces();

}  // namespace tvm::sources
