// Serves the simulated OBS for the Node tests: binds 127.0.0.1 on a free
// port with the password given as the only argument, prints the port on a
// line of its own, and runs until SIGINT or SIGTERM, then shuts down in order
// (so the sanitizers' exit checks run).

#include "runtime/ctrl_c.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "simulators/obs_simulator.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "uso: obs_sim_runner SENHA\n");
    return 2;
  }
  auto runtime = tvm::runtime::build_runtime();
  auto port = tvm::simulators::start_obs_simulator(*runtime, "127.0.0.1", 0, std::string(argv[1]));
  if (!port) {
    std::fprintf(stderr, "erro no simulador OBS: %s\n", port.error().c_str());
    return 1;
  }
  // The port goes out only once the signals are watched: a test that stops
  // the runner right after reading it still gets an orderly end.
  const std::uint16_t bound = *port;
  auto announce = [bound] {
    std::printf("%u\n", static_cast<unsigned>(bound));
    std::fflush(stdout);
  };
  tvm::runtime::block_on(*runtime, tvm::runtime::wait_for_ctrl_c(announce));
  runtime->shutdown();
  return 0;
}
