// The machine's IPv4 networks from its interface addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "sources/local_networks.h"

namespace tvm::sources {
namespace {

std::uint32_t ip(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return ntohl(a.s_addr);
}

TEST(LocalNetworks, NarrowsWideNetworksSkipsLocalOnesAndKeepsTheFirstInterface) {
  const std::vector<InterfaceAddress> addresses = {
      {"lo", ip("127.0.0.1"), ip("255.0.0.0")},
      {"eth0", ip("172.16.5.9"), ip("255.255.0.0")},
      {"eth1", ip("10.1.4.7"), ip("255.255.252.0")},
      {"eth2", ip("169.254.3.4"), ip("255.255.0.0")},
      {"eth3", ip("0.0.0.0"), ip("255.255.255.0")},
      {"wlan0", ip("172.16.5.200"), ip("255.255.255.0")},
      {"tun0", ip("192.168.10.1"), ip("255.255.255.255")},
  };
  const std::vector<LocalNetwork> expected = {
      {"eth0", "172.16.5.9", "172.16.5.0/24"},
      {"eth1", "10.1.4.7", "10.1.4.0/22"},
      {"tun0", "192.168.10.1", "192.168.10.1/32"},
  };
  EXPECT_EQ(local_networks_from(addresses), expected);
}

TEST(LocalNetworks, TheMachineListsNoLoopbackNetwork) {
  for (const LocalNetwork& network : list_local_ipv4_networks()) {
    EXPECT_FALSE(network.ip.starts_with("127.")) << network.iface;
  }
}

}  // namespace
}  // namespace tvm::sources
