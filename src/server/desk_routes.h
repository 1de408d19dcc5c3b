#pragma once
// Three small routes of the operator's desk that change neither the
// configuration nor the history: a room's latest preview picture, a test
// notice through the configured webhook and Telegram chat, and opening the
// data folder, the reports folder or a web address on the central's own
// desktop.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "net/router.h"
#include "platform/launcher.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

// GET /api/preview/{id}: the stored JPEG bytes as they are ("image/jpeg",
// "no-store"); 404 with an empty body when the room has none.
boost::asio::awaitable<net::Response> handle_preview(std::shared_ptr<hub::CentralState> state,
                                                     net::Request& request);

// POST /api/notify/test: one test notice through send_alert. 400 "configure
// um webhook ou Telegram primeiro" without a usable channel; 502 with the
// delivery errors joined by " · ". `telegram_base` is the Bot API's address
// (engine::kTelegramApiBase outside tests).
boost::asio::awaitable<net::Response> handle_test_notification(std::shared_ptr<hub::CentralState> state,
                                                               std::string telegram_base,
                                                               net::Request& request);

// POST /api/open with OpenReq, from the central's own machine only (403
// "disponível apenas na máquina da central"): "data" and "reports" open those
// folders, "url:" + an http:// or https:// address opens it in the browser
// (any other scheme is dropped without a word); anything else is 400
// "destino inválido". Programs start through `launcher`, an argument vector,
// never a shell; their failure is not reported.
boost::asio::awaitable<net::Response> handle_open(std::shared_ptr<hub::CentralState> state,
                                                  platform::Launcher launcher, net::Request& request);

}  // namespace tvm::server
