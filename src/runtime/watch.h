#pragma once
// Watched value and change notice.
//
// Watch<T> holds one value and a version that grows with every send. Each
// receiver remembers the version it last saw; changed() returns as soon as the
// version moved past it, so several sends before a wait are seen as one
// wake-up, and a send made while nobody waits is reported by the next wait.
// A receiver subscribed later sees only later sends. When the Watch itself
// is destroyed the receivers are told it is closed.
//
// ChangeNotice is a Watch of a counter without payload: notify() adds one,
// receivers wake once per burst of notices (the reconciler's configChanged,
// the agent's configuration counter).

#include "runtime/wait_list.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace tvm::runtime {

template <class T>
class Watch {
  struct State {
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    WaitList waiters;

    explicit State(T v) : value(std::move(v)) {}
  };

 public:
  class Receiver;

  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}
  ~Watch() { close(); }
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Replaces the value and wakes every waiter; succeeds with or without
  // receivers.
  void send(T value) const {
    modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place under the watch's lock, then wakes every
  // waiter. `change` must not block.
  template <class F>
  void modify(F&& change) const {
    std::vector<ParkedWaiter> woken;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      change(state_->value);
      ++state_->version;
      woken = state_->waiters.take_all();
    }
    resume_all(woken);
  }

  T borrow() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->value;
  }

  std::uint64_t version() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->version;
  }

  // Receivers parked in changed() right now (for tests that must wake a
  // waiter, not a receiver that has yet to wait).
  std::size_t waiting() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->waiters.size();
  }

  // A receiver that has seen the current value.
  Receiver subscribe() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return Receiver(state_, state_->version);
  }

  class Receiver {
   public:
    T borrow() const {
      std::lock_guard<std::mutex> lock(state_->mutex);
      return state_->value;
    }

    // The current value, which from now on counts as seen.
    T borrow_and_update() {
      std::lock_guard<std::mutex> lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }

    bool has_changed() const {
      std::lock_guard<std::mutex> lock(state_->mutex);
      return state_->version != seen_;
    }

    // Waits for a version this receiver has not seen and marks it seen: true.
    // False once the watch is gone and nothing unseen is left.
    asio::awaitable<bool> changed() {
      std::shared_ptr<State> st = state_;
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(st->mutex);
          if (st->version != seen_) {
            seen_ = st->version;
            co_return true;
          }
          if (st->closed) co_return false;
        }
        co_await park(st, st->mutex, st->waiters, [&] { return st->version != seen_ || st->closed; });
      }
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<State> state, std::uint64_t seen) : state_(std::move(state)), seen_(seen) {}

    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };

 private:
  void close() {
    if (!state_) return;
    std::vector<ParkedWaiter> woken;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->closed = true;
      woken = state_->waiters.take_all();
    }
    resume_all(woken);
  }

  std::shared_ptr<State> state_;
};

class ChangeNotice {
 public:
  class Receiver {
   public:
    // True after one or more notices this receiver has not seen; false once
    // the notice is gone.
    asio::awaitable<bool> changed() { return inner_.changed(); }
    bool has_changed() const { return inner_.has_changed(); }

   private:
    friend class ChangeNotice;
    explicit Receiver(Watch<std::uint64_t>::Receiver inner) : inner_(std::move(inner)) {}
    Watch<std::uint64_t>::Receiver inner_;
  };

  // Announces one change; wakes every waiting receiver. Never fails.
  void notify() const {
    counter_.modify([](std::uint64_t& n) { ++n; });
  }

  // How many changes were announced so far (0 at start).
  std::uint64_t count() const { return counter_.borrow(); }
  std::size_t waiting() const { return counter_.waiting(); }

  Receiver subscribe() const { return Receiver(counter_.subscribe()); }

 private:
  Watch<std::uint64_t> counter_{0};
};

}  // namespace tvm::runtime
