#include "agent/central_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "agent/agent_state.h"
#include "agent/link_figures.h"
#include "agent/machine_probe.h"
#include "agent/sample_rules.h"
#include "agent/srt_rows.h"
#include "base/base64.h"
#include "base/endpoint.h"
#include "base/timestamps.h"
#include "base/utf8.h"
#include "net/websocket_client.h"
#include "records/domain.h"
#include "records/json/document.h"
#include "records/room.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "runtime/unbounded_queue.h"
#include "sources/obs_status.h"
#include "sources/recording_file.h"
#include "sources/vmix_client.h"
#include "sources/vmix_inputs.h"

namespace tvm::agent {

namespace {

namespace asio = boost::asio;
namespace json = records::json;
using Clock = SessionClock;
using namespace std::chrono_literals;

constexpr std::uint16_t kCentralPort = 8765;
constexpr std::size_t kConnectErrorChars = 100;
constexpr std::size_t kUnansweredPingsLimit = 3;
constexpr std::chrono::milliseconds kVmixTcpLimit{1'500};
constexpr std::chrono::milliseconds kVmixHttpLimit{2'000};
constexpr std::uint64_t kScreenshotPeriodMs = 2'000;
constexpr std::uint32_t kPreviewRefreshMs = 2'000;
// Frames read ahead of the loop. Past them the reader waits, so a central
// that floods the link is held back by TCP instead of filling the memory.
constexpr std::size_t kFramesAhead = 4;
// The closing handshake after a configuration change: the supervisor wants
// to reconnect at once, not wait out a central that does not answer.
constexpr std::chrono::milliseconds kCloseWait{1'000};

constexpr std::string_view kPendingDefault = "Aguardando aprovação na central";
constexpr std::string_view kCentralClosed = "a central encerrou a conexão";
constexpr std::string_view kNoSoftware = "nenhum vMix ou OBS em execução nesta máquina";

// A frame the reader task took off the link; its place in the read-ahead
// goes back when the loop drops it.
struct Frame {
  net::WsEvent event;
  runtime::SemaphorePermit place;
};

bool ends_link(const net::WsEvent& event) {
  return !std::holds_alternative<net::WsMessage>(event) && !std::holds_alternative<net::WsControl>(event);
}

// The central ended the link: its close frame, or the end of the stream.
bool ended_by_central(const net::WsEvent& event) {
  if (std::holds_alternative<net::WsClosed>(event)) return true;
  const auto* error = std::get_if<net::WsError>(&event);
  return error != nullptr && error->kind == net::WsErrorKind::kEnded;
}

// Reads the link for the loop. The loop never races a read against its
// timers: a read that loses such a race may already hold its frame, which
// would be lost. It waits for a notice instead, which loses nothing.
asio::awaitable<void> read_frames(net::WsLink link, std::shared_ptr<runtime::Semaphore> places,
                                  runtime::UnboundedQueue<Frame>::Sender out,
                                  std::shared_ptr<runtime::ChangeNotice> arrived) {
  for (;;) {
    std::optional<runtime::SemaphorePermit> place = co_await places->acquire();
    if (!place) co_return;
    net::WsEvent event = co_await link.read();
    const bool last = ends_link(event);
    out.send(Frame{std::move(event), std::move(*place)});
    arrived->notify();
    if (last) co_return;
  }
}

SessionOutcome failed(std::string text) {
  return SessionOutcome{SessionOutcome::Kind::kError, std::move(text)};
}

std::string central_url(std::string_view central) {
  const base::Endpoint endpoint = base::parse_endpoint(central);
  return fmt::format("{}://{}:{}/api/agent/ws", endpoint.secure.value_or(false) ? "wss" : "ws",
                     base::url_host(endpoint.host), endpoint.port.value_or(kCentralPort));
}

std::string member_text(const json::Document& message, std::string_view key) {
  const json::Document* value = json::find_member(message, key);
  if (value == nullptr || !value->is_string()) return {};
  return clean_central_text(value->get_ref<const std::string&>());
}

class CentralSession {
 public:
  CentralSession(std::shared_ptr<AgentState> state, records::AgentConfig config,
                 runtime::Watch<std::uint64_t>::Receiver& changes, SessionTimings timings)
      : state_(std::move(state)),
        config_(std::move(config)),
        changes_(changes),
        timings_(std::move(timings)),
        period_ms_(clamp_status_period(config_.pollMs)) {
    obs_hooks_.clock = timings_.clock;
  }
  CentralSession(const CentralSession&) = delete;
  CentralSession& operator=(const CentralSession&) = delete;
  // The reader may wait for a place in the read-ahead that nobody will
  // free any more: it is stopped, not left behind.
  // NOLINTNEXTLINE(bugprone-exception-escape): only a broken mutex or no memory throws
  ~CentralSession() { reader_.cancel(); }

  asio::awaitable<SessionOutcome> run() {
    std::optional<std::string> failure = co_await open();
    if (failure) co_return failed(std::move(*failure));
    failure = co_await send_hello();
    if (failure) co_return failed(std::move(*failure));
    set_agent_link_status(*state_, AgentLinkState::Pending, "Conectado — aguardando a central");

    const Clock::time_point start = now();
    next_ping_ = start;
    next_status_ = start;
    // The first screenshot is due at once (a monotonic clock shortly after
    // boot may not reach a minute back).
    obs_.lastShotAt = start - std::min<Clock::duration>(start.time_since_epoch(), 60s);

    auto [sender, receiver] = runtime::make_unbounded_queue<Frame>();
    frames_.emplace(std::move(receiver));
    frame_wake_.emplace(arrived_->subscribe());
    runtime::Runtime* runtime = co_await runtime::this_runtime();
    reader_ =
        runtime::spawn(*runtime, read_frames(ws_.link(), std::make_shared<runtime::Semaphore>(kFramesAhead),
                                             std::move(sender), arrived_));
    co_return co_await serve();
  }

 private:
  Clock::time_point now() const { return timings_.clock ? timings_.clock() : Clock::now(); }

  asio::awaitable<std::optional<std::string>> open() {
    net::WsClientOptions options;
    options.connect_timeout = timings_.connect_limit;
    options.close_timeout = kCloseWait;
    auto opening = net::ws_connect(central_url(config_.central), std::move(options));
    auto opened = co_await std::move(opening);
    if (!opened.ok()) {
      if (opened.error().kind == net::WsErrorKind::kTimeout) co_return std::string("tempo esgotado");
      co_return std::string(base::first_utf8_characters(opened.error().text, kConnectErrorChars));
    }
    ws_ = std::move(*opened);
    co_return std::nullopt;
  }

  // The hello carries the pairing key: it is sent, never logged.
  asio::awaitable<std::optional<std::string>> send_hello() {
    const records::AgentStatus machine = co_await machine_status();
    json::Document hello = json::Document::object();
    hello["agentId"] = config_.agentId;
    hello["hostname"] = machine.hostname;
    hello["key"] = config_.key;
    hello["room"] = config_.roomName;
    hello["software"] = std::string(records::word_of(resolve_software(config_.software, machine)));
    hello["t"] = "hello";
    hello["version"] = std::string(kAgentVersion);
    co_return co_await send(json::write_document(hello));
  }

  // Each pass serves one event: a configuration change, a frame, a due
  // tick, in that order; with nothing to serve it waits for the first.
  asio::awaitable<SessionOutcome> serve() {
    runtime::Watch<std::uint64_t>::Receiver change_wake = changes_;
    for (;;) {
      if (changes_.has_changed()) co_return co_await on_change();
      if (std::optional<Frame> frame = frames_->try_recv()) {
        std::optional<SessionOutcome> end = on_frame(frame->event);
        if (end) co_return std::move(*end);
        continue;
      }
      const Clock::time_point due = approved_ ? std::min(next_ping_, next_status_) : next_ping_;
      const Clock::time_point at = now();
      if (due <= at) {
        // A ping due with a status goes first: it keeps the link alive.
        std::optional<SessionOutcome> end;
        if (next_ping_ <= due) {
          end = co_await ping_tick();
        } else {
          end = co_await status_tick();
        }
        if (end) co_return std::move(*end);
        continue;
      }
      if (timings_.caught_up) timings_.caught_up(at, texts_);
      using namespace asio::experimental::awaitable_operators;
      auto frames = frame_wake_->changed();
      auto change = change_wake.changed();
      auto pause = runtime::sleep_for(due - at);
      auto woken = co_await (std::move(frames) || std::move(change) || std::move(pause));
      // The channel closed: the session's own receiver tells whether a
      // change came before.
      if (woken.index() == 1 && !std::get<1>(woken)) co_return co_await on_change();
    }
  }

  asio::awaitable<SessionOutcome> on_change() {
    const bool changed = co_await changes_.changed();
    if (!changed) co_return SessionOutcome{SessionOutcome::Kind::kEnd, {}};
    (void)co_await ws_.close(1000);
    co_return SessionOutcome{SessionOutcome::Kind::kRestart, {}};
  }

  std::optional<SessionOutcome> on_frame(const net::WsEvent& event) {
    if (const auto* message = std::get_if<net::WsMessage>(&event)) {
      if (message->binary) return std::nullopt;
      ++texts_;
      return on_text(message->data);
    }
    if (std::holds_alternative<net::WsControl>(event)) return std::nullopt;
    if (const auto* error = std::get_if<net::WsError>(&event);
        error && error->kind != net::WsErrorKind::kEnded) {
      return failed(fmt::format("conexão perdida: {}", error->text));
    }
    return failed(std::string(kCentralClosed));
  }

  std::optional<SessionOutcome> on_text(const std::string& text) {
    auto parsed = json::parse_document(text);
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    const json::Document& message = *parsed;
    const json::Document* type = json::find_member(message, "t");
    if (type == nullptr || !type->is_string()) return std::nullopt;
    const std::string& word = type->get_ref<const std::string&>();
    if (word == "pong") {
      pings_.answer(unsigned_member(message, "id").value_or(0), now());
    } else if (word == "pending") {
      approved_ = false;
      const json::Document* said = json::find_member(message, "message");
      const std::string text_shown = said != nullptr && said->is_string()
                                         ? clean_central_text(said->get_ref<const std::string&>())
                                         : std::string(kPendingDefault);
      set_agent_link_status(*state_, AgentLinkState::Pending, text_shown);
    } else if (word == "welcome" || word == "config") {
      on_room(message);
    } else if (word == "rejected") {
      set_agent_link_status(*state_, AgentLinkState::Rejected, "A central recusou este agente");
      return failed("recusado pela central");
    }
    return std::nullopt;
  }

  void on_room(const json::Document& message) {
    const bool was_approved = approved_;
    approved_ = true;
    srt_inputs_.clear();
    if (const json::Document* inputs = json::find_member(message, "srtInputs");
        inputs && inputs->is_array()) {
      for (const json::Document& input : *inputs) {
        if (input.is_string()) srt_inputs_.push_back(clean_central_text(input.get_ref<const std::string&>()));
      }
    }
    const std::optional<std::uint64_t> asked = unsigned_member(message, "pollMs");
    const std::uint64_t period = asked ? clamp_status_period(*asked) : period_ms_;
    // A new period gets a new timer with its first tick at once. So does an
    // admission: the ticks missed while waiting for it are dropped, or an
    // agent pending for an hour would send thousands of samples back to
    // back and starve its own pings.
    if (period != period_ms_ || !was_approved) {
      period_ms_ = period;
      next_status_ = now();
    }
    std::string room_name = member_text(message, "roomName");
    std::string event_name = member_text(message, "event");
    const std::optional<std::uint64_t> room_id = unsigned_member(message, "roomId");
    std::string shown = fmt::format("Enviando dados de \"{}\" para a central", room_name);
    state_->update_link([&](AgentLinkStatus& link) {
      link.state = AgentLinkState::Online;
      link.roomName = std::move(room_name);
      link.roomId =
          room_id ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*room_id)) : std::nullopt;
      link.centralName = std::move(event_name);
      link.message = std::move(shown);
    });
  }

  asio::awaitable<std::optional<SessionOutcome>> ping_tick() {
    next_ping_ += timings_.ping_period;
    const std::uint64_t id = pings_.add(now());
    json::Document ping = json::Document::object();
    ping["id"] = id;
    ping["t"] = "ping";
    std::optional<std::string> failure = co_await send(json::write_document(ping));
    if (failure) co_return co_await send_failed(std::move(*failure));
    if (pings_.unanswered_older_than(now(), timings_.pong_wait) >= kUnansweredPingsLimit) {
      co_return failed("a central parou de responder");
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<SessionOutcome>> status_tick() {
    next_status_ += std::chrono::milliseconds(period_ms_);
    records::AgentStatus machine = co_await machine_status();
    records::Sample sample = co_await read_software(resolve_software(config_.software, machine));
    if (sample.rec == records::OutputState::On) {
      if (std::optional<std::string> path = sources::recording_file_to_check(sample, machine.files)) {
        sample.agentFile = co_await file_info(std::move(*path));
      }
    }
    if (config_.srtCapture && state_->services.start_srt_capture) {
      // On the blocking pool: a new port list starts threads and joins the
      // old capture's.
      auto read_capture = [state = state_, ports = config_.srtPorts] {
        return state->read_srt_capture(ports);
      };
      SrtCaptureReading capture = co_await runtime::run_blocking(std::move(read_capture));
      machine.srtCapture = std::move(capture.text);
      for (const CapturedSrtSession& session : capture.sessions) sample.srtDetail.push_back(srt_row(session));
    }
    std::optional<std::string> capture_text = machine.srtCapture;
    sample.agent = std::move(machine);
    sample.agentChecked = true;
    sample.link = link_figures(pings_.records(), now(), timings_.pong_wait);
    std::optional<std::vector<std::uint8_t>> shot = std::move(sample.previewImage);
    sample.previewImage.reset();

    std::string stamp = base::local_timestamp_now();
    state_->update_link([&](AgentLinkStatus& link) {
      link.software = sample.software;
      link.swOk = sample.ok;
      link.swError = sample.error;
      link.rec = sample.rec;
      link.link = sample.link;
      link.srt = sample.srtDetail;
      link.srtStatus = std::move(capture_text);
      ++link.sent;
      link.lastSend = std::move(stamp);
    });

    json::Document status = json::Document::object();
    status["sample"] = records::write_sample(sample);
    status["t"] = "status";
    std::optional<std::string> failure = co_await send(json::write_document(status));
    if (failure) co_return co_await send_failed(std::move(*failure));
    if (shot) {
      json::Document preview = json::Document::object();
      preview["jpeg"] =
          base::base64_encode(std::string_view(reinterpret_cast<const char*>(shot->data()), shot->size()));
      preview["t"] = "preview";
      failure = co_await send(json::write_document(preview));
      if (failure) co_return co_await send_failed(std::move(*failure));
    }
    co_return std::nullopt;
  }

  asio::awaitable<records::Sample> read_software(records::SourceKind software) {
    switch (software) {
      case records::SourceKind::Vmix:
        co_return co_await read_vmix();
      case records::SourceKind::Obs:
        co_return co_await read_obs();
      case records::SourceKind::None:
        break;
    }
    records::Sample none;
    none.ok = false;
    none.error = std::string(kNoSoftware);
    co_return none;
  }

  asio::awaitable<records::Sample> read_obs() {
    records::Room room = records::room_defaults();
    room.kind = records::SourceKind::Obs;
    room.host = "127.0.0.1";
    room.port = config_.obsPort;
    room.password = config_.obsPassword;
    room.srtInputs = srt_inputs_;
    room.preview.kind = config_.preview ? "auto" : "none";
    room.preview.refreshMs = kPreviewRefreshMs;
    auto reading = sources::read_obs_status(std::move(room), obs_, kScreenshotPeriodMs, obs_hooks_);
    co_return co_await std::move(reading);
  }

  // TCP first (no credentials, cheaper), then the Web Controller.
  asio::awaitable<records::Sample> read_vmix() {
    const std::string host = "127.0.0.1";
    sources::VmixReadTargets targets;
    targets.client = state_->httpClient.get();
    targets.http_host = host;
    targets.http_port = config_.vmixHttpPort;
    targets.user = config_.vmixUser;
    targets.password = config_.vmixPass;
    targets.http_timeout = kVmixHttpLimit;
    targets.tcp_host = host;
    targets.tcp_port = config_.vmixTcpPort;
    targets.tcp_deadline = kVmixTcpLimit;
    auto fetching = sources::fetch_vmix_state(sources::VmixApi::kTcp, std::move(targets));
    auto fetched = co_await std::move(fetching);
    sources::VmixResult read = fetched.ok() ? sources::VmixResult(std::move(*fetched))
                                            : sources::VmixResult(sources::vmix_unreachable_error(
                                                  config_, fetched.error().tcp, fetched.error().http));
    co_return sources::check_vmix_inputs(std::move(read), srt_inputs_);
  }

  asio::awaitable<records::AgentStatus> machine_status() {
    if (!state_->services.status) co_return records::AgentStatus{};
    auto collecting = state_->services.status();
    co_return co_await std::move(collecting);
  }

  // A stat of a local file, off the I/O workers all the same: the folder
  // may sit on a network drive.
  asio::awaitable<std::optional<records::AgentFile>> file_info(std::string path) {
    if (!state_->services.file_info) co_return std::nullopt;
    auto look = [info = state_->services.file_info, path = std::move(path)] { return info(path); };
    co_return co_await runtime::run_blocking(std::move(look));
  }

  // A send fails once the link has ended. When the central ended it (a
  // sample takes seconds, so its close often comes during one), the end the
  // reader took, or is about to take, says so better than the refused send.
  asio::awaitable<SessionOutcome> send_failed(std::string error) {
    using namespace asio::experimental::awaitable_operators;
    const auto until = std::chrono::steady_clock::now() + kCloseWait;
    for (;;) {
      while (std::optional<Frame> frame = frames_->try_recv()) {
        if (!ends_link(frame->event)) continue;
        if (ended_by_central(frame->event)) co_return failed(std::string(kCentralClosed));
        co_return failed(std::move(error));
      }
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= Clock::duration::zero()) co_return failed(std::move(error));
      auto frames = frame_wake_->changed();
      auto pause = runtime::sleep_for(left);
      (void)co_await (std::move(frames) || std::move(pause));
    }
  }

  // The layer's own description of a failed send, or nothing.
  asio::awaitable<std::optional<std::string>> send(std::string text) {
    auto sending = ws_.send_text(std::move(text));
    const Result<void> sent = co_await std::move(sending);
    if (sent.ok()) co_return std::nullopt;
    co_return sent.error();
  }

  std::shared_ptr<AgentState> state_;
  records::AgentConfig config_;
  runtime::Watch<std::uint64_t>::Receiver& changes_;
  SessionTimings timings_;
  sources::ObsReaderHooks obs_hooks_;

  net::WsConnection ws_;
  std::optional<runtime::UnboundedQueue<Frame>::Receiver> frames_;
  // Told by the reader after each frame; kept here too, so it never closes
  // under a waiting loop.
  std::shared_ptr<runtime::ChangeNotice> arrived_ = std::make_shared<runtime::ChangeNotice>();
  std::optional<runtime::ChangeNotice::Receiver> frame_wake_;
  runtime::TaskHandle<void> reader_;

  bool approved_ = false;
  std::uint64_t texts_ = 0;
  std::vector<std::string> srt_inputs_;
  std::uint64_t period_ms_;
  Clock::time_point next_status_{};
  Clock::time_point next_ping_{};
  PingLog pings_;
  sources::ObsLinkState obs_;
};

}  // namespace

asio::awaitable<SessionOutcome> run_central_session(std::shared_ptr<AgentState> state,
                                                    records::AgentConfig config,
                                                    runtime::Watch<std::uint64_t>::Receiver& changes) {
  return run_central_session(std::move(state), std::move(config), changes, SessionTimings());
}

asio::awaitable<SessionOutcome> run_central_session(std::shared_ptr<AgentState> state,
                                                    records::AgentConfig config,
                                                    runtime::Watch<std::uint64_t>::Receiver& changes,
                                                    SessionTimings timings) {
  CentralSession session(std::move(state), std::move(config), changes, std::move(timings));
  co_return co_await session.run();
}

}  // namespace tvm::agent
