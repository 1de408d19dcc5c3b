#pragma once
// Login and logout of a remote operator: the password check, the session
// cookie and its end.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "net/router.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

boost::asio::awaitable<net::Response> handle_login(std::shared_ptr<hub::CentralState> state,
                                                   net::Request& request);
boost::asio::awaitable<net::Response> handle_logout(std::shared_ptr<hub::CentralState> state,
                                                    net::Request& request);

}  // namespace tvm::server
