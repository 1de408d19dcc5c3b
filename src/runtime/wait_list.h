#pragma once
// The one waiting mechanism under every channel of the run time, public so
// that a layer above (the WebSocket connection's inbox and outbox) can build
// a channel of its own the same way: a coroutine that finds nothing to take
// parks a completion handler in the channel's WaitList with park(), and
// whoever changes the channel takes the handlers out under the channel's
// mutex and resumes them after releasing it (resume, resume_all), each on the
// waiter's own executor. The channel's mutex guards the list; it is never
// held while a coroutine is suspended.
//
// Cancellation: a parked waiter installs a hook in its coroutine's
// cancellation slot. When the task is cancelled (TaskHandle::cancel, or the
// losing branch of an `||` of awaitable operators) the hook takes the waiter
// out of the list and resumes it with operation_aborted, which park() throws.
// Whoever takes a waiter out of the list first decides how it resumes, so a
// wake-up and a cancellation never both reach it.
//
// Shape of a channel:
//
//   struct State { std::mutex mutex; WaitList waiters; std::deque<T> items; };
//   // producer
//   std::vector<ParkedWaiter> woken;
//   { std::lock_guard lock(st->mutex); st->items.push_back(v); woken = st->waiters.take_all(); }
//   resume_all(woken);
//   // consumer (a coroutine), looping until it finds an item
//   co_await park(st, st->mutex, st->waiters, [&] { return !st->items.empty(); });

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tvm::runtime {

namespace asio = boost::asio;
using boost::system::error_code;

using WakeHandler = asio::any_completion_handler<void(error_code)>;

// Resume code for a waiter woken because its channel will never deliver what
// it waits for (a closed semaphore). Every other wake-up is a plain success
// after which the waiter looks at the channel again.
inline error_code closed_code() {
  return asio::error::shut_down;
}

struct ParkedWaiter {
  ParkedWaiter(std::uint64_t id_, WakeHandler handler_, asio::any_io_executor executor_)
      : id(id_), handler(std::move(handler_)), executor(std::move(executor_)) {}
  ParkedWaiter(ParkedWaiter&&) noexcept = default;
  // any_completion_handler's move assignment recurses without end in Boost
  // 1.81; waiters are only ever move-constructed.
  ParkedWaiter& operator=(ParkedWaiter&&) = delete;

  std::uint64_t id;
  WakeHandler handler;
  asio::any_io_executor executor;
};

// Posts the waiter's handler to its own executor. Call without the channel's
// lock held.
//
// Never throws, so that a permit's or a channel's destructor can wake whoever
// waits. Posting fails only when there is no memory for the handler; the
// waiter would then stay parked for ever with whatever it holds (a permit, a
// connection), so the process ends here instead of hanging.
inline void resume(ParkedWaiter& waiter, error_code ec) noexcept {
  try {
    asio::any_io_executor ex = waiter.executor;
    asio::post(ex, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
  } catch (...) {
    std::terminate();
  }
}

inline void resume_all(std::vector<ParkedWaiter>& waiters, error_code ec = {}) noexcept {
  for (ParkedWaiter& w : waiters) resume(w, ec);
}

// FIFO list of parked waiters. Every member is called with the owning
// channel's mutex held.
class WaitList {
 public:
  std::uint64_t add(WakeHandler handler, asio::any_io_executor executor) {
    const std::uint64_t id = ++next_id_;
    waiters_.emplace_back(id, std::move(handler), std::move(executor));
    return id;
  }

  std::optional<ParkedWaiter> take(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        ParkedWaiter w = std::move(*it);
        waiters_.erase(it);
        return w;
      }
    }
    return std::nullopt;
  }

  std::optional<ParkedWaiter> take_front() {
    if (waiters_.empty()) return std::nullopt;
    ParkedWaiter w = std::move(waiters_.front());
    waiters_.pop_front();
    return w;
  }

  std::vector<ParkedWaiter> take_all() {
    std::vector<ParkedWaiter> all;
    all.reserve(waiters_.size());
    for (ParkedWaiter& w : waiters_) all.push_back(std::move(w));
    waiters_.clear();
    return all;
  }

  bool empty() const { return waiters_.empty(); }
  std::size_t size() const { return waiters_.size(); }

 private:
  std::list<ParkedWaiter> waiters_;
  std::uint64_t next_id_ = 0;
};

namespace detail {

// Cancellation hook of one parked waiter. It holds the channel weakly: the
// hook stays in the coroutine's slot after the wait is over, and the channel
// already holds the waiter, which holds the coroutine.
struct CancelParked {
  std::weak_ptr<void> owner;
  std::mutex* mutex;
  WaitList* list;
  std::uint64_t id;

  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    std::shared_ptr<void> alive = owner.lock();
    if (!alive) return;
    std::optional<ParkedWaiter> w = [this] {
      std::lock_guard<std::mutex> lock(*mutex);
      return list->take(id);
    }();
    if (w) resume(*w, asio::error::operation_aborted);
  }
};

inline void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted, "cancelada");
}

}  // namespace detail

// Parks the calling coroutine in `list` unless `ready()` (called once, under
// `mutex`) says there is no need; `ready` may also take what it finds. Returns
// the wake-up code (success or closed_code()); throws operation_aborted when
// the task is cancelled while parked.
//
// `check_cancel_on_wake`: after a plain wake-up, give up (throw) if the task
// was cancelled meanwhile, so a waiter that lost a race against cancellation
// does not take a value it can no longer hand to anyone. A channel that hands
// over ownership at wake-up time (the semaphore's permit) passes false.
template <class Ready>
asio::awaitable<error_code> park(std::shared_ptr<void> owner, std::mutex& mutex, WaitList& list, Ready ready,
                                 bool check_cancel_on_wake = true) {
  error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        std::unique_lock<std::mutex> lock(mutex);
        if (ready()) {
          lock.unlock();
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
          return;
        }
        const std::uint64_t id = list.add(WakeHandler(std::move(handler)), ex);
        lock.unlock();
        // The coroutine runs on its own strand, and cancellation is delivered
        // through that strand, so nothing can use the slot before this line.
        if (slot.is_connected())
          slot.template emplace<detail::CancelParked>(detail::CancelParked{owner, &mutex, &list, id});
      },
      token);
  if (ec == asio::error::operation_aborted) detail::throw_aborted();
  if (check_cancel_on_wake && !ec) {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) detail::throw_aborted();
  }
  co_return ec;
}

}  // namespace tvm::runtime
