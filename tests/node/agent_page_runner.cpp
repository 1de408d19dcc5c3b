// Serves the agent's page for the browser test: a headless agent on
// 127.0.0.1 with a free port, its data folder given as the first argument,
// the machine and the autostart entry replaced by fixed stand-ins, one
// central "found" on the network whose name is the second argument (the test
// needs a name from outside to show), and a central that keeps the agent
// waiting for approval in place of the real link. Nothing leaves this
// machine. Prints the port on a line of its own once the link waits, and
// runs until SIGINT or SIGTERM, then ends in order.

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "agent/link_supervisor.h"
#include "agent/machine_probe.h"
#include "agent/run_agent.h"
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

tvm::records::DiscoveredCentral found_central(const std::string& name) {
  return tvm::records::DiscoveredCentral{"198.18.0.7", 8765, name, "1.1.0"};
}

boost::asio::awaitable<std::vector<tvm::records::DiscoveredCentral>> found_list(std::string name) {
  co_return std::vector<tvm::records::DiscoveredCentral>{found_central(name)};
}

tvm::agent::AgentServices stand_in_services(const std::string& found_name) {
  auto autostart = std::make_shared<std::atomic<bool>>(false);
  tvm::agent::AgentServices services;
  services.status = fixed_status;
  services.is_media_file = [](std::string_view path) { return tvm::agent::is_media_file(path); };
  services.file_info = [](const std::string&) { return std::optional<tvm::records::AgentFile>(); };
  services.autostart_enabled = [autostart] { return autostart->load(); };
  services.set_autostart = [autostart](bool enable) { autostart->store(enable); };
  services.is_admin = [] { return false; };
  services.find_centrals = [found_name](const std::string& /*local_ip*/) { return found_list(found_name); };
  return services;
}

// Told once the link first waits for approval.
struct LinkWaits {
  std::promise<void> promise;
  std::atomic<bool> told{false};
};

// A central that answers "pending" and holds the agent there until the
// configuration changes.
boost::asio::awaitable<tvm::agent::SessionOutcome> hold_pending(
    std::shared_ptr<tvm::agent::AgentState> state, std::shared_ptr<LinkWaits> waits,
    tvm::runtime::Watch<std::uint64_t>::Receiver& changes) {
  tvm::agent::set_agent_link_status(*state, tvm::agent::AgentLinkState::Pending,
                                    "Aguardando aprovação na central");
  if (!waits->told.exchange(true)) waits->promise.set_value();
  const bool changed = co_await changes.changed();
  co_return tvm::agent::SessionOutcome{
      changed ? tvm::agent::SessionOutcome::Kind::kRestart : tvm::agent::SessionOutcome::Kind::kEnd, {}};
}

}  // namespace

namespace {

int serve_agent_page(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: agent_page_runner PASTA_DE_DADOS NOME_DA_CENTRAL\n");
    return 2;
  }
  const std::filesystem::path data_dir(argv[1]);
  auto runtime = tvm::runtime::build_runtime();
  tvm::agent::AgentOptions options;
  options.dataDir = data_dir;
  // Secrets sealed with a key of this run, never the user's.
  options.secrets = std::make_shared<tvm::platform::SecretStore>(data_dir / "keys");
  options.port = 0;
  options.bind = "127.0.0.1";
  options.services = stand_in_services(argv[2]);
  auto waits = std::make_shared<LinkWaits>();
  std::future<void> link_waits = waits->promise.get_future();
  options.link.session = [waits](std::shared_ptr<tvm::agent::AgentState> state,
                                 const tvm::records::AgentConfig& /*config*/,
                                 tvm::runtime::Watch<std::uint64_t>::Receiver& changes) {
    return hold_pending(std::move(state), waits, changes);
  };
  auto started = tvm::runtime::block_on(*runtime, tvm::agent::run_agent(std::move(options)));
  if (!started.ok()) {
    std::fprintf(stderr, "o agente não iniciou: %s\n", started.error().c_str());
    return 1;
  }
  std::shared_ptr<tvm::agent::AgentState> state = *started;
  state->set_found({found_central(argv[2])});
  link_waits.wait();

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

}  // namespace

// A failure of the runner shows as a failed test, never as an abort.
int main(int argc, char** argv) {
  try {
    return serve_agent_page(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "o executor da página falhou: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "o executor da página falhou\n");
  }
  return 1;
}
