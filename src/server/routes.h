#pragma once
// The route table of the central's web server: every path with its one
// method and handler, behind the access guard.

#include <memory>
#include <string>

#include "engine/alerts.h"
#include "net/router.h"
#include "platform/launcher.h"
#include "server/agent_link.h"
#include "server/state_feed.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

struct RouterOptions {
  RouterOptions() = default;

  // Runs around every route and the 404 and 405 answers; empty: the access
  // guard. Tests put a guard of their own here.
  net::Guard guard;
  StreamTimings stream;
  // Where the test notice reaches the Telegram Bot API; tests point it at a
  // stand-in.
  std::string telegramBase = std::string(engine::kTelegramApiBase);
  // Where approved agents' samples go (the central's evaluation thread);
  // empty: they are dropped after their entry's last contact is noted.
  SampleSink agent_samples;
  AgentLinkOptions agent_link;
  // Starts the browser and the file manager for the desktop's routes (the
  // central's own machine); tests record the starts instead.
  platform::Launcher launcher;
};

// Every handler, the guard and the stream share `state`.
std::shared_ptr<const net::Router> build_router(std::shared_ptr<hub::CentralState> state);
std::shared_ptr<const net::Router> build_router(std::shared_ptr<hub::CentralState> state,
                                                RouterOptions options);

}  // namespace tvm::server
