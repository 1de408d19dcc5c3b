#pragma once
// The IPv4 addresses of this machine's interfaces, read once from the system
// for everyone who lists them: the scan's networks, the search's broadcast
// addresses, the SRT capture's addresses.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tvm::platform {

// One IPv4 address of an interface, in host byte order.
struct Ipv4InterfaceAddress {
  std::string name;  // as the system names it (an address label kept: "eth0:1")
  std::uint32_t address = 0;
  std::optional<std::uint32_t> mask;
  // Only where the interface broadcasts and gives its broadcast address.
  std::optional<std::uint32_t> broadcast;
};

// Every IPv4 address of the machine, loopback included, in the order the
// system lists them (repeats kept); empty when they cannot be read.
std::vector<Ipv4InterfaceAddress> ipv4_interface_addresses();

// Loopback (127.0.0.0/8) or link-local (169.254.0.0/16): addresses no other
// machine of the event reaches this one by.
bool is_loopback_or_link_local(std::uint32_t address);

}  // namespace tvm::platform
