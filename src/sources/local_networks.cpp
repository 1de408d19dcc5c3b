#include "sources/local_networks.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>

namespace tvm::sources {

namespace {

constexpr int kNarrowestWidePrefix = 22;
constexpr int kWidePrefixReplacement = 24;

std::string dotted(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

}  // namespace

std::vector<LocalNetwork> local_networks_from(const std::vector<InterfaceAddress>& addresses) {
  std::vector<LocalNetwork> networks;
  for (const InterfaceAddress& entry : addresses) {
    const std::uint32_t a = entry.address;
    if ((a >> 24) == 127 || (a >> 16) == 0xA9FE || a == 0) continue;
    int prefix = std::popcount(entry.mask);
    if (prefix < kNarrowestWidePrefix) prefix = kWidePrefixReplacement;
    const std::uint32_t network = prefix == 0 ? 0 : a & (~std::uint32_t{0} << (32 - prefix));
    std::string cidr = fmt::format("{}/{}", dotted(network), prefix);
    const bool seen = std::any_of(networks.begin(), networks.end(),
                                  [&](const LocalNetwork& known) { return known.cidr == cidr; });
    if (!seen) networks.push_back(LocalNetwork{entry.iface, dotted(a), std::move(cidr)});
  }
  return networks;
}

std::vector<LocalNetwork> list_local_ipv4_networks() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddress entry;
    entry.iface = i->ifa_name ? i->ifa_name : "";
    // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the C interface's address family tells the
    // type.
    entry.address = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    entry.mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
    addresses.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return local_networks_from(addresses);
}

}  // namespace tvm::sources
