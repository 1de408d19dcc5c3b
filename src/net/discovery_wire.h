#pragma once
// The words of the agents' UDP search for a central, shared by the agent that
// asks and the central that answers: an agent without a configured central
// address sends kDiscoveryProbe to UDP kDiscoveryPort (broadcast, loopback,
// directed broadcast) and opens its link to whoever replies with a web port.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tvm::net {

inline constexpr std::uint16_t kDiscoveryPort = 8766;
inline constexpr std::string_view kDiscoveryProbe = "TARVO-VONDRA-DISCOVER";
// The reply's "t": what the agent's search takes for a central's answer.
inline constexpr std::string_view kDiscoveryReplyTag = "tarvo-central";
// A datagram longer than this is not a probe, whatever it starts with.
inline constexpr std::size_t kDiscoveryDatagramMax = 256;

}  // namespace tvm::net
