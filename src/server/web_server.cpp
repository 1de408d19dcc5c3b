#include "server/web_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/result.h"
#include "hub/central_state.h"
#include "net/http_server.h"
#include "runtime/task.h"
#include "server/routes.h"

namespace tvm::server {

namespace {

// The ports tried: the start port and the next ones, 15 in all.
constexpr std::uint32_t kPortRun = 15;
constexpr std::uint32_t kPortEnd = 65535;  // never tried itself

// Serves until the process ends. The layer's connection cap and time-outs
// stay as they are: one flooded or stalled client must not take the
// dashboard down. An end with an error is logged; nothing restarts the
// server and the rest of the central keeps running.
boost::asio::awaitable<void> serve_http(net::Listener listener, std::shared_ptr<const net::Router> router) {
  const Result<void> served = co_await net::serve(std::move(listener), std::move(router));
  if (!served.ok()) base::log_warn(fmt::format("servidor HTTP encerrado: {}", served.error()));
}

}  // namespace

boost::asio::ip::address listen_address(const std::optional<boost::asio::ip::address>& bind_address,
                                        bool listen_on_network) {
  if (bind_address) return *bind_address;
  if (listen_on_network) return boost::asio::ip::address_v4::any();
  return boost::asio::ip::address_v4::loopback();
}

boost::asio::awaitable<Result<std::uint16_t>> start_http_server(
    std::shared_ptr<hub::CentralState> state, std::optional<boost::asio::ip::address> bind_address,
    std::uint16_t start_port, bool listen_on_network, SampleSink agent_samples) {
  const std::string address_text = listen_address(bind_address, listen_on_network).to_string();

  const std::uint32_t end = std::min(std::uint32_t{start_port} + kPortRun, kPortEnd);
  std::string last_error = "nenhuma porta no intervalo";
  for (std::uint32_t port = start_port; port < end; ++port) {
    auto listener = net::bind_listener(address_text, static_cast<std::uint16_t>(port));
    if (!listener.ok()) {
      last_error = listener.error();
      continue;
    }
    const std::uint16_t bound = listener->port();
    state->port.store(bound);
    RouterOptions options;
    options.agent_samples = std::move(agent_samples);
    auto router = build_router(state, std::move(options));
    runtime::Runtime* runtime = co_await runtime::this_runtime();
    // Detached: the server lives as long as the run time.
    (void)runtime::spawn(*runtime, serve_http(std::move(*listener), std::move(router)));
    base::log_info(fmt::format("Central em http://{}:{} (rede: {})", address_text, bound, listen_on_network));
    co_return bound;
  }
  co_return make_error(fmt::format("nenhuma porta livre a partir de {}: {}", start_port, last_error));
}

}  // namespace tvm::server
