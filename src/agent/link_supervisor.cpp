#include "agent/link_supervisor.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/central_search.h"
#include "base/endpoint.h"
#include "base/log.h"
#include "base/text.h"
#include "runtime/task.h"

namespace tvm::agent {

namespace {

namespace asio = boost::asio;
using ChangeReceiver = runtime::Watch<std::uint64_t>::Receiver;

constexpr std::string_view kNoCentralFound = "Nenhuma central encontrada — informe o endereço em Configurar";
constexpr std::string_view kSeveralCentralsFound = "Várias centrais encontradas — escolha em Configurar";

bool central_is_blank(std::string_view central) {
  return base::trim_unicode(central).empty();
}

// Takes the found address as the central unless one was configured since the
// search began (the operator's choice wins), and saves through the agent's
// one save path. Blocking file work.
bool adopt_central(AgentState& state, const std::string& address) {
  bool adopted = false;
  state.change_config([&](records::AgentConfig& config) {
    if (!central_is_blank(config.central)) return;
    config.central = address;
    adopted = true;
  });
  return adopted;
}

}  // namespace

asio::awaitable<bool> pause_or_change(std::chrono::milliseconds pause, ChangeReceiver& changes) {
  using namespace asio::experimental::awaitable_operators;
  auto change = changes.changed();
  auto sleep = runtime::sleep_for(pause);
  const auto first = co_await (std::move(change) || std::move(sleep));
  co_return first.index() == 1 || std::get<0>(first);
}

asio::awaitable<void> run_central_link(std::shared_ptr<AgentState> state) {
  LinkSupervisorOptions defaults;
  co_await run_central_link(std::move(state), std::move(defaults));
}

asio::awaitable<void> run_central_link(std::shared_ptr<AgentState> state, LinkSupervisorOptions options) {
  CentralSessionRun session = std::move(options.session);
  if (!session) {
    // The overload with the real timings (run_central_session has another
    // that takes them).
    session = [](std::shared_ptr<AgentState> shared, records::AgentConfig config, ChangeReceiver& changes) {
      return run_central_session(std::move(shared), std::move(config), changes);
    };
  }
  const LinkPause pause = options.pause ? std::move(options.pause) : LinkPause(pause_or_change);
  // Subscribed before the first cycle: a change published from now on, by
  // the settings API or by the adoption below, ends the next pause or session.
  ChangeReceiver changes = state->configChanged.subscribe();
  for (;;) {
    const records::AgentConfig config = state->config_copy();
    if (central_is_blank(config.central)) {
      set_agent_link_status(*state, AgentLinkState::Searching, "Procurando a central na rede…");
      std::vector<records::DiscoveredCentral> found = co_await search_centrals(state);
      state->set_found(found);
      if (found.size() == 1) {
        std::string address =
            fmt::format("{}:{}", base::bracket_ipv6_host(found.front().ip), found.front().port);
        // Copies: a cancelled wait leaves the job running after this frame is gone.
        auto adopt = [state, address] { return adopt_central(*state, address); };
        const bool adopted = co_await runtime::run_blocking(std::move(adopt));
        if (adopted) {
          base::log_info(fmt::format("central encontrada automaticamente: {}", address));
          state->configChanged.modify([](std::uint64_t& n) { ++n; });
        }
        continue;
      }
      set_agent_link_status(*state, AgentLinkState::Idle,
                            found.empty() ? kNoCentralFound : kSeveralCentralsFound);
      auto waiting = pause(options.searchPause, changes);
      const bool open = co_await std::move(waiting);
      if (!open) co_return;
      continue;
    }

    state->update_link([&](AgentLinkStatus& link) { link.centralAddr = config.central; });
    set_agent_link_status(*state, AgentLinkState::Connecting,
                          fmt::format("Conectando a {}…", config.central));
    auto running = session(state, config, changes);
    const SessionOutcome outcome = co_await std::move(running);
    if (outcome.kind == SessionOutcome::Kind::kRestart) continue;
    if (outcome.kind == SessionOutcome::Kind::kError) {
      // A refusal keeps its own state through the pause.
      state->update_link([&](AgentLinkStatus& link) {
        if (link.state == AgentLinkState::Rejected) return;
        link.state = AgentLinkState::Offline;
        link.message = fmt::format("Sem conexão com a central: {}", outcome.error);
      });
    }
    auto waiting = pause(options.retryPause, changes);
    const bool open = co_await std::move(waiting);
    if (!open) co_return;
  }
}

}  // namespace tvm::agent
