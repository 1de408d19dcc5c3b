#include "engine/ticker.h"

#include <utility>

#include "engine/snapshot.h"
#include "hub/central_state.h"
#include "hub/history_db.h"
#include "hub/incidents.h"
#include "hub/room_stats.h"
#include "runtime/task.h"

namespace tvm::engine {

EngineTicker::EngineTicker(hub::CentralState& state, EvalClock clock)
    : state_(state), clock_(std::move(clock)), armed_(is_armed_now(state_.config, clock_.local())) {}

void EngineTicker::tick() {
  ++ticks_;

  const bool armed = is_armed_now(state_.config, clock_.local());
  if (armed != armed_) {
    armed_ = armed;
    // Arming again opens nothing: the next evaluation of each room decides.
    if (!armed) hub::close_open_incidents(state_, hub::kReasonDisarmedOrOutsideSchedule);
    state_.feed.mark_dirty();
  }

  // Incident rows and closes the history refused are written as soon as it
  // takes writes again, before the snapshot reads the list.
  state_.history.with_db([](hub::HistoryDb& db) { (void)hub::retry_incident_writes(db); });

  // Taken in one exchange: a change made while the snapshot is being built
  // marks the flag again and is published on the next tick.
  if (state_.feed.take_dirty() || ticks_ % kSnapshotEveryTicks == 0) publish_state_snapshot(state_, clock_);

  if (ticks_ % kHousekeepingEveryTicks == 0) {
    // A configuration change the disk refused is written as soon as it
    // takes writes again; the dashboard's warning goes with the next snapshot.
    const bool had_unsaved = state_.config.unsaved_reason().has_value();
    if (had_unsaved && state_.config.retry_failed_save()) state_.feed.mark_dirty();
    hub::save_room_stats(state_.history);
    state_.sessions.drop_older_than(clock_.monotonic(), kLoginSessionLifetime);
  }
}

boost::asio::awaitable<void> run_engine_ticker(std::shared_ptr<hub::CentralState> state) {
  EngineTicker ticker(*state, system_eval_clock());
  for (;;) {
    co_await runtime::sleep_for(kTickPause);
    ticker.tick();
  }
}

}  // namespace tvm::engine
