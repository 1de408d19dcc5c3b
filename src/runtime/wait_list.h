#pragma once
// The one waiting mechanism under every channel of the run time: a coroutine
// that finds nothing to take parks a completion handler in the channel's
// WaitList, and whoever changes the channel takes the handler out and resumes
// it on the waiter's own executor. The channel's mutex guards the list; it is
// never held while a coroutine is suspended, and handlers are always resumed
// after it is released.
//
// Cancellation: a parked waiter installs a hook in its coroutine's
// cancellation slot. When the task is cancelled (TaskHandle::cancel, or the
// losing branch of an `||` of awaitable operators) the hook takes the waiter
// out of the list and resumes it with operation_aborted, which park() throws.
// Whoever takes a waiter out of the list first decides how it resumes, so a
// wake-up and a cancellation never both reach it.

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
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tvm::runtime {
namespace asio = boost::asio;
}  // namespace tvm::runtime

namespace tvm::runtime::detail {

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
inline void resume(ParkedWaiter& waiter, error_code ec) {
  asio::any_io_executor ex = waiter.executor;
  asio::post(ex, [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
}

inline void resume_all(std::vector<ParkedWaiter>& waiters, error_code ec = {}) {
  for (ParkedWaiter& w : waiters) resume(w, ec);
}

// FIFO list of parked waiters. Every member is called with the owning
// channel's mutex held.
class WaitList {
 public:
  std::uint64_t add(WakeHandler handler, asio::any_io_executor executor) {
    const std::uint64_t id = ++next_id_;
    waiters_.push_back(ParkedWaiter{id, std::move(handler), std::move(executor)});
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
        if (slot.is_connected()) slot.template emplace<CancelParked>(CancelParked{owner, &mutex, &list, id});
      },
      token);
  if (ec == asio::error::operation_aborted) throw_aborted();
  if (check_cancel_on_wake && !ec) {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) throw_aborted();
  }
  co_return ec;
}

}  // namespace tvm::runtime::detail
