#pragma once
// The last stage of a room's evaluation: condition keys remembered from one
// evaluation to the next, confirmed once they last their time, incidents
// opened and closed in the history database, the room's published conditions
// and severity, its time statistics, and the alert notices.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/alerts.h"
#include "engine/clock.h"
#include "engine/condition_checks.h"
#include "records/domain.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::engine {

// Tracks the room's checks and publishes the result. Called with no lock
// held: takes roomRuntimes, conditionTracks, then db and roomStats one at a
// time, releases them, marks the state dirty, and only then reads the alert
// settings and queues one notice per opened or recovered incident (none when
// no channel is set).
void track_conditions(hub::CentralState& state, std::uint32_t roomId, const RoomChecks& checks,
                      const EvalClock& clock, AlertSink& alerts);

// A room that failed the configuration test: `conn` and severity off, no
// conditions, its open incidents closed, its condition trackers dropped (its
// counters stay). No notice, no statistics. Called with no lock held.
void close_down_room(hub::CentralState& state, std::uint32_t roomId, records::Conn conn,
                     const EvalClock& clock);

// The local time of day of a wall-clock reading, "%H:%M:%S".
std::string time_of_day(base::LocalMillis local);

}  // namespace tvm::engine
