#pragma once
// The polling task of one configured room: one reading per cycle, handed to
// the evaluation, until the reconciler cancels the task.

#include <boost/asio/awaitable.hpp>

#include "engine/poll_context.h"
#include "records/room.h"

namespace tvm::engine {

// True when the room can be read: enabled, and either routed through an agent
// with an identity, or a vMix or OBS room with a host.
bool room_is_pollable(const records::Room& room);

// The task body; never ends on its own. `demo` is fixed for the task's life.
boost::asio::awaitable<void> poll_room_loop(records::Room room, PollContext context, bool demo);

}  // namespace tvm::engine
