#pragma once
// A simulated OBS instance: the server side of the OBS WebSocket protocol,
// version 5, reduced to what our OBS client, the OBS status reader and the
// network scan ask of a real one. It always demands the password, answers
// eight request types with fixed figures or figures that grow with the time
// since the client identified itself, and pushes an input volume meter event
// every 150 ms to each identified client.
//
// Listener -> session -> shared state: run_obs_simulator accepts,
// serve_obs_simulator_session serves one connection, and the only state the
// connections share is the recording switch. The simulator mode starts it
// with start_obs_simulator, on the loopback address only.
//
// Messages are compact JSON with the members of every object in byte order
// of their names, as OBS writes them.

#include "base/result.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tvm::runtime {
class Runtime;
}  // namespace tvm::runtime

namespace tvm::net {
class Listener;
class WsConnection;
class WsLink;
}  // namespace tvm::net

namespace tvm::simulators {

// Default of the simulator's password setting, shown on the console by the
// simulator mode so a tester can type it into a room.
inline constexpr std::string_view kObsSimulatorDefaultPassword = "pelut";
// Sent in Hello and hashed as written (it is never Base64-decoded).
inline constexpr std::string_view kObsSimulatorSalt = "Zk4wQnR5dHJx";
inline constexpr std::size_t kObsChallengeLength = 20;
inline constexpr std::uint16_t kObsAuthenticationFailedCode = 4009;
inline constexpr std::string_view kObsAuthenticationFailedReason = "Authentication failed.";
// The one subprotocol offered by OBS clients that speak JSON; echoed when
// offered, because some clients (obs-websocket-js over Node's ws) drop a
// connection whose server chose none.
inline constexpr std::string_view kObsJsonSubprotocol = "obswebsocket.json";

// Whether the simulated OBS is recording: shared by every connection, read
// for each record status answer. Nothing in the system changes it.
class ObsRecordingSwitch {
 public:
  explicit ObsRecordingSwitch(bool on = true) : on_(on) {}
  bool is_on() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return on_;
  }

 private:
  mutable std::mutex mutex_;
  bool on_;
};

// A meter level, uniform in [0.05, 0.6).
using ObsMeterDraw = std::function<double()>;

struct ObsSimulatorSettings {
  std::string password = std::string(kObsSimulatorDefaultPassword);
  // Pause before each meter event, measured from the start of the pass.
  std::chrono::steady_clock::duration meter_period = std::chrono::milliseconds(150);
  // How long the refusal of a client waits for the client's answer to the
  // close frame before the connection is dropped anyway.
  std::chrono::milliseconds refusal_close_wait{1'000};
  // The session itself waits for the Identify as long as the connection
  // lasts; the connection drops a client that has not identified within
  // this long (ours gives up after its own 4 s wait for Identified)...
  std::chrono::milliseconds identify_wait{10'000};
  // ... or that sends nothing for this long (ours asks at every reading).
  std::chrono::milliseconds idle_wait{60'000};
  ObsMeterDraw meter_level;                                      // empty: draw_obs_meter_level
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
};

// ---- messages ------------------------------------------------------------------

// Hello (op 0) with the connection's challenge and the fixed salt.
std::string obs_simulator_hello(std::string_view challenge);
// Identified (op 2).
std::string obs_simulator_identified();
// Whether the client's first message `text` carries d.authentication equal,
// byte for byte, to `expected` (obs_auth_response of the password, the salt
// and the connection's challenge); its op is not looked at.
bool obs_identify_matches(std::string_view text, std::string_view expected);
// The RequestResponse (op 7) to the message `text` when it is a Request
// (op 6), `t` milliseconds after the client identified itself; nothing for
// any other message.
std::optional<std::string> answer_obs_simulator_request(std::string_view text, std::uint64_t t,
                                                        bool recording);
// The InputVolumeMeters event (op 5) of input "Mic": first channel at
// `level`, second at 0.9 x `level`.
std::string obs_volume_meter_event(double level);
// A draw from the calling thread's generator, uniform in [0.05, 0.6).
double draw_obs_meter_level();

// The screenshot answer's image: "data:image/jpg;base64," and the fixed
// picture in standard Base64.
const std::string& obs_screenshot_data_url();

// ---- tasks ---------------------------------------------------------------------

// Sends a meter event on `link` every `period` (plus the time its send
// takes) until a send fails.
boost::asio::awaitable<void> push_simulated_volume_meters(net::WsLink link,
                                                          std::chrono::steady_clock::duration period,
                                                          ObsMeterDraw level);

// One accepted connection from Hello to its end.
boost::asio::awaitable<void> serve_obs_simulator_session(net::WsConnection ws,
                                                         std::shared_ptr<const ObsSimulatorSettings> settings,
                                                         std::shared_ptr<const ObsRecordingSwitch> recording);

// Accepts connections on the bound listener, one session task each, until
// the task is cancelled or an accept fails; reports nothing.
boost::asio::awaitable<void> run_obs_simulator(net::Listener listener,
                                               std::shared_ptr<const ObsRecordingSwitch> recording,
                                               ObsSimulatorSettings settings);

// With the default settings (an overload: g++ 12 destroys a coroutine's
// defaulted class argument twice).
boost::asio::awaitable<void> run_obs_simulator(net::Listener listener,
                                               std::shared_ptr<const ObsRecordingSwitch> recording);

// Binds `address` (a loopback address: the simulator is for this machine
// only) at `port` (0: any free port), creates the recording switch (on) and
// starts run_obs_simulator as a task of `runtime`; gives the port really
// bound, or the bind error's text. The task runs until the run time shuts
// down.
Result<std::uint16_t> start_obs_simulator(runtime::Runtime& runtime, const std::string& address,
                                          std::uint16_t port, ObsSimulatorSettings settings);
Result<std::uint16_t> start_obs_simulator(runtime::Runtime& runtime, const std::string& address,
                                          std::uint16_t port, std::string password);

}  // namespace tvm::simulators
