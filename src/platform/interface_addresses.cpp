/*
 * Lists the machine's IPv4 interface addresses from getifaddrs in host byte order, and tests an
 * address for loopback or link-local.
 */
#include "platform/interface_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace tvm::platform {

namespace {

std::optional<std::uint32_t> ipv4_of(const sockaddr* address) {
  // A null address (an interface without one) or another family gives nothing.
  if (address == nullptr || address->sa_family != AF_INET) return std::nullopt;
  sockaddr_in in{};
  std::memcpy(&in, address, sizeof in);
  return ntohl(in.sin_addr.s_addr);
}

}  // namespace

std::vector<Ipv4InterfaceAddress> ipv4_interface_addresses() {
  std::vector<Ipv4InterfaceAddress> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const std::optional<std::uint32_t> address = ipv4_of(entry->ifa_addr);
    if (!address) continue;
    Ipv4InterfaceAddress item;
    item.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
    item.address = *address;
    item.mask = ipv4_of(entry->ifa_netmask);
    if ((entry->ifa_flags & IFF_BROADCAST) != 0) item.broadcast = ipv4_of(entry->ifa_broadaddr);
    found.push_back(std::move(item));
  }
  ::freeifaddrs(list);
  return found;
}

bool is_loopback_or_link_local(std::uint32_t address) {
  return (address >> 24) == 127 || (address >> 16) == 0xA9FE;
}

}  // namespace tvm::platform
