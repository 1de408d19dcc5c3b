#include "server/login.h"

namespace tvm::server {

boost::asio::awaitable<net::Response> handle_login(std::shared_ptr<hub::CentralState> /*state*/,
                                                   net::Request& /*request*/) {
  co_return net::Response::empty(501);
}

boost::asio::awaitable<net::Response> handle_logout(std::shared_ptr<hub::CentralState> /*state*/,
                                                    net::Request& /*request*/) {
  co_return net::Response::empty(501);
}

}  // namespace tvm::server
