/*
 * Evaluates one reading of a room against its configured part. Now is frozen once, and the runtime
 * and condition tracker are updated under the shared lock. A room that fails the configuration
 * test is then closed down; any other room has its conditions tracked, which publishes and alerts.
 */
#include "engine/evaluate.h"

#include <optional>
#include <utility>

#include "engine/condition_checks.h"
#include "engine/condition_tracking.h"
#include "engine/runtime_update.h"
#include "hub/central_state.h"

namespace tvm::engine {

void evaluate_room(hub::CentralState& state, std::uint32_t room_id, records::Sample sample,
                   const EvalClock& clock, AlertSink& alerts) {
  const std::optional<EvalConfig> config =
      state.config.read([&](const records::Config& c) { return eval_config_for(c, room_id); });
  // The room is no longer configured: the reading is dropped and no runtime is created.
  if (!config) return;

  // Every later stage reads this same now, whatever clock it is handed.
  const EvalClock frozen = frozen_eval_clock(clock);
  const EvalNow now{frozen.monotonic(), frozen.timestamp()};

  std::optional<records::Conn> refused;
  RoomChecks checks;
  state.rooms.with_runtimes_and_tracks(
      [&](records::RoomRuntimeMap& runtimes, hub::ConditionTrackMap& trackers) {
        auto found = runtimes.find(room_id);
        if (found == runtimes.end()) {
          // The first reading of a room creates its runtime; the tracker is created the same way
          // by the map's operator[].
          found = runtimes.emplace(room_id, records::new_room_runtime(room_id)).first;
        }
        records::RoomRuntime& rt = found->second;
        records::RoomTracker& tracker = trackers[room_id];
        rt.demo = config->demo;
        rt.via = config->room.via.word();
        refused = configuration_refusal(config->room, config->demo);
        // A refused room's reading is not read into the runtime, and `checks` stays default.
        if (refused) return;
        read_sample_into_room(state.rooms, rt, tracker, *config, sample, now);
        checks = build_condition_checks(rt, config->room, config->event, frozen);
        rt.inWindow = checks.inWindow;
      });

  if (refused) {
    // Runs after with_runtimes_and_tracks has returned, like the tracking below.
    close_down_room(state, room_id, *refused, frozen);
    return;
  }
  track_conditions(state, room_id, checks, frozen, alerts);
}

Evaluator::Evaluation room_evaluation(hub::CentralState& state, AlertSink& alerts) {
  // Captures by reference, hence the lifetime rule; each call takes a fresh system clock, which
  // evaluate_room freezes.
  return [&state, &alerts](std::uint32_t room_id, records::Sample sample) {
    evaluate_room(state, room_id, std::move(sample), system_eval_clock(), alerts);
  };
}

}  // namespace tvm::engine
