// Entry point of TarvoVondraMonitor: reads the command line and runs one
// mode.
#include "net/connection_limit.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "shell/agent_mode.h"
#include "shell/central_mode.h"
#include "shell/command_line.h"
#include "shell/data_folder.h"
#include "simulators/simulator_mode.h"

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

namespace {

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
        return tvm::shell::run_agent_mode(
            line, tvm::shell::choose_data_folder(line, tvm::shell::process_data_folder_facts()));
      case Mode::kSimulators:
        return run_simulator_mode(line);
      case Mode::kCentral:
        return tvm::shell::run_central(
            line, tvm::shell::choose_data_folder(line, tvm::shell::process_data_folder_facts()));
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
