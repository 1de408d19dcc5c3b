/*
 * Serves three desk actions. The first returns a room's latest preview as an uncached JPEG. The
 * second sends a test alert through the configured webhook or Telegram channels, joining any send
 * errors into one 502. The third opens the data folder, the reports folder or a given URL on the
 * central's machine, and only for a request from that machine itself.
 */
#include "server/desk_routes.h"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/alerts.h"
#include "hub/central_state.h"
#include "platform/launcher.h"
#include "records/requests.h"
#include "server/access_guard.h"
#include "server/replies.h"

namespace tvm::server {

boost::asio::awaitable<net::Response> handle_preview(std::shared_ptr<hub::CentralState> state,
                                                     net::Request& request) {
  // A missing or non-numeric id gives the error reply that take_path_number builds.
  const auto id = take_path_number<std::uint32_t>(request, "id", "u32");
  if (!id.ok()) co_return id.error();
  const hub::PreviewImage image = state->rooms.preview(*id);
  // A room with no preview yet, or an unknown id, gets an empty 404.
  if (!image) co_return net::Response::empty(404);
  std::string bytes(image->begin(), image->end());
  net::Response response = net::Response::bytes(200, "image/jpeg", std::move(bytes));
  // Previews change with each reading, so no copy may be reused.
  response.with_header("Cache-Control", "no-store");
  co_return response;
}

boost::asio::awaitable<net::Response> handle_test_notification(std::shared_ptr<hub::CentralState> state,
                                                               std::string telegram_base,
                                                               net::Request& /*request*/) {
  engine::AlertMessage message;
  std::string event_name;
  // The channels and event name are copied under the read, so the sending runs without the
  // configuration's lock.
  state->config.read([&](const records::Config& config) {
    message.channels = {config.settings.webhookUrl, config.settings.telegramToken,
                        config.settings.telegramChat};
    event_name = config.event.name;
  });
  const engine::AlertChannels& channels = message.channels;
  // Telegram counts only when both its token and its chat are set; a webhook alone is enough.
  if (channels.webhookUrl.empty() && (channels.telegramToken.empty() || channels.telegramChat.empty())) {
    co_return reply_error(400, "configure um webhook ou Telegram primeiro");
  }
  message.line = fmt::format("✅ Teste de notificação · TARVO Vondra Monitor · {}", event_name);
  message.title = "TESTE";
  message.room = "Central";
  message.message = "teste de notificação";

  // send_alert answers with one text per failed channel; an empty list means every channel took
  // the message.
  const std::vector<std::string> errors =
      co_await engine::send_alert(state->httpClient, std::move(message), std::move(telegram_base));
  // Example: two failures are joined as "first · second" in a single 502.
  if (!errors.empty()) co_return reply_error(502, fmt::format("{}", fmt::join(errors, " · ")));
  co_return reply_ok(records::json::Document::object());
}

boost::asio::awaitable<net::Response> handle_open(std::shared_ptr<hub::CentralState> state,
                                                  platform::Launcher launcher, net::Request& request) {
  auto body = take_body<records::OpenReq>(request);
  if (!body.ok()) co_return body.error();
  // A loopback peer that also named this machine by a loopback Host: a page
  // whose DNS name was rebound to 127.0.0.1 must not open things here.
  if (!is_own_machine(request)) co_return reply_error(403, "disponível apenas na máquina da central");

  const std::string_view what = body->what;
  constexpr std::string_view kUrlPrefix = "url:";
  if (what == "data") {
    launcher.open_in_explorer(state->dataDir.string());
  } else if (what == "reports") {
    launcher.open_in_explorer(state->reportsDir.string());
  } else if (what.starts_with(kUrlPrefix)) {
    launcher.open_url_in_browser(what.substr(kUrlPrefix.size()));
  } else {
    // Any other word, including a different case of "data" or "reports", is refused.
    co_return reply_error(400, "destino inválido");
  }
  co_return reply_ok(records::json::Document::object());
}

}  // namespace tvm::server
