#pragma once
// The simulator mode: N simulated vMix instances and one simulated OBS on
// 127.0.0.1, so the central or a network scan can be tried without
// production machines. It prints where each endpoint listens and runs until
// Ctrl+C or SIGTERM; the simulator tasks then end with the run time.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "simulators/obs_simulator.h"
#include "simulators/vmix_simulator.h"

namespace tvm::runtime {
class Runtime;
}  // namespace tvm::runtime

namespace tvm::simulators {

inline constexpr std::uint16_t kObsSimulatorPort = 14455;
// The simulated OBS always demands a password: kObsSimulatorDefaultPassword
// unless this environment variable gives another.
inline constexpr const char* kObsSimulatorPasswordVariable = "TVM_MOCK_OBS_PASSWORD";
// A vMix instance's TCP API listens this far above its HTTP port.
inline constexpr std::uint16_t kVmixTcpPortOffset = 11;

// The password from the environment's value; unset or empty gives the default.
std::string obs_simulator_password(const char* environment_value);
std::string obs_simulator_password_from_environment();

struct SimulatorModeOptions {
  std::uint32_t vmix_count = 0;
  bool obs = false;
  std::uint16_t base_port = 18088;
  std::uint16_t obs_port = kObsSimulatorPort;  // fixed in the program; tests pick a free one
  std::string obs_password = std::string(kObsSimulatorDefaultPassword);
};

// The ports of vMix instance `index` (counted from 0) for a base port, or
// nothing when either lies past 65535.
struct VmixSimulatorPorts {
  std::uint16_t http = 0;
  std::uint16_t tcp = 0;
  bool operator==(const VmixSimulatorPorts&) const = default;
};
std::optional<VmixSimulatorPorts> vmix_simulator_ports(std::uint16_t base_port, std::uint32_t index);

// Waits for the end of the mode; `armed` runs once the end can be noticed
// (the signals are watched), and is not run when watching failed.
using StopWait = std::function<boost::asio::awaitable<void>(std::function<void()> armed)>;

// Where the mode writes and what it waits for.
struct SimulatorConsole {
  std::ostream* out = nullptr;  // null: standard output
  std::ostream* err = nullptr;  // null: standard error
  StopWait wait_for_stop;       // empty: SIGINT or SIGTERM
};

// What start-up left running.
struct StartedSimulators {
  std::vector<SimulatorInstance> vmix;  // the instances with both listeners bound
  std::optional<std::uint16_t> obs_port;
};

// Binds and starts every simulated endpoint and prints their lines; the
// start-up line is left to run_simulators. The first vMix failure stops the
// setting-up of further vMix instances; OBS is still tried.
StartedSimulators start_simulators(runtime::Runtime& runtime, const SimulatorModeOptions& options,
                                   std::ostream& out, std::ostream& err);

// The whole mode: start-up, the start-up line, then the wait for the end.
// The simulator tasks are left running on the run time.
boost::asio::awaitable<void> run_simulators(runtime::Runtime& runtime, SimulatorModeOptions options,
                                            SimulatorConsole console);

// On the process's console (an overload: g++ 12 destroys a coroutine's
// defaulted class argument twice).
inline boost::asio::awaitable<void> run_simulators(runtime::Runtime& runtime, SimulatorModeOptions options) {
  return run_simulators(runtime, std::move(options), SimulatorConsole());
}

}  // namespace tvm::simulators
