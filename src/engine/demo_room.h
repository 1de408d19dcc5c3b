#pragma once
// Demonstration rooms: readings simulated from each room's staged state, so
// the dashboard, the conditions and the incidents behave as with real rooms.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "engine/poll_context.h"
#include "records/room.h"

namespace tvm::records {
struct DemoRoomState;
}  // namespace tvm::records

namespace tvm::engine {

// A room's staged state when the demonstration starts.
records::DemoRoomState demo_room_state(std::uint32_t room_id);

// The demo loop of a room's polling task; never ends on its own.
boost::asio::awaitable<void> run_demo_room(records::Room room, PollContext context);

}  // namespace tvm::engine
