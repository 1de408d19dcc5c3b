#pragma once
// A simulated vMix instance on the loopback address: the HTTP XML API
// (GET /api/), the TCP API (command XML) and the control route /mock through
// which a tester switches recording, multicorder, streaming, silence and an
// unresponsive instance on and off. Several instances run side by side; each
// has its own switches.
//
// The simulator mode creates each instance with start_vmix_simulator_instance;
// the pieces below it are what that function wires together, kept apart so
// tests can drive them one by one.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "net/connection_limit.h"

namespace tvm::runtime {
class Runtime;
}  // namespace tvm::runtime

namespace tvm::net {
class Listener;
class Router;
struct Response;
}  // namespace tvm::net

namespace tvm::simulators {

// The switches and fixed facts of one simulated instance.
struct SimulatorFlags {
  std::chrono::steady_clock::time_point created_at;  // drives the recording duration and the program input
  std::uint16_t number = 1;                          // counted from 1: preset and recording file names
  bool rec = true;
  bool multi = true;
  bool stream = false;
  bool silent = false;  // both master meters read 0
  bool down = false;    // HTTP answers late, TCP closes instead of answering

  bool operator==(const SimulatorFlags&) const = default;
};

// One draw of a master meter, uniform in [0.1, 0.8).
using MeterDraw = std::function<double()>;

// What an instance waits on and draws from; tests shorten the delay and fix
// the meters and the clock so documents come out the same every run.
struct SimulatorHooks {
  // How long an HTTP request waits while the instance is down.
  std::chrono::steady_clock::duration down_delay = std::chrono::seconds(10);
  MeterDraw meter;                                               // empty: the thread's random generator
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
};

// The state of one instance shared by its HTTP handlers and its TCP tasks. The
// lock is held only to copy the switches or to change and report them.
class SimulatorState {
 public:
  explicit SimulatorState(SimulatorFlags initial, SimulatorHooks hooks = {});

  SimulatorFlags copy() const;
  // Applies the switches named in the query and returns the report line.
  std::string apply_control(const std::map<std::string, std::string>& query);

  std::chrono::steady_clock::time_point now() const;
  std::chrono::steady_clock::duration down_delay() const { return hooks_.down_delay; }
  // The document of this moment from a copy of the switches.
  std::string document(const SimulatorFlags& flags) const;

 private:
  mutable std::mutex mutex_;
  SimulatorFlags flags_;  // under mutex_
  const SimulatorHooks hooks_;
};

// A fresh instance as the simulator mode sets it up: instance number
// index + 1, created now, recording and multicorder on.
std::shared_ptr<SimulatorState> make_simulator_state(std::uint16_t index, SimulatorHooks hooks = {});

// ---- the document -----------------------------------------------------------

// The XML state document at `now`, meters drawn from `meter` (x then y) unless
// the instance is silent.
std::string build_simulated_vmix_xml(const SimulatorFlags& flags, std::chrono::steady_clock::time_point now,
                                     const MeterDraw& meter);
// The same at the steady clock's now with the thread's random generator.
std::string build_simulated_vmix_xml(const SimulatorFlags& flags);

// A uniform draw from [0.1, 0.8) from the calling thread's generator.
double draw_master_meter();

// ---- HTTP --------------------------------------------------------------------

// GET /api/ and /api: the document, after the down delay when the instance is
// down (the switches are read on arrival).
boost::asio::awaitable<net::Response> handle_simulated_vmix_api(std::shared_ptr<SimulatorState> state);
// GET /mock: applies the switches of the query and reports them.
net::Response handle_simulator_control(SimulatorState& state,
                                       const std::map<std::string, std::string>& query);

// The instance's router: GET /api/, /api and /mock (HEAD as GET, 405 for other
// methods); 404 with an empty body elsewhere.
std::shared_ptr<const net::Router> make_vmix_simulator_router(const std::shared_ptr<SimulatorState>& state);

// Serves HTTP on the bound listener until the task is cancelled or the
// listener fails; ends silently.
boost::asio::awaitable<void> serve_vmix_simulator_http(net::Listener listener,
                                                       std::shared_ptr<const net::Router> router);

// ---- TCP API -----------------------------------------------------------------

// Longest command line accepted on the TCP API, line feed included; a peer
// that sends more without a line feed is cut off rather than buffered without
// end.
inline constexpr std::size_t kMaxTcpCommandLine = 64 * std::size_t{1024};

struct TcpApiOptions {
  TcpApiOptions() = default;

  // A session that sends no command for this long is closed.
  std::chrono::milliseconds idle_timeout{60'000};
  // Each answer must be written within this; a client that stops reading is
  // dropped.
  std::chrono::milliseconds write_timeout{10'000};
  net::ConnectionLimits limits;
  // The server's registry; empty: it makes its own (tests pass one to watch).
  std::shared_ptr<net::ConnectionRegistry> registry;
};

// Accepts connections on the bound listener until cancelled (accept errors
// are retried, see net::accept_connections); one session task per
// connection, each answering every line "XML" with "XML {length}\r\n" and
// the document. (Overloads rather than a defaulted argument: g++ 12 trap.)
boost::asio::awaitable<void> run_vmix_simulator_tcp(net::Listener listener,
                                                    std::shared_ptr<SimulatorState> state,
                                                    TcpApiOptions options);
boost::asio::awaitable<void> run_vmix_simulator_tcp(net::Listener listener,
                                                    std::shared_ptr<SimulatorState> state);

// ---- one instance -------------------------------------------------------------

struct SimulatorInstance {
  std::uint16_t httpPort = 0;  // really bound
  std::uint16_t tcpPort = 0;
  std::shared_ptr<SimulatorState> state;
};

// Sets up instance `index` (number index + 1): binds the TCP API listener and
// starts its task, then binds the HTTP listener and starts its server, both on
// 127.0.0.1 and on the run time. A failed bind gives the I/O error's text; when
// the HTTP bind fails the TCP API task already started keeps running.
Result<SimulatorInstance> start_vmix_simulator_instance(runtime::Runtime& runtime, std::uint16_t index,
                                                        std::uint16_t http_port, std::uint16_t tcp_port,
                                                        SimulatorHooks hooks = {});

}  // namespace tvm::simulators
