#pragma once
// The last stage of a room's evaluation: how long each condition has lasted,
// the incidents it opens and closes, the room's severity and published
// conditions, its time statistics and the alert notices.

#include <cstdint>

#include "engine/clock.h"
#include "engine/condition_checks.h"
#include "records/domain.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::engine {

class AlertSink;

// Tracks the room's checks, publishes its conditions and severity, adds its
// statistics, marks the state dirty and hands the notices to `alerts`. Takes
// the runtimes and the trackers, then the history, in the lock order.
void track_conditions(hub::CentralState& state, std::uint32_t roomId, const RoomChecks& checks,
                      const EvalClock& clock, AlertSink& alerts);

// A room that failed the configuration test: its connection word `conn`,
// severity off, no conditions, every open incident of its tracks closed and
// the tracks dropped; marks the state dirty.
void close_down_room(hub::CentralState& state, std::uint32_t roomId, records::Conn conn,
                     const EvalClock& clock);

}  // namespace tvm::engine
