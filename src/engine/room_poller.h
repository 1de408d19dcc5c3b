#pragma once
// The polling task of one configured room: one reading per cycle, handed to
// the evaluation, until the reconciler cancels the task.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

#include "engine/poll_context.h"
#include "records/room.h"

namespace tvm::engine {

// What the task waits on and where it looks; tests shorten the periods, drive
// the clock and point the vMix fallback at a simulator.
struct PollerHooks {
  // Monotonic now for the pacing of the agent and the destination pages, and
  // for the age of an agent's last message; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::chrono::milliseconds idlePeriod{5000};         // a room that cannot be polled marks the state dirty
  std::chrono::milliseconds agentRoutedPeriod{1000};  // a room read through its agent looks for it
  std::uint16_t vmixTcpPort = 8099;                   // vMix's TCP API, tried when the Web Controller fails
};

// An agent whose last message is this old or older is lost.
inline constexpr std::chrono::seconds kAgentSilenceLimit{5};

// True when the room can be read: enabled, and either routed through an agent
// with an identity, or a vMix or OBS room with a host.
bool room_is_pollable(const records::Room& room);

// The task body; never ends on its own. `demo` is fixed for the task's life.
boost::asio::awaitable<void> poll_room_loop(records::Room room, PollContext context, bool demo);
boost::asio::awaitable<void> poll_room_loop(records::Room room, PollContext context, bool demo,
                                            PollerHooks hooks);

}  // namespace tvm::engine
