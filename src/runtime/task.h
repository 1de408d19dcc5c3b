#pragma once
// Tasks of the run time: spawn, handles, block_on, blocking work and timers.
//
// A spawned task runs on its own strand. It ends when its coroutine returns,
// when it throws (caught at the top and logged as WARN: the run time and the
// other tasks go on), or when it is cancelled: TaskHandle::cancel() delivers
// a terminal cancellation through the task's strand, and the operation the
// task is suspended in (a channel wait, a timer, a socket) ends with
// operation_aborted, as does any later co_await. Dropping a handle does not
// cancel: the task runs on until it ends or the run time shuts down.

#include "runtime/runtime.h"
#include "runtime/thread_name.h"
#include "runtime/wait_list.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cassert>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tvm::runtime {

namespace asio = boost::asio;

// How a task ended (kRunning while it has not).
enum class TaskEnd { kRunning, kCompleted, kCancelled, kFailed };

namespace detail {

using TaskStrand = asio::strand<asio::io_context::executor_type>;

// State shared by a task's handles, its top-level wrapper and the run time's
// list of live tasks.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore(Runtime& runtime, TaskStrand strand) : runtime_(&runtime), strand_(std::move(strand)) {}

  // Any thread. The signal is emitted on the task's strand, where the task's
  // coroutine installs and clears its cancellation hooks.
  void cancel() {
    std::optional<TaskStrand> strand;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (finished_) return;
      cancel_requested_ = true;
      strand = strand_;
    }
    asio::post(*strand, [self = shared_from_this()] {
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->finished_) return;
      }
      self->signal_.emit(asio::cancellation_type::terminal);
    });
  }

  bool cancel_requested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancel_requested_;
  }

  bool finished() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }

  TaskEnd end() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_ ? end_ : TaskEnd::kRunning;
  }

  // Starts the task's wrapper coroutine on the task's strand. The co_spawn
  // itself runs on the strand too: it installs the cancellation handler in
  // the signal's slot, and cancel() emits that signal on the strand, so a
  // cancel that comes while the task is being set up (shutdown right after a
  // spawn) waits for the set-up instead of racing it.
  void launch(asio::awaitable<void> wrapper) {
    auto self = shared_from_this();
    asio::dispatch(*strand_, [self, wrapper = std::move(wrapper)]() mutable {
      asio::co_spawn(
          *self->strand_, std::move(wrapper),
          asio::bind_cancellation_slot(
              self->signal_.slot(),
              asio::bind_executor(*self->strand_, [self](const std::exception_ptr&) { self->complete(); })));
    });
  }

  // The wrapper records how the body ended.
  void set_end(TaskEnd end) {
    std::lock_guard<std::mutex> lock(mutex_);
    end_ = end;
  }

  // The run time stopped without this task reaching its end: drop every
  // reference to the I/O context so the handle can outlive it.
  void abandon();

  // A task the run time refused (it is shutting down): never started.
  void refuse() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    end_ = TaskEnd::kCancelled;
    strand_.reset();
  }

  std::mutex& mutex() { return mutex_; }
  WaitList& joiners() { return joiners_; }
  bool finished_locked() const { return finished_; }
  TaskEnd end_locked() const { return end_; }

 private:
  // Completion of the task's coroutine, on its strand.
  void complete();

  Runtime* runtime_;
  mutable std::mutex mutex_;
  std::optional<TaskStrand> strand_;  // reset once the task is over
  asio::cancellation_signal signal_;
  WaitList joiners_;
  bool finished_ = false;
  bool cancel_requested_ = false;
  TaskEnd end_ = TaskEnd::kRunning;
};

template <class T>
struct TaskState : TaskCore {
  using TaskCore::TaskCore;
  std::optional<T> value;  // under mutex()
};

template <>
struct TaskState<void> : TaskCore {
  using TaskCore::TaskCore;
};

struct RuntimeAccess {
  // False when the run time is shutting down: the task must not start.
  static bool register_task(Runtime& runtime, const std::shared_ptr<TaskCore>& task);
  static void unregister_task(Runtime& runtime, TaskCore* task);
};

void log_task_failure(std::string_view what);

// How a task whose body threw `error` ended: cancelled when it was asked to
// stop and the error is the cancellation (also when awaitable operators
// report it for every branch at once, as multiple_exceptions); otherwise
// failed, and the failure is logged.
TaskEnd end_of_failure(std::exception_ptr error, bool cancel_requested);

// Top of every spawned task: no exception leaves it.
template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> body, std::shared_ptr<TaskState<T>> state) {
  TaskEnd end = TaskEnd::kCompleted;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      T value = co_await std::move(body);
      std::lock_guard<std::mutex> lock(state->mutex());
      state->value.emplace(std::move(value));
    }
  } catch (...) {
    end = end_of_failure(std::current_exception(), state->cancel_requested());
  }
  state->set_end(end);
}

template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> body, std::promise<T>* promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(body));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

}  // namespace detail

template <class T = void>
class TaskHandle {
 public:
  // What join() gives: for a value task the value, or nothing when the task
  // was cancelled or failed; for a void task whether it completed.
  using JoinResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

  TaskHandle() = default;

  // Asks the task to end at its next suspension point. Any thread; does
  // nothing once the task is over.
  void cancel() const {
    if (state_) state_->cancel();
  }

  bool is_finished() const { return !state_ || state_->finished(); }
  TaskEnd end() const { return state_ ? state_->end() : TaskEnd::kCancelled; }

  // Waits for the task to end. The value is moved out: join once.
  asio::awaitable<JoinResult> join() {
    std::shared_ptr<detail::TaskState<T>> st = state_;
    assert(st);
    co_await park(st, st->mutex(), st->joiners(), [&] { return st->finished_locked(); });
    std::lock_guard<std::mutex> lock(st->mutex());
    if constexpr (std::is_void_v<T>) {
      co_return st->end_locked() == TaskEnd::kCompleted;
    } else {
      if (st->end_locked() != TaskEnd::kCompleted || !st->value) co_return std::nullopt;
      std::optional<T> out = std::move(st->value);
      st->value.reset();
      co_return out;
    }
  }

 private:
  template <class U>
  friend TaskHandle<U> spawn(Runtime& runtime, asio::awaitable<U> body);

  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `body` as a task of `runtime`. Any thread.
template <class T>
TaskHandle<T> spawn(Runtime& runtime, asio::awaitable<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>(runtime, asio::make_strand(runtime.io_context()));
  if (!detail::RuntimeAccess::register_task(runtime, state)) {
    state->refuse();
    return TaskHandle<T>(std::move(state));
  }
  state->launch(detail::run_task<T>(std::move(body), state));
  return TaskHandle<T>(std::move(state));
}

// The run time whose workers serve `executor` (a task's strand, or the I/O
// context's own executor); null for an executor of any other I/O context.
// Code running on the run time finds it from its own executor, so nothing
// below the shell needs the process-wide Runtime::current().
Runtime* runtime_of(const asio::any_io_executor& executor);

// The run time the calling coroutine runs on, or null outside any run time.
inline asio::awaitable<Runtime*> this_runtime() {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return runtime_of(executor);
}

// Starts `body` as a task of the process's run time.
template <class T>
TaskHandle<T> spawn(asio::awaitable<T> body) {
  Runtime* runtime = Runtime::current();
  assert(runtime && "spawn outside the run time");
  return spawn(*runtime, std::move(body));
}

// Runs `body` on the run time and blocks the calling thread (the main thread,
// never a run time thread) until it ends; returns its value or rethrows.
template <class T>
T block_on(Runtime& runtime, asio::awaitable<T> body) {
  assert(!detail::on_runtime_thread() && "block_on inside the run time");
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  asio::co_spawn(asio::make_strand(runtime.io_context()), detail::fulfil<T>(std::move(body), &promise),
                 asio::detached);
  return future.get();
}

template <class T>
T block_on(asio::awaitable<T> body) {
  Runtime* runtime = Runtime::current();
  assert(runtime && "block_on without a run time");
  return block_on(*runtime, std::move(body));
}

// Suspends the calling task for `delay`; cancellable.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

// Suspends the calling task until `when`; cancellable.
inline asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point when) {
  asio::steady_timer timer(co_await asio::this_coro::executor, when);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

// One blocking call's hand-back, raced by the finished job and a
// cancellation of the awaiting task: whichever comes first resumes it.
struct BlockingHandoff {
  BlockingHandoff(WakeHandler h, asio::any_io_executor ex) : handler(std::move(h)), executor(std::move(ex)) {}

  std::atomic<bool> taken{false};
  WakeHandler handler;  // never assigned: see ParkedWaiter
  asio::any_io_executor executor;

  void finish(error_code ec) {
    if (taken.exchange(true)) return;
    ParkedWaiter w{0, std::move(handler), executor};
    resume(w, ec);
  }
};

struct CancelBlocking {
  std::weak_ptr<BlockingHandoff> handoff;
  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (auto h = handoff.lock()) h->finish(asio::error::operation_aborted);
  }
};

// Hands the job to the run time's blocking pool; false when it cannot run.
bool submit_blocking(std::function<void()> job);

template <class R>
struct BlockingOutcome {
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
  std::exception_ptr error;
};

}  // namespace detail

// Runs `work` on a blocking-pool thread and waits for its result (or its
// exception). A cancelled task stops waiting at once; the job itself runs to
// its end and its result is dropped.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
  using R = std::invoke_result_t<F&>;
  auto outcome = std::make_shared<detail::BlockingOutcome<R>>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        auto handoff = std::make_shared<detail::BlockingHandoff>(WakeHandler(std::move(handler)), ex);
        if (slot.is_connected())
          slot.template emplace<detail::CancelBlocking>(detail::CancelBlocking{handoff});
        const bool queued = detail::submit_blocking([handoff, outcome, work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              work();
              outcome->value.emplace();
            } else {
              outcome->value.emplace(work());
            }
          } catch (...) {
            outcome->error = std::current_exception();
          }
          handoff->finish({});
        });
        if (!queued) handoff->finish(make_error_code(boost::system::errc::resource_unavailable_try_again));
      },
      asio::use_awaitable);
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace tvm::runtime
