#pragma once
// The agent's search for centrals on its network: the probe datagram to the
// discovery port by broadcast, on this machine's loopback and on each
// interface's broadcast address, then the replies collected for a window.
// The link supervisor runs it when no central is configured; the page runs
// it on request.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_state.h"
#include "records/agent.h"

namespace tvm::agent {

// How long both callers collect replies.
inline constexpr std::chrono::milliseconds kCentralSearchWindow{1500};
// The web port a reply without one stands for.
inline constexpr std::uint16_t kCentralDefaultPort = 8765;

// The address a reply is listed under: this machine's loopback when it came
// from one of this machine's own addresses (`own_addresses`, host order), so
// that a central on the same machine answering the broadcast from its
// network address and the loopback probe from 127.0.0.1 is one central;
// else the sender.
boost::asio::ip::address listed_sender(const boost::asio::ip::address& sender,
                                       const std::vector<std::uint32_t>& own_addresses);

// One reply read: the central it names, or nothing when the bytes are not a
// central's reply (not JSON, "t" other than the central's tag). The sender
// is listed as "127.0.0.1" when it is this machine's loopback, whatever
// loopback address it used.
std::optional<records::DiscoveredCentral> read_central_reply(std::string_view datagram,
                                                             const boost::asio::ip::address& sender);

// Sends the probe to `port` of each destination from a socket bound to
// `local_ip` and collects the replies for `window` after the last send:
// in the order they came, each address and port once. Never fails: a socket
// that cannot be opened gives an empty list, a failed receive what came so
// far. A cancelled task ends here as cancelled.
boost::asio::awaitable<std::vector<records::DiscoveredCentral>> discover_centrals(
    std::chrono::milliseconds window, std::string local_ip, std::uint16_t port);

// The search of the running agent: kCentralSearchWindow on the discovery
// port (the shell plugs it into AgentServices::find_centrals).
CentralSearch network_central_search();

// The agent's own search (AgentServices::find_centrals) from the address its
// listener is bound to; an empty list when it has none.
boost::asio::awaitable<std::vector<records::DiscoveredCentral>> search_centrals(
    std::shared_ptr<AgentState> state);

}  // namespace tvm::agent
