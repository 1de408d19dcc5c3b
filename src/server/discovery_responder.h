#pragma once
// The central's answer to the agents' UDP search (net/discovery_wire.h).
// One task beside the web server's listener, started by the central once its
// web server is bound and only when agents were accepted at that moment.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/discovery_wire.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

// The reply to one datagram, or nothing: not a probe (shorter than the probe
// text, another prefix, longer than net::kDiscoveryDatagramMax), or agents not
// accepted right now. The reply is {"name","port","t","version"} in compact
// JSON with the event's name of this moment and the port the web server
// bound. Takes the configuration's reader side for the copy only.
std::optional<std::string> discovery_reply(const hub::CentralState& state, std::string_view datagram);

// Binds UDP `port` on `bind_address` and answers probes until the task is
// cancelled. A failed bind is logged (WARN "descoberta UDP indisponível
// (porta {}): {}") and ends the task: the central runs on without discovery.
boost::asio::awaitable<void> run_discovery_responder(std::shared_ptr<hub::CentralState> state,
                                                     boost::asio::ip::address bind_address,
                                                     std::uint16_t port);

}  // namespace tvm::server
