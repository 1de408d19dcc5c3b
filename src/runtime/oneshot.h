#pragma once
// One-shot reply slot: one value from one sender to one receiver (an OBS
// request waiting for its response). A sender dropped without sending closes
// the slot, and the receiver gets nothing instead of waiting for ever.

#include "runtime/wait_list.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tvm::runtime {

template <class T>
class OneShot {
  struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;  // sent, or dropped without sending
    bool receiver_gone = false;
    WaitList waiters;
  };

 public:
  class Sender;
  class Receiver;

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }

  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        finish();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { finish(); }

    // Delivers the value; false when the receiver is gone. A sender sends at
    // most once.
    bool send(T value) {
      if (!state_) return false;
      bool delivered = false;
      std::vector<ParkedWaiter> woken;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->receiver_gone) {
          state_->value.emplace(std::move(value));
          delivered = true;
        }
        state_->sender_done = true;
        woken = state_->waiters.take_all();
      }
      resume_all(woken);
      state_.reset();
      return delivered;
    }

    bool is_closed() const {
      if (!state_) return true;
      std::lock_guard<std::mutex> lock(state_->mutex);
      return state_->receiver_gone;
    }

   private:
    friend class OneShot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void finish() {
      if (!state_) return;
      std::vector<ParkedWaiter> woken;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->sender_done = true;
        woken = state_->waiters.take_all();
      }
      resume_all(woken);
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The value, or nothing when the sender was dropped without sending.
    asio::awaitable<std::optional<T>> recv() {
      std::shared_ptr<State> st = state_;
      co_await park(st, st->mutex, st->waiters, [&] { return st->sender_done; });
      co_return try_recv();
    }

    // The value if it has arrived (taking it), else nothing.
    std::optional<T> try_recv() {
      std::lock_guard<std::mutex> lock(state_->mutex);
      std::optional<T> out = std::move(state_->value);
      state_->value.reset();
      return out;
    }

   private:
    friend class OneShot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void release() {
      if (!state_) return;
      std::optional<T> dropped;  // destroyed outside the lock
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->receiver_gone = true;
        dropped = std::move(state_->value);
      }
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };
};

template <class T>
std::pair<typename OneShot<T>::Sender, typename OneShot<T>::Receiver> make_oneshot() {
  return OneShot<T>::make();
}

}  // namespace tvm::runtime
