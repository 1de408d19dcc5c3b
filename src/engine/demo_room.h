#pragma once
// Demonstration rooms: readings simulated from each room's staged state, so
// the dashboard, the conditions and the incidents behave as with real rooms.
//
// A cycle copies the room's DemoRoomState, builds the reading from it, moves
// the staged recording time on and hands the reading to the evaluation. The
// scenario request changes the state between cycles; nothing is contacted.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/poll_context.h"
#include "records/demo_room.h"
#include "records/live.h"
#include "records/room.h"

namespace tvm::engine {

// Where a demo task's chance and time come from; tests hand fixed ones.
struct DemoSources {
  std::function<std::uint64_t()> draw;         // a raw 64-bit random number
  std::function<std::string()> timestamp_now;  // the stored timestamp of now
};

// This thread's generator and the local clock.
DemoSources system_demo_sources();

// A room's staged state when the demonstration starts.
records::DemoRoomState demo_room_state(std::uint32_t room_id);

// The simulated size of the room's recording file when its task starts.
std::uint64_t initial_demo_file_bytes(std::uint32_t room_id);

// The settings' pollMs as a demo cycle uses it: 500 to 10000 ms.
std::chrono::milliseconds demo_poll_period(std::uint64_t poll_ms);

// The reading of one cycle from a copy of the room's state. While the room
// records, `file_bytes` grows by 2,000,000 bytes per second of `poll`.
records::Sample simulate_demo_reading(const records::Room& room, const records::DemoRoomState& demo,
                                      std::chrono::milliseconds poll, std::uint64_t& file_bytes,
                                      const DemoSources& sources);

// Gives the room its staged state unless it has one (the scenario request
// may have made it first).
void ensure_demo_room_state(const PollContext& context, std::uint32_t room_id);

// One whole cycle: the reading from the room's state, the staged recording
// time moved on, the reading handed to context.evaluate. Returns the pause
// before the next cycle.
std::chrono::milliseconds run_demo_cycle(const records::Room& room, const PollContext& context,
                                         std::uint64_t& file_bytes, const DemoSources& sources);

// The demo loop of a room's polling task; never ends on its own.
boost::asio::awaitable<void> run_demo_room(records::Room room, PollContext context);
boost::asio::awaitable<void> run_demo_room(records::Room room, PollContext context, DemoSources sources);

}  // namespace tvm::engine
