#include "engine/evaluator.h"

#include <pthread.h>

#include <exception>
#include <string>

#include "base/log.h"

namespace tvm::engine {

Evaluator::Evaluator(Evaluation evaluate) : evaluate_(std::move(evaluate)), thread_([this] { run(); }) {
  pthread_setname_np(thread_.native_handle(), "kpw-eval");
}

Evaluator::~Evaluator() {
  stop();
}

void Evaluator::post(std::uint32_t room_id, records::Sample sample) {
  // Woken under the lock: once the thread has taken this job, its owner may
  // stop and destroy the evaluator, and stop() takes the lock first, so the
  // condition is never signalled after it is gone.
  const std::lock_guard lock(mutex_);
  if (stopping_) return;
  queue_.push_back(Job{room_id, std::move(sample)});
  wake_.notify_one();
}

void Evaluator::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Evaluator::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything posted before is done
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // One failed evaluation must not end the thread every room depends on.
    try {
      evaluate_(job.roomId, std::move(job.sample));
    } catch (const std::exception& e) {
      base::log_warn("falha na avalia\xC3\xA7\xC3\xA3o da sala " + std::to_string(job.roomId) + ": " +
                     e.what());
    } catch (...) {
      base::log_warn("falha na avalia\xC3\xA7\xC3\xA3o da sala " + std::to_string(job.roomId));
    }
  }
}

}  // namespace tvm::engine
