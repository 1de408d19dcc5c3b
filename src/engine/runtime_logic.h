#pragma once
// The small operations on the room records that every stage of the
// evaluation shares: building the check list, the danger test of the
// published conditions and the keys a room no longer produces. They live with
// the records (records/room_runtime.h); the engine names them here.

#include "records/room_runtime.h"

namespace tvm::engine {

using records::has_danger_condition;
using records::push_condition_check;
using records::stale_condition_keys;

}  // namespace tvm::engine
