#include "simulators/simulator_mode.h"

#include "runtime/ctrl_c.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <utility>

namespace tvm::simulators {

namespace {

constexpr std::uint32_t kLastPort = 65535;

void print_line(std::ostream& stream, const std::string& line) {
  // Flushed at once: whoever started the mode waits for these lines on a pipe.
  stream << line << std::flush;
}

// Steps through the instances until the first that cannot be set up.
void start_vmix_instances(runtime::Runtime& runtime, const SimulatorModeOptions& options, std::ostream& out,
                          std::ostream& err, std::vector<SimulatorInstance>& started) {
  for (std::uint32_t i = 0; i < options.vmix_count; ++i) {
    const auto ports = vmix_simulator_ports(options.base_port, i);
    if (!ports) {
      // Computed in 16 bits the port would wrap round to a low port, or to 0
      // and a port chosen by the system: neither is where the user looks.
      const std::uint32_t past = std::uint32_t{options.base_port} + i + kVmixTcpPortOffset;
      print_line(err, fmt::format("erro no simulador vMix: porta {} acima de {}\n", past, kLastPort));
      return;
    }
    Result<SimulatorInstance> instance =
        start_vmix_simulator_instance(runtime, static_cast<std::uint16_t>(i), ports->http, ports->tcp);
    if (!instance) {
      print_line(err, fmt::format("erro no simulador vMix: {}\n", instance.error()));
      return;
    }
    print_line(out, fmt::format("vMix simulado {} em http://127.0.0.1:{}/api/ (TCP API {})\n", i + 1,
                                instance->httpPort, instance->tcpPort));
    started.push_back(std::move(*instance));
  }
}

}  // namespace

std::string obs_simulator_password(const char* environment_value) {
  if (environment_value == nullptr || *environment_value == '\0') {
    return std::string(kObsSimulatorDefaultPassword);
  }
  return environment_value;
}

std::string obs_simulator_password_from_environment() {
  return obs_simulator_password(std::getenv(kObsSimulatorPasswordVariable));
}

std::optional<VmixSimulatorPorts> vmix_simulator_ports(std::uint16_t base_port, std::uint32_t index) {
  const std::uint64_t http = std::uint64_t{base_port} + index;
  const std::uint64_t tcp = http + kVmixTcpPortOffset;
  if (tcp > kLastPort) return std::nullopt;
  return VmixSimulatorPorts{static_cast<std::uint16_t>(http), static_cast<std::uint16_t>(tcp)};
}

StartedSimulators start_simulators(runtime::Runtime& runtime, const SimulatorModeOptions& options,
                                   std::ostream& out, std::ostream& err) {
  StartedSimulators started;
  start_vmix_instances(runtime, options, out, err, started.vmix);
  if (options.obs) {
    Result<std::uint16_t> port =
        start_obs_simulator(runtime, "127.0.0.1", options.obs_port, options.obs_password);
    if (port) {
      print_line(out,
                 fmt::format("OBS simulado em ws://127.0.0.1:{} (senha: {})\n", *port, options.obs_password));
      started.obs_port = *port;
    } else {
      print_line(err, fmt::format("erro no simulador OBS: {}\n", port.error()));
    }
  }
  return started;
}

boost::asio::awaitable<void> run_simulators(runtime::Runtime& runtime, SimulatorModeOptions options,
                                            SimulatorConsole console) {
  std::ostream& out = console.out ? *console.out : std::cout;
  std::ostream& err = console.err ? *console.err : std::cerr;
  start_simulators(runtime, options, out, err);

  // The start-up line goes out only once the signals are watched, so a
  // Ctrl+C sent by whoever waited for that line ends the mode instead of
  // killing the process; when they cannot be watched it still goes out.
  auto printed = std::make_shared<bool>(false);
  auto announce = [&out, printed] {
    if (*printed) return;
    *printed = true;
    print_line(out, "Simuladores ativos. Ctrl+C para encerrar.\n");
  };
  std::function<void()> armed = announce;
  if (console.wait_for_stop) {
    co_await console.wait_for_stop(std::move(armed));
  } else {
    co_await runtime::wait_for_ctrl_c(std::move(armed));
  }
  announce();
}

}  // namespace tvm::simulators
