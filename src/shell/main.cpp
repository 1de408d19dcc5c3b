// Entry point of TarvoVondraMonitor: reads the command line and runs one
// mode. The central and the agent come with their own start-ups; until then
// their branches say so.
#include "net/connection_limit.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "shell/command_line.h"
#include "simulators/simulator_mode.h"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

namespace {

// The agent is asked for but cannot start: the same code as any failed start.
constexpr int kExitStartFailed = 1;

int run_simulator_mode(const tvm::shell::CommandLine& line) {
  tvm::simulators::SimulatorModeOptions options;
  options.vmix_count = line.mock_vmix;
  options.obs = line.mock_obs;
  options.base_port = line.mock_base_port;
  options.obs_password = tvm::simulators::obs_simulator_password_from_environment();

  auto runtime = tvm::runtime::build_runtime();
  tvm::runtime::block_on(*runtime, tvm::simulators::run_simulators(*runtime, std::move(options)));
  runtime->shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using tvm::shell::Mode;
  // Whatever escapes the modes ends the process with a message rather than
  // an abort without one.
  try {
    // The servers' connection caps, not the default soft limit, decide who is
    // refused under a flood.
    tvm::net::raise_descriptor_limit();
    const tvm::shell::CommandLine line = tvm::shell::parse_command_line(argc, argv);
    switch (tvm::shell::select_mode(line)) {
      case Mode::kHelp:
        std::fputs(tvm::shell::usage_text().c_str(), stdout);
        return 0;
      case Mode::kVersion:
        std::fputs(tvm::shell::version_line().c_str(), stdout);
        return 0;
      case Mode::kAgent:
        std::fputs("O modo agente (--agent) não está disponível nesta versão.\n", stderr);
        return kExitStartFailed;
      case Mode::kSimulators:
        return run_simulator_mode(line);
      case Mode::kCentral:
        std::fputs(tvm::shell::usage_text().c_str(), stdout);
        std::fputs(
            "A central ainda não está disponível nesta versão; use os simuladores (--mock-vmix N, "
            "--mock-obs).\n",
            stdout);
        return 0;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fputs("Erro fatal: ", stderr);
    std::fputs(e.what(), stderr);
    std::fputs("\n", stderr);
    return 1;
  } catch (...) {
    std::fputs("Erro fatal desconhecido.\n", stderr);
    return 1;
  }
}
