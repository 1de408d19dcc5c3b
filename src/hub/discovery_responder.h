#pragma once
// The central's answer to the agents' UDP search: an agent without a
// configured central address sends the probe text to UDP 8766 (broadcast,
// loopback, directed broadcast) and opens its link to whoever replies with
// a web port. One task, started by the central once its web server is bound
// and only when agents were accepted at that moment.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tvm::hub {

struct CentralState;

inline constexpr std::uint16_t kDiscoveryPort = 8766;
inline constexpr std::string_view kDiscoveryProbe = "TARVO-VONDRA-DISCOVER";
// The reply's "t": what the agent's search takes for a central's answer.
inline constexpr std::string_view kDiscoveryReplyTag = "tarvo-central";
// A datagram longer than this is not a probe, whatever it starts with.
inline constexpr std::size_t kDiscoveryDatagramMax = 256;

// The reply to one datagram, or nothing: not a probe (shorter than the probe
// text, another prefix, longer than kDiscoveryDatagramMax), or agents not
// accepted right now. The reply is {"name","port","t","version"} in compact
// JSON with the event's name of this moment and the port the web server
// bound. Takes the configuration's reader side for the copy only.
std::optional<std::string> discovery_reply(const CentralState& state, std::string_view datagram);

// Binds UDP `port` on `bind_address` and answers probes until the task is
// cancelled. A failed bind is logged (WARN "descoberta UDP indisponível
// (porta {}): {}") and ends the task: the central runs on without discovery.
boost::asio::awaitable<void> run_discovery_responder(std::shared_ptr<CentralState> state,
                                                     boost::asio::ip::address bind_address,
                                                     std::uint16_t port);

}  // namespace tvm::hub
