#pragma once
// The documents built into the executable: the dashboard (GET /), the login
// page (GET /login) and the icon (GET /icon.png), each sent as stored.

#include <boost/asio/awaitable.hpp>

#include "net/router.h"

namespace tvm::server {

boost::asio::awaitable<net::Response> handle_index(net::Request& request);
boost::asio::awaitable<net::Response> handle_login_page(net::Request& request);
boost::asio::awaitable<net::Response> handle_icon(net::Request& request);

}  // namespace tvm::server
