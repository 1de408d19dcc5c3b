/*
 * Keeps the semaphore's permit count. A release adds permits and hands them, one each, to parked
 * acquirers in arrival order, so `available` counts only unclaimed permits. A permit gives back
 * its one unit when it is destroyed or overwritten by a move, and close() wakes every waiter with
 * the closed code.
 */
#include "runtime/semaphore.h"

#include <utility>
#include <vector>

namespace tvm::runtime {

namespace detail {

void SemaphoreState::release(std::size_t count) {
  std::vector<ParkedWaiter> granted;
  {
    std::lock_guard<std::mutex> lock(mutex);
    available += count;
    // Example: available 0 with three waiters, release(2) gives 2, then two waiters are granted
    // and removed, available ends at 0, and the third stays queued.
    while (available > 0 && !waiters.empty()) {
      --available;
      granted.push_back(std::move(*waiters.take_front()));
    }
  }
  resume_all(granted);
}

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    if (state_) state_->release(1);
    state_ = std::move(other.state_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (state_) state_->release(1);
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = permits;
}

Semaphore::~Semaphore() {
  close();
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // A free permit is taken only when nobody is queued, so a caller never overtakes a parked
  // acquirer.
  if (state_->closed || !state_->waiters.empty() || state_->available == 0) return std::nullopt;
  --state_->available;
  return SemaphorePermit(state_);
}

void Semaphore::add_permits(std::size_t count) {
  state_->release(count);
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->waiters.size();
}

void Semaphore::close() {
  std::vector<ParkedWaiter> woken;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closed = true;
    woken = state_->waiters.take_all();
  }
  resume_all(woken, closed_code());
}

}  // namespace tvm::runtime
