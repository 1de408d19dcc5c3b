/*
 * Serves the server side of the protocol on each accepted connection. It sends Hello with a fresh
 * challenge and requires the first message to be an Identify whose authentication matches. It then
 * admits the connection, sends Identified, starts a meter-pushing task tied to the session, and
 * answers requests until a read or a send fails. Answers come from a fixed table of functions that
 * receive the milliseconds since identification and the shared recording flag. run_obs_simulator
 * maps the settings onto the WebSocket server's timeouts and shares one copy of the settings
 * across all sessions, and start_obs_simulator binds only loopback addresses.
 */
#include "simulators/obs_simulator.h"

#include "base/base64.h"
#include "base/random.h"
#include "base/token.h"
#include "base/utf8.h"
#include "net/http_server.h"
#include "net/websocket.h"
#include "net/websocket_server.h"
#include "records/json/json.h"
#include "runtime/task.h"
#include "simulators/obs_screenshot_jpeg.h"
#include "sources/obs_client.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <random>
#include <utility>
#include <variant>

namespace tvm::simulators {

namespace {

namespace json = records::json;
using json::Document;
using Clock = std::chrono::steady_clock;

// Reported both in Hello and in the GetVersion answer.
constexpr std::string_view kObsWebSocketVersion = "5.5.4";
constexpr std::string_view kObsVersion = "31.0.2";
constexpr std::uint64_t kRpcVersion = 1;
// Bit 16 is sent as the eventIntent of every meter event.
constexpr std::uint64_t kInputVolumeMetersIntent = 1u << 16;
// Only the request op is compared; the ops sent back are written as literals (0, 2, 5 and 7).
constexpr std::int64_t kOpRequest = 6;

// Wraps the payload as {"op": op, "d": d}, written on one line with no spaces.
std::string write_message(std::uint64_t op, Document d) {
  Document message = Document::object();
  message["op"] = op;
  message["d"] = std::move(d);
  return json::write_document(message, json::Layout::Compact);
}

// The text of what the client sent, as OBS reads it: a text message's text,
// another payload when it is UTF-8, else an empty object. Nothing once the
// connection is over.
std::optional<std::string> event_text(net::WsEvent event) {
  if (auto* message = std::get_if<net::WsMessage>(&event)) {
    // A text message is returned as it is. A binary message is returned only when it is valid
    // UTF-8; otherwise it becomes "{}", which has no op or d and so is ignored as a request and
    // fails as an Identify.
    if (!message->binary || base::is_valid_utf8(message->data)) return std::move(message->data);
    return std::string("{}");
  }
  if (auto* control = std::get_if<net::WsControl>(&event)) {
    // A control frame's payload is read as message text too. An empty payload gives "", which
    // parse_or_null turns into null, so it is ignored.
    if (base::is_valid_utf8(control->payload)) return std::move(control->payload);
    return std::string("{}");
  }
  // A close or any other end of the connection yields nothing, which ends the session's loops.
  return std::nullopt;
}

// Text that is not JSON counts as null.
Document parse_or_null(std::string_view text) {
  auto parsed = json::parse_document(text);
  // Null is never an object, so every caller's is_object test rejects unparsable text.
  if (!parsed) return Document();
  return std::move(*parsed);
}

// ---- the answers ----------------------------------------------------------------

using Answer = Document (*)(std::uint64_t t, bool recording);

Document get_version(std::uint64_t, bool) {
  return {{"obsVersion", kObsVersion}, {"obsWebSocketVersion", kObsWebSocketVersion}};
}

// Frame totals grow at one frame per 16 ms: at t = 1600 ms both totals are 100.
Document get_stats(std::uint64_t t, bool) {
  return {{"cpuUsage", 12.5},
          {"memoryUsage", 512.0},
          {"availableDiskSpace", 250000.0},
          {"activeFps", 60.0},
          {"renderSkippedFrames", std::uint64_t{0}},
          {"renderTotalFrames", t / 16},
          {"outputSkippedFrames", std::uint64_t{0}},
          {"outputTotalFrames", t / 16}};
}

Document get_stream_status(std::uint64_t t, bool) {
  // At 750 bytes per millisecond, one second after identification reports 750,000 bytes.
  return {{"outputActive", true},       {"outputReconnecting", false},
          {"outputCongestion", 0.0},    {"outputDuration", t},
          {"outputBytes", t * 750},     {"outputSkippedFrames", std::uint64_t{0}},
          {"outputTotalFrames", t / 16}};
}

Document get_record_status(std::uint64_t t, bool recording) {
  // The recording flag comes from the shared switch; the byte count grows by 2,000,000 per second.
  return {
      {"outputActive", recording}, {"outputPaused", false}, {"outputDuration", t}, {"outputBytes", t * 2000}};
}

Document get_input_list(std::uint64_t, bool) {
  return {{"inputs", Document::array({{{"inputName", "Mic"}}, {{"inputName", "SRT Palco"}}})}};
}

Document get_media_input_status(std::uint64_t, bool) {
  return {{"mediaState", "OBS_MEDIA_STATE_PLAYING"}};
}

Document get_current_program_scene(std::uint64_t, bool) {
  return {{"currentProgramSceneName", "Cena Palco"}, {"sceneName", "Cena Palco"}};
}

Document get_source_screenshot(std::uint64_t, bool) {
  return {{"imageData", obs_screenshot_data_url()}};
}

// A plain function pointer, so the table below can be constexpr.
struct AnsweredRequest {
  std::string_view requestType;
  Answer answer;
};

// Matched exactly; requestData never changes an answer.
constexpr std::array<AnsweredRequest, 8> kAnswers = {{
    {"GetVersion", get_version},
    {"GetStats", get_stats},
    {"GetStreamStatus", get_stream_status},
    {"GetRecordStatus", get_record_status},
    {"GetInputList", get_input_list},
    {"GetMediaInputStatus", get_media_input_status},
    {"GetCurrentProgramScene", get_current_program_scene},
    {"GetSourceScreenshot", get_source_screenshot},
}};

// A linear scan over the eight entries. An empty or missing request type matches none of them.
const AnsweredRequest* find_answer(std::string_view request_type) {
  for (const AnsweredRequest& entry : kAnswers) {
    if (entry.requestType == request_type) return &entry;
  }
  return nullptr;
}

// ---- the session -----------------------------------------------------------------

std::uint64_t elapsed_ms(Clock::time_point since, Clock::time_point now) {
  // An injected clock that steps backwards gives 0, not a wrapped unsigned value.
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// The meter task lives exactly as long as the session that started it, also
// when the session is cancelled mid-wait.
struct MeterTask {
  runtime::TaskHandle<void> handle;
  // A destructor must not throw; a cancellation that cannot be delivered
  // leaves the meter task to end with the run time.
  ~MeterTask() {
    try {
      handle.cancel();
    } catch (...) {
    }
  }
};

}  // namespace

std::string obs_simulator_hello(std::string_view challenge) {
  Document d = {{"obsWebSocketVersion", kObsWebSocketVersion},
                {"rpcVersion", kRpcVersion},
                {"authentication", {{"challenge", challenge}, {"salt", kObsSimulatorSalt}}}};
  return write_message(0, std::move(d));
}

std::string obs_simulator_identified() {
  return write_message(2, {{"negotiatedRpcVersion", kRpcVersion}});
}

bool obs_identify_matches(std::string_view text, std::string_view expected) {
  const Document message = parse_or_null(text);
  // A parse failure, a missing or non-object d, or a non-string authentication all give false.
  if (!message.is_object()) return false;
  const auto d = message.find("d");
  if (d == message.end() || !d->is_object()) return false;
  const auto authentication = d->find("authentication");
  return authentication != d->end() && authentication->is_string() &&
         authentication->get_ref<const std::string&>() == expected;
}

std::optional<std::string> answer_obs_simulator_request(std::string_view text, std::uint64_t t,
                                                        bool recording) {
  const Document message = parse_or_null(text);
  if (!message.is_object()) return std::nullopt;
  const auto op = message.find("op");
  // An integer written as such: 6.0 is not a request.
  if (op == message.end() || !op->is_number_integer() || op->get<std::int64_t>() != kOpRequest) {
    return std::nullopt;
  }
  std::string request_type;
  // Copied whatever its JSON type and echoed unchanged.
  Document request_id;  // null when absent
  const auto d = message.find("d");
  if (d != message.end() && d->is_object()) {
    const auto type = d->find("requestType");
    if (type != d->end() && type->is_string()) request_type = type->get<std::string>();
    const auto id = d->find("requestId");
    if (id != d->end()) request_id = *id;
  }
  const AnsweredRequest* entry = find_answer(request_type);
  Document response = {
      {"requestType", request_type},
      {"requestId", std::move(request_id)},
      {"requestStatus", {{"result", entry != nullptr}, {"code", std::uint64_t{entry ? 100u : 204u}}}},
      {"responseData", entry ? entry->answer(t, recording) : Document()}};
  return write_message(7, std::move(response));
}

std::string obs_volume_meter_event(double level) {
  // A level of 0.5 gives three values of 0.5 for the first channel and three of 0.45 for the
  // second.
  const double second = 0.9 * level;
  Document mic = {{"inputName", "Mic"},
                  {"inputLevelsMul", Document::array({Document::array({level, level, level}),
                                                      Document::array({second, second, second})})}};
  Document d = {{"eventType", "InputVolumeMeters"},
                {"eventIntent", kInputVolumeMetersIntent},
                {"eventData", {{"inputs", Document::array({std::move(mic)})}}}};
  return write_message(5, std::move(d));
}

double draw_obs_meter_level() {
  // Seeded once per thread from the kernel; the meters only need to look alive.
  thread_local std::mt19937_64 generator = [] {
    std::uint64_t seed = 0;
    base::fill_os_random(&seed, sizeof(seed));
    return std::mt19937_64(seed);
  }();
  // The top 53 bits, scaled by 2^-53, give evenly spaced values from 0 up to 1 - 2^-53.
  const double unit = static_cast<double>(generator() >> 11) * 0x1.0p-53;  // [0, 1)
  const double level = 0.05 + 0.55 * unit;
  // 0.05 + 0.55 × (1 - 2^-53) can round to 0.6, and that case is replaced by the low end.
  return level < 0.6 ? level : 0.05;  // rounding must not reach the excluded end
}

const std::string& obs_screenshot_data_url() {
  // Encoded once, on first use, and kept for the program's lifetime; the language makes this
  // initialisation run only once even when threads race.
  static const std::string url = "data:image/jpg;base64," + base::base64_encode(obs_screenshot_jpeg());
  return url;
}

boost::asio::awaitable<void> push_simulated_volume_meters(net::WsLink link, Clock::duration period,
                                                          ObsMeterDraw level) {
  for (;;) {
    // Each pass sleeps before it sends, so the first event arrives one period after
    // identification.
    co_await runtime::sleep_for(period);
    // An empty ObsMeterDraw falls back to the per-thread generator.
    const double drawn = level ? level() : draw_obs_meter_level();
    Result<void> sent = co_await link.send_text(obs_volume_meter_event(drawn));
    // The first failed send ends the task; otherwise it runs until MeterTask cancels it.
    if (!sent) co_return;
  }
}

boost::asio::awaitable<void> serve_obs_simulator_session(
    net::WsConnection ws, std::shared_ptr<const ObsSimulatorSettings> settings,
    std::shared_ptr<const ObsRecordingSwitch> recording) {
  // Reads the injected clock when one is set. settings lives in the coroutine frame, so the
  // reference stays valid for the whole session.
  const auto now = [&settings] { return settings->clock ? settings->clock() : Clock::now(); };
  const std::string challenge = base::random_token(kObsChallengeLength);
  Result<void> hello_sent = co_await ws.send_text(obs_simulator_hello(challenge));
  if (!hello_sent) co_return;

  // Whatever comes first must be the Identify: a ping, a request or any
  // other text is refused like a wrong password.
  net::WsEvent first = co_await ws.read();
  std::optional<std::string> first_text = event_text(std::move(first));
  if (!first_text) co_return;
  // Derived from this connection's challenge, so a response captured from another connection does
  // not match.
  const std::string expected = sources::obs_auth_response(settings->password, kObsSimulatorSalt, challenge);
  if (!obs_identify_matches(*first_text, expected)) {
    Result<void> closed =
        co_await ws.close(kObsAuthenticationFailedCode, std::string(kObsAuthenticationFailedReason));
    (void)closed;  // the client is dropped either way
    co_return;
  }

  // Identified: requests and their answers may be as large as the full limit.
  ws.admit();
  // A failed Identified shows at the next read.
  Result<void> identified_sent = co_await ws.send_text(obs_simulator_identified());
  (void)identified_sent;
  // Taken after Identified is sent; every t passed to the answers counts from here.
  const Clock::time_point identified_at = now();
  runtime::Runtime* runtime = co_await runtime::this_runtime();
  // Sends through ws.link(), so meter events go out while this coroutine waits in ws.read().
  MeterTask meters{runtime::spawn(
      *runtime, push_simulated_volume_meters(ws.link(), settings->meter_period, settings->meter_level))};

  for (;;) {
    net::WsEvent event = co_await ws.read();
    std::optional<std::string> text = event_text(std::move(event));
    // Ending the loop destroys meters, which cancels the meter task.
    if (!text) break;
    std::optional<std::string> answer =
        answer_obs_simulator_request(*text, elapsed_ms(identified_at, now()), recording->is_on());
    // Messages that are not requests are dropped without a reply.
    if (!answer) continue;
    Result<void> sent = co_await ws.send_text(std::move(*answer));
    if (!sent) break;
  }
}

boost::asio::awaitable<void> run_obs_simulator(net::Listener listener,
                                               std::shared_ptr<const ObsRecordingSwitch> recording) {
  // Forwards with default-constructed settings.
  return run_obs_simulator(std::move(listener), std::move(recording), ObsSimulatorSettings());
}

boost::asio::awaitable<void> run_obs_simulator(
    net::Listener listener,
    // NOLINTNEXTLINE(performance-unnecessary-value-param): a coroutine keeps its own copy
    std::shared_ptr<const ObsRecordingSwitch> recording, ObsSimulatorSettings settings) {
  net::WsServerOptions options;
  options.subprotocols = {std::string(kObsJsonSubprotocol)};
  // The refusal, identify and idle waits become the server's close, admission and idle timeouts.
  options.close_timeout = settings.refusal_close_wait;
  options.admission_timeout = settings.identify_wait;
  options.idle_timeout = settings.idle_wait;
  // One immutable copy is shared by every session; each session's closure holds the shared
  // pointers.
  auto shared = std::make_shared<const ObsSimulatorSettings>(std::move(settings));
  net::WsSessionHandler session = [shared, recording](net::WsConnection ws, const net::Request& /*request*/) {
    return serve_obs_simulator_session(std::move(ws), shared, recording);
  };
  Result<void> served =
      co_await net::serve_websocket(std::move(listener), std::move(session), std::move(options));
  (void)served;  // an accept failure ends the simulator silently
}

Result<std::uint16_t> start_obs_simulator(runtime::Runtime& runtime, const std::string& address,
                                          std::uint16_t port, ObsSimulatorSettings settings) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address, ec);
  if (ec || !ip.is_loopback()) {
    return make_error("o simulador OBS só escuta no endereço local (127.0.0.1)");
  }
  Result<net::Listener> listener = net::bind_listener(address, port);
  if (!listener) return make_error(listener.error());
  // Read from the listener, so a requested port of 0 reports the port the system chose.
  const std::uint16_t bound = listener->port();
  auto recording = std::make_shared<const ObsRecordingSwitch>(true);
  // The task handle is not kept, so the caller has no way to stop the simulator on its own.
  runtime::spawn(runtime, run_obs_simulator(std::move(*listener), std::move(recording), std::move(settings)));
  return bound;
}

Result<std::uint16_t> start_obs_simulator(runtime::Runtime& runtime, const std::string& address,
                                          std::uint16_t port, std::string password) {
  // Only the password differs from the default settings.
  ObsSimulatorSettings settings;
  settings.password = std::move(password);
  return start_obs_simulator(runtime, address, port, std::move(settings));
}

}  // namespace tvm::simulators
