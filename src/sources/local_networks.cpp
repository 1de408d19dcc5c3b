#include "sources/local_networks.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>

namespace tvm::sources {

namespace {

constexpr int kNarrowestWidePrefix = 22;
constexpr int kWidePrefixReplacement = 24;

constexpr std::size_t kLongestDottedIpv4 = 15;

}  // namespace

std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view text) {
  if (text.size() > kLongestDottedIpv4) return std::nullopt;
  std::uint32_t address = 0;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t begin = at;
    unsigned value = 0;
    while (at < text.size() && at - begin < 3 && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - begin;
    if (digits == 0 || value > 255 || (digits > 1 && text[begin] == '0')) return std::nullopt;
    address = (address << 8) | value;
  }
  if (at != text.size()) return std::nullopt;
  return address;
}

std::string dotted_ipv4(std::uint32_t address) {
  return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF);
}

std::vector<std::string> expand_ipv4_network(std::uint32_t address, std::uint8_t prefix) {
  const unsigned p = std::min<unsigned>(prefix, 32);
  const std::uint64_t size = std::uint64_t{1} << (32 - p);
  const std::uint32_t network = p == 0 ? 0 : address & (~std::uint32_t{0} << (32 - p));
  std::uint64_t first = network;
  std::uint64_t last = network + size - 1;
  if (p <= 30) {
    ++first;
    --last;
  }
  std::vector<std::string> hosts;
  hosts.reserve(static_cast<std::size_t>(last - first + 1));
  for (std::uint64_t a = first; a <= last; ++a) hosts.push_back(dotted_ipv4(static_cast<std::uint32_t>(a)));
  return hosts;
}

std::vector<LocalNetwork> local_networks_from(const std::vector<InterfaceAddress>& addresses) {
  std::vector<LocalNetwork> networks;
  for (const InterfaceAddress& entry : addresses) {
    const std::uint32_t a = entry.address;
    if ((a >> 24) == 127 || (a >> 16) == 0xA9FE || a == 0) continue;
    int prefix = std::popcount(entry.mask);
    if (prefix < kNarrowestWidePrefix) prefix = kWidePrefixReplacement;
    const std::uint32_t network = prefix == 0 ? 0 : a & (~std::uint32_t{0} << (32 - prefix));
    std::string cidr = fmt::format("{}/{}", dotted_ipv4(network), prefix);
    const bool seen = std::any_of(networks.begin(), networks.end(),
                                  [&](const LocalNetwork& known) { return known.cidr == cidr; });
    if (!seen) networks.push_back(LocalNetwork{entry.iface, dotted_ipv4(a), std::move(cidr)});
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

Ipv4Interfaces list_ipv4_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // NOLINTBEGIN(cppcoreguidelines-pro-type-reinterpret-cast): the C interface's address family tells the
  // type.
  const auto ipv4 = [](const sockaddr* address) {
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
  };
  // NOLINTEND(cppcoreguidelines-pro-type-reinterpret-cast)
  Ipv4Interfaces found;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    found.addresses.push_back(ipv4(i->ifa_addr));
    const sockaddr* broadcast = i->ifa_broadaddr;
    if ((i->ifa_flags & IFF_BROADCAST) != 0 && broadcast != nullptr && broadcast->sa_family == AF_INET)
      found.broadcasts.push_back(ipv4(broadcast));
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace tvm::sources
