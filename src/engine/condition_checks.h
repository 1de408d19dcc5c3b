#pragma once
// What the checks stage hands the tracking stage for one room. Provisional:
// only the members the tracking stage reads.

#include <vector>

#include "records/domain.h"
#include "records/room_runtime.h"

namespace tvm::engine {

struct RoomChecks {
  // The room is enabled and configured (or the mode is demo); a room that is
  // not is closed down instead of tracked, with `failedConn` as its conn.
  bool passedConfigTest = true;
  records::Conn failedConn = records::Conn::Disabled;
  // Now lies inside the event's schedule and the room's daily window.
  bool inWindow = true;
  // The event is armed and both windows hold: incidents open and time counts.
  bool armedInWindow = false;
  // In the order they are tracked; one entry per key.
  std::vector<records::ConditionCheck> checks;
};

}  // namespace tvm::engine
