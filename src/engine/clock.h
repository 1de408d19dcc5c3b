#pragma once
// The three readings of time an evaluation takes: the monotonic instant that
// confirmation times and rates count from, the stored timestamp written into
// incidents and the runtime, and the local wall-clock time that the event's
// windows are tested against. Tests hand in a clock they move by hand, so no
// test of the engine ever sleeps.

#include <chrono>
#include <functional>
#include <string>

#include "base/timestamps.h"
#include "records/room_runtime.h"

namespace tvm::engine {

struct EvalClock {
  std::function<records::MonotonicInstant()> monotonic;
  std::function<std::string()> timestamp;  // base::local_timestamp_now's form
  std::function<base::LocalMillis()> local;
};

// The machine's clocks.
inline EvalClock system_eval_clock() {
  return EvalClock{[] { return std::chrono::steady_clock::now(); },
                   [] { return base::local_timestamp_now(); }, [] { return base::local_now(); }};
}

// The three readings taken once, then handed back unchanged: every stage of
// one evaluation works from the same now, whichever of them reads the clock.
inline EvalClock frozen_eval_clock(const EvalClock& clock) {
  const records::MonotonicInstant instant = clock.monotonic();
  std::string text = clock.timestamp();
  const base::LocalMillis local = clock.local();
  return EvalClock{[instant] { return instant; }, [text = std::move(text)] { return text; },
                   [local] { return local; }};
}

}  // namespace tvm::engine
