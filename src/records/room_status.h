#pragma once
// The rooms of the state snapshot: one entry per configured room holding the
// room's public configuration (`cfg`) and its live status (`rt`), and the list
// form of a room's active conditions, shared with the JSON report.

#include <vector>

#include "records/json/json.h"
#include "records/room.h"
#include "records/room_runtime.h"

namespace tvm::records {

// One {"cfg", "rt"} object per room, in the rooms' order, disabled rooms
// included. `cfg` is the element of the view's "rooms" array at the room's
// position (null when there is none): the view must be built from the same
// configuration copy as `rooms`. `rt` is the room's runtime, or a fresh one for
// a room that no evaluation has touched yet. Takes no lock and cannot fail.
json::Document write_room_runtime(const std::vector<Room>& rooms, const RoomRuntimeMap& runtimes,
                                  const json::Document& public_view);

// The conditions as an array of objects, in the list's order.
json::Document write_conditions(const std::vector<Condition>& conditions);

}  // namespace tvm::records
