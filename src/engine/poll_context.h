#pragma once
// What every room task shares besides its own room: the central's state and
// where its readings go. The central hands the evaluator's post here, so a
// task never evaluates on its own I/O worker; tests hand a function that
// collects the readings.

#include <cstdint>
#include <functional>
#include <memory>

#include "records/live.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::engine {

struct PollContext {
  std::shared_ptr<hub::CentralState> state;
  // Takes one reading of a room (Evaluator::post in the central).
  std::function<void(std::uint32_t room_id, records::Sample sample)> evaluate;
};

}  // namespace tvm::engine
