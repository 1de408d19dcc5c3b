#include "server/access_guard.h"

#include <utility>

namespace tvm::server {

net::Guard access_guard(std::shared_ptr<hub::CentralState> /*state*/) {
  return [](net::Request& request, const net::Handler& next) -> boost::asio::awaitable<net::Response> {
    co_return co_await next(request);
  };
}

}  // namespace tvm::server
