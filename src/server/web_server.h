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

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

// The port bound, or the operator's text of why none could be.
boost::asio::awaitable<Result<std::uint16_t>> start_http_server(
    std::shared_ptr<hub::CentralState> state, std::optional<boost::asio::ip::address> bind_address,
    std::uint16_t start_port, bool listen_on_network);

}  // namespace tvm::server
