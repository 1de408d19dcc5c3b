#pragma once
// A real central and real agents in one process, on 127.0.0.1, for the tests
// of the agent link end to end: the central's state on a folder of its own,
// its evaluation thread, reconciler, room pollers, ticker and web server (as
// the central's start-up wires them, minus the discovery responder and the
// alerts); agents started by run_agent with a stand-in machine and their
// central's address in agent.json; and the waits the tests poll with a
// deadline instead of sleeping.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent_config.h"
#include "agent/agent_name.h"
#include "agent/agent_state.h"
#include "agent/run_agent.h"
#include "engine/alerts.h"
#include "engine/evaluate.h"
#include "engine/evaluator.h"
#include "engine/poll_context.h"
#include "engine/reconciler.h"
#include "engine/ticker.h"
#include "hub/central_startup.h"
#include "hub/central_state.h"
#include "net/http_server.h"
#include "net/raw_http_client.h"
#include "platform/secret_store.h"
#include "records/agent.h"
#include "records/json/document.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "server/routes.h"
#include "server/web_test_util.h"

namespace tvm::agent::testing {

using namespace std::chrono_literals;
using Json = records::json::Document;

// Generous: a sanitized build on a busy machine is slow; only a fault ever
// reaches it.
inline constexpr std::chrono::milliseconds kLinkLimit = 30s;

// Asks `done` every 25 ms until it holds (true) or `limit` passes (false).
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = kLinkLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(25ms);
  }
}

// One request on a fresh connection to 127.0.0.1:port; nothing when the
// connection failed.
inline std::optional<net::testing::RawResponse> http_exchange(std::uint16_t port, std::string_view method,
                                                              std::string_view target,
                                                              std::string_view body = {}) {
  net::testing::RawClient client(port);
  if (!client.connected()) return std::nullopt;
  const std::string headers = body.empty() ? std::string() : "Content-Type: application/json\r\n";
  if (!client.send(server::testing::request_text(method, target, headers, body))) return std::nullopt;
  return client.read_response(method == "HEAD");
}

// The body as a JSON document; null when it is not one.
inline Json json_body(const std::optional<net::testing::RawResponse>& response) {
  if (!response) return Json();
  auto doc = records::json::parse_document(response->body);
  return doc.ok() ? std::move(*doc) : Json();
}

// The entry of `rooms` (a snapshot's list) whose configuration has this id;
// null when there is none.
inline Json snapshot_room(const Json& snapshot, std::uint32_t id) {
  if (!snapshot.is_object() || !snapshot.contains("rooms")) return Json();
  for (const Json& room : snapshot["rooms"]) {
    const Json& cfg = room.value("cfg", Json());
    if (cfg.is_object() && cfg.value("id", 0U) == id) return room;
  }
  return Json();
}

// The snapshot's agent with this identity; null when it is not listed.
inline Json snapshot_agent(const Json& snapshot, const std::string& agent_id) {
  if (!snapshot.is_object() || !snapshot.contains("agents")) return Json();
  for (const Json& agent : snapshot["agents"]) {
    if (agent.value("agentId", std::string()) == agent_id) return agent;
  }
  return Json();
}

// Whether the room's live status lists a condition with this text.
inline bool has_condition(const Json& room, std::string_view text) {
  if (!room.is_object()) return false;
  const Json& rt = room.value("rt", Json());
  if (!rt.is_object() || !rt.contains("conditions")) return false;
  for (const Json& condition : rt["conditions"]) {
    if (condition.value("text", std::string()) == text) return true;
  }
  return false;
}

class DroppedAlerts : public engine::AlertSink {
 public:
  void queue(engine::QueuedAlert /*alert*/) override {}
};

// The samples the central's agent link handed to the evaluation, per room:
// the tests' hook on "an agent's sample reached the central".
class SampleLog {
 public:
  void note(std::uint32_t room_id, const records::Sample& sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[room_id];
    last_[room_id] = sample;
  }
  std::size_t count(std::uint32_t room_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = counts_.find(room_id);
    return it == counts_.end() ? 0 : it->second;
  }
  std::size_t total() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t sum = 0;
    for (const auto& [room, n] : counts_) sum += n;
    return sum;
  }
  std::optional<records::Sample> last(std::uint32_t room_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = last_.find(room_id);
    if (it == last_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::size_t> counts_;
  std::map<std::uint32_t, records::Sample> last_;
};

// The pollers the reconciler started, so a stop ends them before the
// evaluation; once closed it starts none.
class PollerSet {
 public:
  engine::PollerSpawner tracking(engine::PollerSpawner inner) {
    return [this, inner = std::move(inner)](records::Room room, bool demo) -> engine::PollerStop {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return [] {};
      engine::PollerStop stop = inner(std::move(room), demo);
      stops_.push_back(stop);
      return stop;
    };
  }
  void stop_all() {
    std::vector<engine::PollerStop> stops;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      stops.swap(stops_);
    }
    for (auto& stop : stops) stop();
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<engine::PollerStop> stops_;
};

// The central on `data_dir`, started and stopped as often as a test likes
// (a restart keeps the folder, and the port when it is asked for again).
class LiveCentral {
 public:
  LiveCentral(runtime::Runtime& runtime, std::filesystem::path data_dir)
      : runtime_(runtime), data_dir_(std::move(data_dir)) {}
  ~LiveCentral() { stop(); }
  LiveCentral(const LiveCentral&) = delete;
  LiveCentral& operator=(const LiveCentral&) = delete;

  // config.json before the first start: the text as an operator would have
  // saved it (members left out take their defaults).
  void write_config(const std::string& text) const {
    std::filesystem::create_directories(data_dir_);
    std::ofstream(data_dir_ / "config.json") << text;
  }

  // Starts on `port` (0: any free port; a port the previous run still
  // closes is retried until the deadline). False, with the reason as a
  // test failure, when the central cannot start.
  bool start(std::uint16_t port = 0) {
    Result<std::shared_ptr<hub::CentralState>> built = hub::build_central_state(
        data_dir_, runtime_.io_context(), std::make_shared<platform::SecretStore>(data_dir_ / "keys"));
    if (!built.ok()) {
      ADD_FAILURE() << "central: " << built.error();
      return false;
    }
    state_ = std::move(*built);
    samples_ = std::make_shared<Shared>();
    samples_->evaluator =
        std::make_unique<engine::Evaluator>(engine::room_evaluation(*state_, samples_->alerts));
    std::optional<net::Listener> listener;
    const bool bound = eventually([&] {
      auto attempt = net::bind_listener("127.0.0.1", port);
      if (attempt.ok()) listener.emplace(std::move(*attempt));
      return listener.has_value();
    });
    if (!bound) {
      ADD_FAILURE() << "central: port " << port << " stays taken";
      return false;
    }
    port_ = listener->port();
    state_->port.store(port_);

    // The sink outlives this run's tasks: a session still unwinding after
    // the stop posts to a stopped evaluation, which drops the sample.
    const server::SampleSink sink = [shared = samples_](std::uint32_t room_id, records::Sample sample) {
      shared->log.note(room_id, sample);
      shared->evaluator->post(room_id, std::move(sample));
    };
    server::RouterOptions options;
    options.agent_samples = sink;
    server_ =
        runtime::spawn(runtime_, net::serve(std::move(*listener), server::build_router(state_, options)));
    pollers_ = std::make_shared<PollerSet>();
    // The pollers' readings (a room not yet attached is evaluated once) are
    // not the link's: only the agents' samples go into the log.
    const engine::PollContext context{state_,
                                      [shared = samples_](std::uint32_t room_id, records::Sample sample) {
                                        shared->evaluator->post(room_id, std::move(sample));
                                      }};
    reconciler_ = runtime::spawn(
        runtime_, engine::reconcile_rooms(
                      state_, pollers_->tracking(engine::runtime_poller_spawner(runtime_, context))));
    ticker_ = runtime::spawn(runtime_, engine::run_engine_ticker(state_));
    return true;
  }

  // The central's end in its own order: readings, evaluation, the record,
  // then the web server (its agent sessions with it) and the ticker.
  void stop() {
    if (!state_) return;
    reconciler_.cancel();
    pollers_->stop_all();
    samples_->evaluator->stop();
    hub::record_central_shutdown(*state_);
    server_.cancel();
    ticker_.cancel();
    state_.reset();
  }

  bool running() const { return state_ != nullptr; }
  std::uint16_t port() const { return port_; }
  const std::shared_ptr<hub::CentralState>& state() const { return state_; }
  // The agents' samples of the current run.
  const SampleLog& samples() const { return samples_->log; }

  std::optional<net::testing::RawResponse> get(std::string_view target) const {
    return http_exchange(port_, "GET", target);
  }
  std::optional<net::testing::RawResponse> post(std::string_view target, std::string_view body) const {
    return http_exchange(port_, "POST", target, body);
  }
  // GET /api/state; null when it cannot be had.
  Json snapshot() const { return json_body(get("/api/state")); }

  // Polls GET /api/state until `done` holds for it; the last snapshot read
  // is left in `seen` for the failure message.
  bool wait_for_snapshot(const std::function<bool(const Json&)>& done, Json* seen = nullptr,
                         std::chrono::milliseconds limit = kLinkLimit) const {
    Json last;
    const bool held = eventually(
        [&] {
          last = snapshot();
          return done(last);
        },
        limit);
    if (seen != nullptr) *seen = std::move(last);
    return held;
  }

 private:
  struct Shared {
    DroppedAlerts alerts;
    std::unique_ptr<engine::Evaluator> evaluator;  // after `alerts`, which it uses
    SampleLog log;
  };

  runtime::Runtime& runtime_;
  std::filesystem::path data_dir_;
  std::shared_ptr<hub::CentralState> state_;
  std::shared_ptr<Shared> samples_ = std::make_shared<Shared>();
  std::shared_ptr<PollerSet> pollers_;
  runtime::TaskHandle<Result<void>> server_;
  runtime::TaskHandle<void> reconciler_;
  runtime::TaskHandle<void> ticker_;
  std::uint16_t port_ = 0;
};

// The status of a production machine that measures nothing: the host's
// name and which software runs.
inline boost::asio::awaitable<records::AgentStatus> stand_in_status(std::string hostname, bool vmix_running,
                                                                    bool obs_running) {
  records::AgentStatus status;
  status.agent = std::string(kAgentName);
  status.version = "1.1.0";
  status.hostname = std::move(hostname);
  status.vmixRunning = vmix_running;
  status.obsRunning = obs_running;
  co_return status;
}

// That machine's services; every one but the status is inert.
inline AgentServices stand_in_machine(std::string hostname, bool vmix_running, bool obs_running) {
  AgentServices services;
  // Not a coroutine itself: the coroutine's frame holds copies of the
  // arguments, never a reference into this closure.
  services.status = [hostname = std::move(hostname), vmix_running, obs_running] {
    return stand_in_status(hostname, vmix_running, obs_running);
  };
  services.is_media_file = [](std::string_view) { return false; };
  services.file_info = [](const std::string&) { return std::optional<records::AgentFile>(); };
  services.autostart_enabled = [] { return false; };
  services.set_autostart = [](bool) {};
  services.is_admin = [] { return false; };
  return services;
}

// The key that seals the secrets of the agent on `data_dir`: one of its own
// folder, never the user's.
inline std::shared_ptr<platform::SecretStore> agent_secrets(const std::filesystem::path& data_dir) {
  return std::make_shared<platform::SecretStore>(data_dir / "keys");
}

// agent.json in `data_dir`, as the agent's settings page would have saved it.
inline void write_agent_config(const std::filesystem::path& data_dir, const records::AgentConfig& config) {
  std::filesystem::create_directories(data_dir);
  AgentConfigFile file(data_dir / "agent.json", true, agent_secrets(data_dir));
  file.save(config, file.next_generation());
}

// A real agent on `data_dir` (agent.json written there first), its HTTP
// interface on `bind` at a free port. Null, with a test failure, when it
// cannot start.
inline std::shared_ptr<AgentState> start_agent(runtime::Runtime& runtime,
                                               const std::filesystem::path& data_dir,
                                               const records::AgentConfig& config, AgentServices services,
                                               std::string bind = "127.0.0.1") {
  write_agent_config(data_dir, config);
  AgentOptions options;
  options.dataDir = data_dir;
  options.port = 0;
  options.bind = std::move(bind);
  options.services = std::move(services);
  options.secrets = agent_secrets(data_dir);
  Result<std::shared_ptr<AgentState>> started = runtime::block_on(runtime, run_agent(std::move(options)));
  if (!started.ok()) {
    ADD_FAILURE() << "agent: " << started.error();
    return nullptr;
  }
  return std::move(*started);
}

}  // namespace tvm::agent::testing
