// The machine's IPv4 networks from its interface addresses.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sources/local_networks.h"

namespace tvm::sources {
namespace {

// Parses dotted text into a host-order integer, so addresses and masks compare as numbers; bad
// text records a failure and returns 0.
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

TEST(LocalNetworks, ExpandsANetworkIntoItsHostAddresses) {
  struct Case {
    std::uint8_t prefix;
    std::size_t count;
    const char* first;
    const char* last;
  };
  // A /24 has 256 - 2 = 254 hosts and a /22 has 1024 - 2 = 1022, without the network and broadcast
  // addresses; a /31 keeps both of its addresses and a /32 its single one.
  const Case cases[] = {
      {24, 254, "192.168.10.1", "192.168.10.254"}, {30, 2, "192.168.10.77", "192.168.10.78"},
      {31, 2, "192.168.10.76", "192.168.10.77"},   {32, 1, "192.168.10.77", "192.168.10.77"},
      {33, 1, "192.168.10.77", "192.168.10.77"},  // counts as 32
      {22, 1022, "192.168.8.1", "192.168.11.254"}, {20, 4094, "192.168.0.1", "192.168.15.254"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> hosts = expand_ipv4_network(ip("192.168.10.77"), c.prefix);
    ASSERT_EQ(hosts.size(), c.count) << int(c.prefix);
    EXPECT_EQ(hosts.front(), c.first) << int(c.prefix);
    EXPECT_EQ(hosts.back(), c.last) << int(c.prefix);
    EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end(), [](const std::string& a, const std::string& b) {
      return *parse_dotted_ipv4(a) < *parse_dotted_ipv4(b);
    }));
  }
  EXPECT_EQ(expand_ipv4_network(ip("255.255.255.255"), 30),
            (std::vector<std::string>{"255.255.255.253", "255.255.255.254"}));
}

// Leading zeros, blanks, signs, a wrong number of octets, an octet over 255, IPv6 text, names and
// empty text are all refused.
TEST(LocalNetworks, DottedAddressesAreStrict) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"192.168.1.20", 0xC0A80114u},
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"192.168.001.20", std::nullopt},
      {"192.168.01.20", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1..2.3", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"+1.2.3.4", std::nullopt},
      {"1.2.3.1234", std::nullopt},
      {"fe80::1", std::nullopt},
      {"estudio-a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_dotted_ipv4(text), value) << text;
  // 0x0A000009 is 10, 0, 0, 9 from the high byte down.
  EXPECT_EQ(dotted_ipv4(0x0A000009u), "10.0.0.9");
}

TEST(LocalNetworks, TheMachineListsNoLoopbackNetwork) {
  // This reads the real interfaces of the machine running the test, so only the absence of 127.x
  // networks is checked.
  for (const LocalNetwork& network : list_local_ipv4_networks()) {
    EXPECT_FALSE(network.ip.starts_with("127.")) << network.iface;
  }
}

}  // namespace
}  // namespace tvm::sources
