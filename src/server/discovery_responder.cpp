/*
 * Answers the agents' UDP discovery probes. run_discovery_responder binds one socket and loops:
 * each datagram goes to discovery_reply, which checks its size and probe prefix, reads
 * acceptAgents and the event name, and builds the JSON reply that is sent back to the sender. The
 * switch is read for every datagram, so turning agents off silences replies without restarting the
 * task. A cancelled receive or send ends the loop; any other error skips that datagram.
 */
#include "server/discovery_responder.h"

#include <fmt/format.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "base/log.h"
#include "hub/central_state.h"
#include "records/config.h"
#include "records/json/document.h"

namespace tvm::server {

namespace asio = boost::asio;
using asio::ip::udp;

std::optional<std::string> discovery_reply(const hub::CentralState& state, std::string_view datagram) {
  // The size test refuses an over-long datagram even when it begins with the probe text; bytes
  // after the prefix within the limit are accepted.
  if (datagram.size() > net::kDiscoveryDatagramMax || !datagram.starts_with(net::kDiscoveryProbe))
    return std::nullopt;
  // Both values come out of one read, so the name belongs to the same moment as the switch.
  auto [accept, name] = state.config.read([](const records::Config& config) {
    return std::make_pair(config.settings.acceptAgents, config.event.name);
  });
  if (!accept) return std::nullopt;
  // A document keeps its members in byte order, which is the reply's order.
  records::json::Document reply = records::json::Document::object();
  reply["name"] = std::move(name);
  reply["port"] = state.port.load();
  reply["t"] = std::string(net::kDiscoveryReplyTag);
  reply["version"] = TVM_VERSION;
  return records::json::write_document(reply);
}

asio::awaitable<void> run_discovery_responder(std::shared_ptr<hub::CentralState> state,
                                              asio::ip::address bind_address, std::uint16_t port) {
  const auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  const udp::endpoint local(bind_address, port);
  socket.open(local.protocol(), ec);
  // Bind runs only when open succeeded; ec then carries whichever step failed to the single
  // warning.
  if (!ec) socket.bind(local, ec);
  if (ec) {
    base::log_warn(fmt::format("descoberta UDP indisponível (porta {}): {}", port, ec.message()));
    co_return;
  }
  // One byte more than a probe may have, so an over-long datagram shows as
  // such instead of arriving cut to size.
  std::array<char, net::kDiscoveryDatagramMax + 1> buffer{};
  for (;;) {
    udp::endpoint sender;
    const std::size_t n = co_await socket.async_receive_from(asio::buffer(buffer), sender,
                                                             asio::redirect_error(asio::use_awaitable, ec));
    // Cancellation ends the task; any other failed receive is dropped.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    std::optional<std::string> reply = discovery_reply(*state, std::string_view(buffer.data(), n));
    // A datagram that is not a probe gets no answer at all.
    if (!reply) continue;
    co_await socket.async_send_to(asio::buffer(*reply), sender,
                                  asio::redirect_error(asio::use_awaitable, ec));
    // Any other send failure is ignored, and the loop waits for the next probe.
    if (ec == asio::error::operation_aborted) co_return;
  }
}

}  // namespace tvm::server
