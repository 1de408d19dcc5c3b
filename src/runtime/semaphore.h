#pragma once
// Counting semaphore with first-come, first-served waiters (the network
// scan's 192 concurrent host probes). A released permit goes straight to the
// longest-waiting acquirer, so a newcomer never overtakes the queue. A permit
// is an RAII object: it returns to the semaphore when destroyed, also when the
// task holding it is cancelled.

#include "runtime/wait_list.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace tvm::runtime {

namespace detail {
struct SemaphoreState {
  std::mutex mutex;
  std::size_t available = 0;
  bool closed = false;
  WaitList waiters;

  // Adds permits and hands them to waiters in arrival order.
  void release(std::size_t count);
};
}  // namespace detail

class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept = default;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::SemaphoreState> state_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  // Closes: waiters get nothing.
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // One permit, waiting in line for it; nothing once the semaphore is closed.
  asio::awaitable<std::optional<SemaphorePermit>> acquire();

  // One permit if one is free and nobody waits before us.
  std::optional<SemaphorePermit> try_acquire();

  void add_permits(std::size_t count);
  std::size_t available_permits() const;
  // Acquirers parked in line right now (for tests of the order of service).
  std::size_t waiting() const;

  // Wakes every waiter with nothing and refuses later acquires. Permits
  // already handed out stay valid.
  void close();

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

inline asio::awaitable<std::optional<SemaphorePermit>> Semaphore::acquire() {
  std::shared_ptr<detail::SemaphoreState> st = state_;
  bool closed = false;
  // The permit is taken either right here under the lock or handed over by
  // release() before the wake-up; a cancellation after the hand-over must
  // not lose it, so the wait does not give up on wake.
  error_code ec = co_await park(
      st, st->mutex, st->waiters,
      [&] {
        if (st->closed) return closed = true;
        if (st->waiters.empty() && st->available > 0) {
          --st->available;
          return true;
        }
        return false;
      },
      /*check_cancel_on_wake=*/false);
  if (closed || ec == closed_code()) co_return std::nullopt;
  co_return SemaphorePermit(st);
}

}  // namespace tvm::runtime
