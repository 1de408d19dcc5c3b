#include "shell/agent_mode.h"

#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

#include "agent/agent_tray.h"
#include "agent/central_search.h"
#include "agent/machine_probe.h"
#include "agent/run_agent.h"
#include "agent/srt_capture.h"
#include "agent/tray_view.h"
#include "base/log.h"
#include "net/http_client.h"
#include "platform/autostart.h"
#include "platform/desktop.h"
#include "platform/machine_facts.h"
#include "platform/message_box.h"
#include "platform/privileges.h"
#include "runtime/ctrl_c.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "shell/central_window.h"

namespace tvm::shell {

namespace {

constexpr std::chrono::milliseconds kShowTimeout{800};

// The machine as the probe measures it. The status function is handed to the
// agent before its state exists, so it finds the state (for the configured
// watched folders) through `state_ref`, filled once the agent has started.
agent::AgentServices machine_services(const std::shared_ptr<std::weak_ptr<agent::AgentState>>& state_ref,
                                      platform::AgentAutostart autostart) {
  auto probe = std::make_shared<agent::MachineProbe>();
  agent::AgentServices services;
  services.status = [probe, state_ref]() -> boost::asio::awaitable<records::AgentStatus> {
    std::vector<std::string> watch_args;
    std::vector<std::string> config_watch;
    if (const std::shared_ptr<agent::AgentState> state = state_ref->lock()) {
      watch_args = state->watchArgs;
      config_watch = state->config_copy().watch;
    }
    std::vector<std::string> folders =
        agent::build_watch_list(platform::default_watch_folders(), watch_args, config_watch);
    co_return co_await probe->collect(std::move(folders));
  };
  services.is_media_file = [](std::string_view path) { return agent::is_media_file(path); };
  services.file_info = [](const std::string& path) { return agent::media_file_info(path); };
  services.autostart_enabled = platform::agent_autostart_enabled;
  // The logon start repeats how this agent was started (never its token).
  services.set_autostart = [autostart = std::move(autostart)](bool enable) {
    platform::set_agent_autostart(enable, autostart);
  };
  services.is_admin = platform::has_capture_privileges;
  services.refresh_cpu = [probe] { probe->refresh_cpu(); };
  services.find_centrals = agent::network_central_search();
  services.start_srt_capture = agent::system_srt_capture_starter();
  return services;
}

}  // namespace

boost::asio::awaitable<bool> request_agent_show(std::uint16_t port) {
  auto* const runtime = runtime::Runtime::current();
  net::HttpClientSettings settings;
  settings.use_proxy = false;  // this machine's own port
  net::HttpClient client(runtime->io_context(), settings);
  net::HttpRequest request;
  request.method = "POST";
  request.url.host = "127.0.0.1";
  request.url.port = port;
  request.url.path = "/agent/api/show";
  request.timeout = kShowTimeout;
  const net::HttpOutcome outcome = co_await client.send(std::move(request));
  const auto* response = std::get_if<net::HttpResponse>(&outcome);
  co_return response != nullptr && response->status >= 200 && response->status <= 299;
}

std::string agent_token(const CommandLine& line) {
  if (!line.token.empty()) return line.token;
  const char* value = std::getenv(kAgentTokenVariable);
  return value == nullptr ? std::string() : std::string(value);
}

namespace {

// Ctrl+C or SIGTERM ends the agent's tray as its quit item does.
boost::asio::awaitable<void> end_tray_on_ctrl_c(platform::Desktop& desktop) {
  co_await runtime::wait_for_ctrl_c();
  agent::end_agent_tray(desktop);
}

}  // namespace

int run_agent_mode(const CommandLine& line, const std::filesystem::path& data_dir) {
  base::open_log_file(data_dir / "logs", "agent.log");
  const std::unique_ptr<runtime::Runtime> runtime = runtime::build_runtime();
  agent::AgentOptions options;
  options.dataDir = data_dir;
  options.port = line.agent_port;
  options.token = agent_token(line);
  options.watch = line.watch;
  options.bind = line.bind;
  auto state_ref = std::make_shared<std::weak_ptr<agent::AgentState>>();
  platform::AgentAutostart autostart;
  autostart.executable = platform::running_executable();
  autostart.agentPort = line.agent_port;
  autostart.bind = line.bind;
  autostart.watch = line.watch;
  autostart.dataDir = data_dir.string();
  options.services = machine_services(state_ref, std::move(autostart));
  Result<std::shared_ptr<agent::AgentState>> started =
      runtime::block_on(*runtime, agent::run_agent(std::move(options)));
  if (started.ok()) *state_ref = *started;
  if (!started.ok()) {
    if (runtime::block_on(*runtime, request_agent_show(line.agent_port))) {
      runtime->shutdown();
      return 0;
    }
    base::log_warn(fmt::format("agente não iniciou: {}", started.error()));
    if (!line.headless) {
      // On a desktop the box is a dialog; without one it goes to the console.
      const std::optional<platform::DesktopServices> desktop = start_desktop(false, false);
      (desktop ? desktop->boxes : platform::MessageBoxes())
          .show(agent::kAgentDisplayName,
                fmt::format("Não foi possível iniciar o agente na porta {}:\n{}", line.agent_port,
                            started.error()),
                false, true);
    }
    runtime->shutdown();
    return 0;
  }
  // --no-window is the central's: the agent's tray stays unless headless.
  const std::optional<platform::DesktopServices> desktop =
      line.headless ? std::nullopt : start_desktop(false, false);
  if (desktop) {
    runtime::spawn(*runtime, end_tray_on_ctrl_c(desktop->desktop));
    agent::run_agent_tray(**started, *desktop, agent::AgentTrayOptions{});
  } else {
    // The line goes out once Ctrl+C is being watched: whoever reads it may
    // stop the agent at once.
    const std::string line_out = fmt::format("Agente na porta {}. Ctrl+C para encerrar.\n", (*started)->port);
    auto announce = [&line_out] {
      std::fputs(line_out.c_str(), stdout);
      std::fflush(stdout);
    };
    runtime::block_on(*runtime, runtime::wait_for_ctrl_c(announce));
  }
  agent::stop_agent(**started);
  started = make_error("");  // the shared state goes before the run time
  runtime->shutdown();
  return 0;
}

}  // namespace tvm::shell
