#pragma once
// A room's evaluation: one fresh reading in, the room's live status, its
// conditions, incidents and alert notices out. The operation runs to its end
// without waiting on anything but the shared state's locks and the history
// database, so it is called from the engine's own evaluation thread (see
// evaluator.h), never from an I/O worker.

#include <cstdint>

#include "engine/clock.h"
#include "engine/evaluator.h"
#include "records/live.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::engine {

class AlertSink;

// In order: the room's part of the configuration (a room no longer configured
// drops the reading); now, read once from `clock`; with the runtimes and the
// trackers held, the runtime's mode and route, the configuration test, the
// reading itself and the condition checks; then the tracking (or the closing
// down of a room that failed the test), which publishes and alerts.
void evaluate_room(hub::CentralState& state, std::uint32_t room_id, records::Sample sample,
                   const EvalClock& clock, AlertSink& alerts);

// The central's evaluation for an Evaluator: evaluate_room on `state` with the
// machine's clock. `state` and `alerts` must outlive the evaluator.
Evaluator::Evaluation room_evaluation(hub::CentralState& state, AlertSink& alerts);

}  // namespace tvm::engine
