/*
 * Keeps one poller per configured room matched to the configuration held in the central state.
 * Each pass copies the mode and room list under the config reader, then works one lock at a time:
 * a mode change stops every poller, pollers of rooms no longer listed are stopped, and rooms whose
 * PollerKey differs from the running one get a fresh poller. The pollers_ map, keyed by room id,
 * and last_mode_ carry state from pass to pass. reconcile_rooms repeats passes on the blocking
 * pool, one per change announcement, until the change notice closes.
 */
#include "engine/reconciler.h"

#include <set>
#include <stdexcept>
#include <utility>

#include "engine/agent_admission.h"
#include "engine/room_poller.h"
#include "hub/central_state.h"
#include "hub/incidents.h"
#include "hub/room_reset.h"
#include "hub/room_stats.h"
#include "records/config.h"
#include "records/domain.h"
#include "runtime/task.h"

namespace tvm::engine {

// Every field that restarts a poller is copied here. A member added to PollerKey but not set here
// stays at its default on both sides of the comparison, so changing it would never restart a
// poller.
PollerKey poller_key(std::string_view mode, const records::Room& room) {
  return PollerKey{.mode = std::string(mode),
                   .kind = room.kind,
                   .host = room.host,
                   .port = room.port,
                   .https = room.https,
                   .username = room.username,
                   .password = room.password,
                   .agentPort = room.agentPort,
                   .agentToken = room.agentToken,
                   .preview = room.preview,
                   .srtInputs = room.srtInputs,
                   .destinations = room.destinations,
                   .enabled = room.enabled,
                   .via = room.via,
                   .agentId = room.agentId};
}

PollerSpawner runtime_poller_spawner(runtime::Runtime& runtime, PollContext context) {
  // The runtime is captured by reference, so the spawner must not be called after the runtime is
  // gone. The context is copied into each spawned loop, and the returned stop holds a copy of the
  // task handle and only requests cancellation.
  return [&runtime, context = std::move(context)](records::Room room, bool demo) -> PollerStop {
    runtime::TaskHandle<void> task = runtime::spawn(runtime, poll_room_loop(std::move(room), context, demo));
    return [task] { task.cancel(); };
  };
}

// changes_ and last_mode_ read through state_ in this list, which works only because state_ is
// declared before them; reordering the members would break that.
RoomReconciler::RoomReconciler(std::shared_ptr<hub::CentralState> state, PollerSpawner spawner)
    : state_(std::move(state)),
      spawner_(std::move(spawner)),
      changes_(state_->config.subscribe_changes()),
      last_mode_(state_->config.read(
          [](const records::Config& config) { return std::string(config.mode.word()); })) {}

void RoomReconciler::pass() {
  // The rooms are copied, so the config reader is released before any poller is stopped or
  // started.
  auto [mode, rooms] = state_->config.read([](const records::Config& config) {
    return std::make_pair(std::string(config.mode.word()), config.rooms);
  });
  // This runs before the room steps. After a switch pollers_ is empty, so every listed room is
  // started again under the new mode.
  if (mode != last_mode_) switch_mode(mode);
  drop_removed_rooms(rooms);
  start_or_restart(mode, rooms);
  state_->feed.mark_dirty();
  send_config_to_agents();
}

void RoomReconciler::switch_mode(const std::string& mode) {
  for (auto& [id, poller] : pollers_) {
    if (poller.stop) poller.stop();
  }
  pollers_.clear();
  hub::close_open_incidents(*state_, hub::kReasonModeChanged);
  // The counters in place belong to the mode that ends (the table carries its
  // mode): they are saved under it and the new mode's stored ones take over.
  hub::switch_room_stats_mode(*state_, mode);
  state_->rooms.with_demo_rooms([](hub::DemoRoomMap& demo_rooms) { demo_rooms.clear(); });
  last_mode_ = mode;
}

// Example: rooms listed {1, 3} with pollers {1, 2, 3}: only 2 is stopped, its live state is reset
// with the removed reason, and its runtime entry is erased.
void RoomReconciler::drop_removed_rooms(const std::vector<records::Room>& rooms) {
  std::set<std::uint32_t> configured;
  for (const auto& room : rooms) configured.insert(room.id);
  for (auto it = pollers_.begin(); it != pollers_.end();) {
    if (configured.contains(it->first)) {
      ++it;
      continue;
    }
    const std::uint32_t id = it->first;
    // The stop is moved out and the entry erased before it runs, so the map no longer lists the
    // poller while it is stopping.
    const PollerStop stop = std::move(it->second.stop);
    it = pollers_.erase(it);
    if (stop) stop();
    hub::reset_room_state(*state_, id, hub::kReasonRoomRemoved);
    state_->rooms.with_runtimes([&](records::RoomRuntimeMap& runtimes) { runtimes.erase(id); });
  }
}

void RoomReconciler::start_or_restart(const std::string& mode, const std::vector<records::Room>& rooms) {
  const bool demo = records::parse_word<records::Mode>(mode) == records::Mode::Demo;
  std::set<std::uint32_t> seen;
  for (const auto& room : rooms) {
    // A repeated id is the same room to every reader (each takes the first);
    // a second poller would replace the first on every pass.
    if (!seen.insert(room.id).second) continue;
    PollerKey key = poller_key(mode, room);
    const auto it = pollers_.find(room.id);
    // An unchanged key keeps the running poller, which reads the other settings live.
    if (it != pollers_.end() && it->second.key == key) continue;
    if (it != pollers_.end()) {
      const PollerStop stop = std::move(it->second.stop);
      pollers_.erase(it);
      if (stop) stop();
      // A running poller with a different key is replaced and its room reset as changed; a room
      // with no poller yet is reset as newly monitored.
      hub::reset_room_state(*state_, room.id, hub::kReasonRoomChanged);
    } else {
      hub::reset_room_state(*state_, room.id, hub::kReasonMonitoringStarted);
    }
    PollerStop stop = spawner_(room, demo);
    // Any old entry was erased above, so this always inserts.
    pollers_.insert_or_assign(room.id, Poller{std::move(key), std::move(stop)});
  }
}

void RoomReconciler::send_config_to_agents() {
  // Recipients are gathered under the agents lock; the messages are built and sent only after that
  // lock is released.
  struct Recipient {
    std::uint32_t roomId = 0;
    std::shared_ptr<hub::AgentOutbox> outbox;
  };
  const std::vector<Recipient> recipients =
      state_->agents.with([](const std::map<std::string, hub::AgentInfo>& agents) {
        std::vector<Recipient> out;
        for (const auto& [id, agent] : agents) {
          if (agent.approved && agent.connected && agent.roomId && agent.outbox)
            out.push_back(Recipient{*agent.roomId, agent.outbox});
        }
        return out;
      });
  for (const auto& recipient : recipients) {
    std::optional<std::string> message =
        build_agent_assignment(*state_, recipient.roomId, AssignmentKind::Config);
    // A closed queue (the session ended) drops the message.
    if (message) (void)recipient.outbox->send(std::move(*message));
  }
}

boost::asio::awaitable<bool> RoomReconciler::wait_for_change() {
  // Returns false once changes can no longer be announced, which ends reconcile_rooms.
  const bool changed = co_await changes_.changed();
  co_return changed;
}

std::vector<std::uint32_t> RoomReconciler::polled_rooms() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(pollers_.size());
  for (const auto& entry : pollers_) ids.push_back(entry.first);
  return ids;
}

boost::asio::awaitable<void> reconcile_rooms(std::shared_ptr<hub::CentralState> state,
                                             PollerSpawner spawner) {
  // Shared with the pass in flight: a pass closes incidents and saves
  // statistics, so it runs on the blocking pool (a SQLite busy wait must not
  // hold an I/O worker), and it finishes even when this task is cancelled.
  auto reconciler = std::make_shared<RoomReconciler>(std::move(state), std::move(spawner));
  for (;;) {
    auto pass = [reconciler] { reconciler->pass(); };
    co_await runtime::run_blocking(std::move(pass));
    const bool more = co_await reconciler->wait_for_change();
    // The task ends here, but the pollers it spawned are not stopped.
    if (!more) co_return;
  }
}

boost::asio::awaitable<void> reconcile_rooms(PollContext context) {
  runtime::Runtime* runtime = co_await runtime::this_runtime();
  // Pollers outlive this task on its run time; anywhere else is a wiring fault.
  if (runtime == nullptr) throw std::logic_error("reconciler started outside the run time");
  std::shared_ptr<hub::CentralState> state = context.state;
  // The state pointer is copied out before the context is moved into the spawner.
  PollerSpawner spawner = runtime_poller_spawner(*runtime, std::move(context));
  co_await reconcile_rooms(std::move(state), std::move(spawner));
}

}  // namespace tvm::engine
