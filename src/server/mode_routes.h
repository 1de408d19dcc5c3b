#pragma once
// The two global switches of the central: the mode (real sources or the
// demonstration) and the event's alerts armed or disarmed. Both change the
// configuration through the common sequence; what a new mode means (pollers,
// incidents, counters) is the room reconciler's work once it is told.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "net/router.h"
#include "records/domain.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

// Demo for exactly the word "demo"; any other text, the empty one included,
// is real.
records::Mode requested_mode(std::string_view requested);

// POST /api/mode with ModeReq: {"mode":"demo"|"real","ok":true}; audit "modo".
boost::asio::awaitable<net::Response> handle_set_mode(std::shared_ptr<hub::CentralState> state,
                                                      net::Request& request);

// POST /api/arm with ArmReq: {"armed":bool,"ok":true}; disarming closes the
// open incidents with "alertas desarmados pelo operador"; audit "armar" or
// "desarmar" under the acting operator.
boost::asio::awaitable<net::Response> handle_arm(std::shared_ptr<hub::CentralState> state,
                                                 net::Request& request);

}  // namespace tvm::server
