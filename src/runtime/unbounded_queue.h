#pragma once
// Unbounded queue: many senders, one receiver (an agent session's outgoing
// texts). Sending never waits. The queue is closed for the receiver when every
// sender is gone, and for the senders when the receiver is gone or closed it:
// from then on a send drops its value and returns false.

#include "runtime/wait_list.h"

#include <cassert>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tvm::runtime {

template <class T>
class UnboundedQueue {
  struct State {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_closed = false;
    WaitList waiters;
  };

 public:
  class Sender;
  class Receiver;

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }

  // Copies are further senders of the same queue.
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { add_sender(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        release();
        state_ = other.state_;
        add_sender();
      }
      return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { release(); }

    // Queues the value; false (value dropped) when the receiver is gone.
    bool send(T value) const {
      std::vector<ParkedWaiter> woken;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->receiver_closed) return false;
        state_->items.push_back(std::move(value));
        if (std::optional<ParkedWaiter> w = state_->waiters.take_front()) woken.push_back(std::move(*w));
      }
      resume_all(woken);
      return true;
    }

    bool is_closed() const {
      std::lock_guard<std::mutex> lock(state_->mutex);
      return state_->receiver_closed;
    }

   private:
    friend class UnboundedQueue;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void add_sender() {
      if (!state_) return;
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->senders;
    }

    void release() {
      if (!state_) return;
      std::vector<ParkedWaiter> woken;
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (--state_->senders == 0) woken = state_->waiters.take_all();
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

    // The oldest queued value; nothing once the queue is empty and closed
    // (every sender gone, or close() called). The receiver must outlive the
    // wait.
    asio::awaitable<std::optional<T>> recv() {
      std::shared_ptr<State> st = state_;
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(st->mutex);
          if (!st->items.empty()) {
            std::optional<T> out(std::move(st->items.front()));
            st->items.pop_front();
            co_return out;
          }
          if (st->senders == 0 || st->receiver_closed) co_return std::nullopt;
        }
        co_await park(st, st->mutex, st->waiters,
                      [&] { return !st->items.empty() || st->senders == 0 || st->receiver_closed; });
      }
    }

    // The oldest queued value, if any, without waiting.
    std::optional<T> try_recv() {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->items.empty()) return std::nullopt;
      std::optional<T> out(std::move(state_->items.front()));
      state_->items.pop_front();
      return out;
    }

    // Refuses further sends; what is queued can still be received.
    void close() {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->receiver_closed = true;
    }

   private:
    friend class UnboundedQueue;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void release() {
      if (!state_) return;
      std::deque<T> dropped;  // destroyed outside the lock
      {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->receiver_closed = true;
        dropped.swap(state_->items);
      }
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };
};

template <class T>
std::pair<typename UnboundedQueue<T>::Sender, typename UnboundedQueue<T>::Receiver> make_unbounded_queue() {
  return UnboundedQueue<T>::make();
}

}  // namespace tvm::runtime
