/*
 * Converts between dotted IPv4 text and host-order integers, lists the host addresses of a
 * network, and turns interface addresses into the distinct networks a scan covers.
 * list_local_ipv4_networks drops entries the platform reports without a mask and hands the rest to
 * local_networks_from, which filters, narrows wide prefixes and deduplicates; list_ipv4_interfaces
 * passes every address through unfiltered.
 */
#include "sources/local_networks.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "platform/interface_addresses.h"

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
    // At most three digits are read per part, so value stays below 1000 and cannot overflow; a
    // fourth digit is left for the separator check, so "1234.0.0.1" fails there.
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
    if (platform::is_loopback_or_link_local(a) || a == 0) continue;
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
  std::vector<InterfaceAddress> addresses;
  for (const platform::Ipv4InterfaceAddress& entry : platform::ipv4_interface_addresses()) {
    if (entry.mask) addresses.push_back(InterfaceAddress{entry.name, entry.address, *entry.mask});
  }
  return local_networks_from(addresses);
}

Ipv4Interfaces list_ipv4_interfaces() {
  Ipv4Interfaces found;
  for (const platform::Ipv4InterfaceAddress& entry : platform::ipv4_interface_addresses()) {
    found.addresses.push_back(entry.address);
    if (entry.broadcast) found.broadcasts.push_back(*entry.broadcast);
  }
  return found;
}

}  // namespace tvm::sources
