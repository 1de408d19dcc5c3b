#include "shell/agent_mode.h"

#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <variant>

#include "agent/run_agent.h"
#include "base/log.h"
#include "net/http_client.h"
#include "platform/privileges.h"
#include "runtime/ctrl_c.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tvm::shell {

namespace {

constexpr std::chrono::milliseconds kShowTimeout{800};

boost::asio::awaitable<records::AgentStatus> basic_status() {
  records::AgentStatus status;
  status.agent = std::string(agent::kAgentName);
  status.version = TVM_VERSION;
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) == 0) status.hostname = name.data();
  co_return status;
}

// What the agent measures and switches until the machine probe and the
// autostart entry are plugged in: its identity only, no media file, no
// autostart.
agent::AgentServices basic_services() {
  agent::AgentServices services;
  services.status = basic_status;
  services.is_media_file = [](std::string_view) { return false; };
  services.file_info = [](const std::string&) { return std::optional<records::AgentFile>{}; };
  services.autostart_enabled = [] { return false; };
  services.set_autostart = [](bool) {};
  services.is_admin = platform::has_capture_privileges;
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

int run_agent_mode(const CommandLine& line, const std::filesystem::path& data_dir) {
  base::open_log_file(data_dir / "logs", "agent.log");
  const std::unique_ptr<runtime::Runtime> runtime = runtime::build_runtime();
  agent::AgentOptions options;
  options.dataDir = data_dir;
  options.port = line.agent_port;
  options.token = agent_token(line);
  options.watch = line.watch;
  options.bind = line.bind;
  options.services = basic_services();
  Result<std::shared_ptr<agent::AgentState>> started =
      runtime::block_on(*runtime, agent::run_agent(std::move(options)));
  if (!started.ok()) {
    if (runtime::block_on(*runtime, request_agent_show(line.agent_port))) {
      runtime->shutdown();
      return 0;
    }
    base::log_warn(fmt::format("agente não iniciou: {}", started.error()));
    runtime->shutdown();
    return 0;
  }
  // The line goes out once Ctrl+C is being watched: whoever reads it may stop
  // the agent at once.
  const std::string line_out = fmt::format("Agente na porta {}. Ctrl+C para encerrar.\n", (*started)->port);
  auto announce = [&line_out] {
    std::fputs(line_out.c_str(), stdout);
    std::fflush(stdout);
  };
  runtime::block_on(*runtime, runtime::wait_for_ctrl_c(announce));
  started = make_error("");  // the shared state goes before the run time
  runtime->shutdown();
  return 0;
}

}  // namespace tvm::shell
