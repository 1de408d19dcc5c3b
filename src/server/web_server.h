#pragma once
// The central's web server: binds the first free port of a run of 15, builds
// the route table behind the access guard and serves it for the life of the
// process.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "server/agent_link.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

// Where the server listens: `bind_address` when given, else every IPv4
// interface when it must be reached from the network (agents, remote
// access), else the loopback alone.
boost::asio::ip::address listen_address(const std::optional<boost::asio::ip::address>& bind_address,
                                        bool listen_on_network);

// Binds the first free port of start_port, start_port + 1, ... (15 ports, the
// run ending below 65535), stores it in the state's `port`, serves the route
// table there for the life of the run time and logs INFO "Central em
// http://{address}:{port} (rede: {true|false})". The port bound, or the
// operator's text of why none could be ("nenhuma porta livre a partir de
// {start_port}: {last bind error}"), which is not logged here. Approved
// agents' samples go to `agent_samples`, which must outlive the server.
boost::asio::awaitable<Result<std::uint16_t>> start_http_server(
    std::shared_ptr<hub::CentralState> state, std::optional<boost::asio::ip::address> bind_address,
    std::uint16_t start_port, bool listen_on_network, SampleSink agent_samples);

}  // namespace tvm::server
