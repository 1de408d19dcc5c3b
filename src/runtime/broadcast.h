#pragma once
// Broadcast channel with a fixed number of slots (the state feed uses 16).
// One sender, any number of receivers; every receiver sees every message sent
// after it subscribed, unless it falls more than `capacity` messages behind:
// then its next receive reports how many it lost ("lagged by n") and it goes
// on from the oldest message still held. A message is stored once, as a
// shared immutable buffer, and every receiver gets the same pointer.
//
// Thread-safe; receive is an awaitable that can be cancelled while it waits.

#include "base/result.h"
#include "runtime/wait_list.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tvm::runtime {

// Outcome of one receive from a Broadcast.
template <class T>
struct BroadcastRecv {
  enum class Kind { kMessage, kLagged, kClosed };

  Kind kind = Kind::kClosed;
  std::shared_ptr<const T> message;  // set for kMessage
  std::uint64_t skipped = 0;         // set for kLagged: messages lost

  bool is_message() const { return kind == Kind::kMessage; }
  bool is_lagged() const { return kind == Kind::kLagged; }
  bool is_closed() const { return kind == Kind::kClosed; }
};

template <class T>
class Broadcast {
  struct State {
    std::mutex mutex;
    std::size_t capacity = 0;
    std::deque<std::shared_ptr<const T>> slots;
    std::uint64_t first_seq = 0;  // sequence number of slots.front()
    std::size_t receivers = 0;
    bool closed = false;
    WaitList waiters;

    std::uint64_t end_seq() const { return first_seq + slots.size(); }
  };

 public:
  class Receiver;

  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>()) {
    assert(capacity > 0);
    state_->capacity = capacity;
  }
  ~Broadcast() { close(); }
  Broadcast(Broadcast&& other) noexcept = default;
  Broadcast& operator=(Broadcast&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Sends to every current receiver; returns how many there are. With no
  // receiver nothing is stored and the send fails.
  Result<std::size_t> send(std::shared_ptr<const T> message) const {
    assert(message);
    std::vector<ParkedWaiter> woken;
    std::size_t receivers = 0;
    std::shared_ptr<const T> evicted;  // released outside the lock
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0) return make_error("nenhum receptor inscrito");
      state_->slots.push_back(std::move(message));
      if (state_->slots.size() > state_->capacity) {
        evicted = std::move(state_->slots.front());
        state_->slots.pop_front();
        ++state_->first_seq;
      }
      woken = state_->waiters.take_all();
    }
    resume_all(woken);
    return receivers;
  }
  Result<std::size_t> send(T message) const { return send(std::make_shared<const T>(std::move(message))); }

  // A receiver that starts with the next message sent.
  Receiver subscribe() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->receivers;
    return Receiver(state_, state_->end_seq());
  }

  std::size_t receiver_count() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->receivers;
  }

  // Receivers parked in recv() right now: lets a test wake a waiter only
  // once it is really waiting.
  std::size_t waiting() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->waiters.size();
  }

  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        next_ = other.next_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next message, a lag report, or closed once the sender is gone and
    // every held message was received. The receiver must outlive the wait.
    asio::awaitable<BroadcastRecv<T>> recv() {
      std::shared_ptr<State> st = state_;
      for (;;) {
        if (std::optional<BroadcastRecv<T>> got = try_recv()) co_return std::move(*got);
        co_await park(st, st->mutex, st->waiters, [&] { return next_ != st->end_seq() || st->closed; });
      }
    }

    // Like recv() without waiting: nothing when no message is there yet.
    std::optional<BroadcastRecv<T>> try_recv() {
      std::lock_guard<std::mutex> lock(state_->mutex);
      BroadcastRecv<T> out;
      if (next_ < state_->first_seq) {
        out.kind = BroadcastRecv<T>::Kind::kLagged;
        out.skipped = state_->first_seq - next_;
        next_ = state_->first_seq;
        return out;
      }
      if (next_ < state_->end_seq()) {
        out.kind = BroadcastRecv<T>::Kind::kMessage;
        out.message = state_->slots[next_ - state_->first_seq];
        ++next_;
        return out;
      }
      if (state_->closed) return out;  // kClosed
      return std::nullopt;
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::uint64_t next) : state_(std::move(state)), next_(next) {}

    void release() {
      if (!state_) return;
      std::lock_guard<std::mutex> lock(state_->mutex);
      --state_->receivers;
    }

    std::shared_ptr<State> state_;
    std::uint64_t next_ = 0;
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

}  // namespace tvm::runtime
