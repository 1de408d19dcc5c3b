// Serves the agent's page for the browser test: a headless agent on
// 127.0.0.1 with a free port, its data folder given as the first argument,
// the machine and the autostart entry replaced by fixed stand-ins, and one
// central "found" on the network whose name is the second argument (the
// search on the network is not part of this agent yet; the test needs a
// name from outside to show). Prints the port on a line of its own and runs
// until SIGINT or SIGTERM, then ends in order.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/machine_probe.h"
#include "agent/run_agent.h"
#include "hub/config_file.h"
#include "platform/secret_store.h"
#include "runtime/ctrl_c.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace {

boost::asio::awaitable<tvm::records::AgentStatus> fixed_status() {
  tvm::records::AgentStatus status;
  status.agent = std::string(tvm::agent::kAgentName);
  status.version = std::string(tvm::agent::kAgentVersion);
  status.hostname = "maquina-da-sala";
  status.cpu = 12.0;
  status.mem = 40.0;
  status.acOnline = false;
  status.batteryPct = 40;
  co_return status;
}

tvm::agent::AgentServices stand_in_services() {
  auto autostart = std::make_shared<std::atomic<bool>>(false);
  tvm::agent::AgentServices services;
  services.status = fixed_status;
  services.is_media_file = [](std::string_view path) { return tvm::agent::is_media_file(path); };
  services.file_info = [](const std::string&) { return std::optional<tvm::records::AgentFile>(); };
  services.autostart_enabled = [autostart] { return autostart->load(); };
  services.set_autostart = [autostart](bool enable) { autostart->store(enable); };
  services.is_admin = [] { return false; };
  return services;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: agent_page_runner PASTA_DE_DADOS NOME_DA_CENTRAL\n");
    return 2;
  }
  const std::filesystem::path data_dir(argv[1]);
  // Secrets sealed with a key of this run, never the user's.
  tvm::hub::set_secret_store(std::make_shared<tvm::platform::SecretStore>(data_dir / "keys"));
  auto runtime = tvm::runtime::build_runtime();
  tvm::agent::AgentOptions options;
  options.dataDir = data_dir;
  options.port = 0;
  options.bind = "127.0.0.1";
  options.services = stand_in_services();
  auto started = tvm::runtime::block_on(*runtime, tvm::agent::run_agent(std::move(options)));
  if (!started.ok()) {
    std::fprintf(stderr, "o agente não iniciou: %s\n", started.error().c_str());
    return 1;
  }
  std::shared_ptr<tvm::agent::AgentState> state = *started;
  state->set_found({tvm::records::DiscoveredCentral{"198.18.0.7", 8765, argv[2], "1.1.0"}});

  const std::uint16_t port = state->port;
  auto announce = [port] {
    std::printf("%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
  };
  tvm::runtime::block_on(*runtime, tvm::runtime::wait_for_ctrl_c(announce));
  tvm::agent::stop_agent(*state);
  state.reset();
  runtime->shutdown();
  return 0;
}
