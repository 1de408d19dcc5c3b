#pragma once
// The first stage of a room's evaluation: the fresh reading goes into the
// room's live status (RoomRuntime) and into the counters of its tracker from
// which rates are worked out. A good reading replaces what the source
// reported; a failed one clears what can no longer be trusted (state words,
// levels, rates) and keeps the rest (software, disk, history, recording file)
// for the operator to see.

#include <cstdint>
#include <optional>
#include <string>

#include "records/config.h"
#include "records/live.h"
#include "records/room.h"
#include "records/room_runtime.h"

namespace tvm::hub {
class LiveRooms;
}  // namespace tvm::hub

namespace tvm::engine {

// What one evaluation reads of the configuration, copied once at its start
// so the configuration's lock is never held while the room locks are.
struct EvalConfig {
  records::Room room;
  records::EventCfg event;
  std::string mode;   // as configured; stored with the incidents
  bool demo = false;  // mode is "demo"
  std::uint64_t pollMs = 1500;
};

// The room's part of the configuration; nothing when no room has that id.
std::optional<EvalConfig> eval_config_for(const records::Config& config, std::uint32_t room_id);

// The evaluation's now: the instant every duration counts to and the stored
// timestamp every time it writes.
struct EvalNow {
  records::MonotonicInstant instant;
  std::string text;
};

// Reads `sample` into the room's runtime and tracker. `rooms` gives the
// destination page checks (copied) and takes the preview image (moved out of
// the sample); each of those two locks is taken and released on its own, so
// this runs with the runtimes and the trackers held.
void read_sample_into_room(hub::LiveRooms& rooms, records::RoomRuntime& rt, records::RoomTracker& tracker,
                           const EvalConfig& config, records::Sample& sample, const EvalNow& now);

}  // namespace tvm::engine
