#pragma once
// Resetting a room's live state when the reconciler starts, changes or drops
// the room's monitoring.

#include <cstdint>
#include <string_view>

namespace tvm::hub {

struct CentralState;

// Drops the room's condition trackers (closing their open incidents with
// `reason`), replaces its runtime with a fresh one whose connection word
// follows the room's configuration (a room no longer configured keeps the
// fresh defaults), removes its preview and marks the state dirty.
// Takes the runtimes, the trackers, db (released), config (reader),
// previews.
void reset_room_state(CentralState& state, std::uint32_t room_id, std::string_view reason);

}  // namespace tvm::hub
