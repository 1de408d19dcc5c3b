#include "server/web_server.h"

#include "base/result.h"

namespace tvm::server {

boost::asio::awaitable<Result<std::uint16_t>> start_http_server(
    std::shared_ptr<hub::CentralState> /*state*/, std::optional<boost::asio::ip::address> /*bind_address*/,
    std::uint16_t /*start_port*/, bool /*listen_on_network*/) {
  co_return make_error("servidor ainda não disponível");
}

}  // namespace tvm::server
