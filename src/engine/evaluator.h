#pragma once
// The engine's evaluation thread. An evaluation may wait on SQLite's busy
// time-out while it opens or closes incidents; run on one of the run time's
// four I/O workers it would stall every connection that worker serves. The
// pollers and the agent link post their readings here and go on; one thread
// takes them in arrival order, so evaluations never overlap (they would
// serialise on the room locks anyway) and the readings of one room are
// evaluated in the order they were posted.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "records/live.h"

namespace tvm::engine {

class Evaluator {
 public:
  using Evaluation = std::function<void(std::uint32_t room_id, records::Sample sample)>;

  // Starts the thread ("kpw-eval").
  explicit Evaluator(Evaluation evaluate);
  // stop().
  ~Evaluator();
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // Queues the reading and returns at once. After stop() the reading is
  // dropped: the central is shutting down and nobody will see it.
  void post(std::uint32_t room_id, records::Sample sample);

  // Evaluates what was posted before, then ends the thread. Idempotent.
  void stop();

 private:
  struct Job {
    std::uint32_t roomId = 0;
    records::Sample sample;
  };

  void run();

  Evaluation evaluate_;
  std::mutex mutex_;  // bookkeeping of the queue only, never held while evaluating
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tvm::engine
