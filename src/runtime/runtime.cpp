#include "runtime/runtime.h"

#include "base/log.h"
#include "runtime/blocking_pool.h"
#include "runtime/task.h"
#include "runtime/thread_name.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tvm::runtime {

namespace {

std::atomic<Runtime*> g_current{nullptr};

// Ties a run time to its I/O context, so that code running on one of its
// executors finds the run time from that executor alone (runtime_of).
class RuntimeLink : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  // Made with its run time (make_service) before any worker starts; the
  // one-argument form only satisfies use_service, which never creates it.
  explicit RuntimeLink(asio::execution_context& context, Runtime* runtime = nullptr)
      : service(context), runtime_(runtime) {}
  Runtime* runtime() const { return runtime_; }

 private:
  void shutdown() override {}
  Runtime* const runtime_;
};

asio::execution_context::id RuntimeLink::id;

void worker_main(asio::io_context& io) {
  detail::enter_runtime_thread(detail::kRuntimeThreadName);
  // Tasks catch their own failures; what still escapes a handler comes from
  // below them. It costs that handler only: the worker goes back to work.
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      base::log_warn(std::string("falha inesperada no run time assíncrono: ") + e.what());
    } catch (...) {
      base::log_warn("falha inesperada no run time assíncrono");
    }
  }
}

}  // namespace

struct Runtime::Impl {
  // Declared first so that everything holding its executors goes before it.
  asio::io_context io{static_cast<int>(kWorkerThreads)};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::vector<std::thread> workers;
  BlockingPool pool{kMaxBlockingThreads, kBlockingIdle, detail::kRuntimeThreadName};

  mutable std::mutex tasks_mutex;
  std::condition_variable tasks_cv;
  std::unordered_map<detail::TaskCore*, std::shared_ptr<detail::TaskCore>> tasks;
  bool stopping = false;
  bool stopped = false;

  void stop_workers() {
    work.reset();
    io.stop();
    for (std::thread& t : workers) t.join();
    workers.clear();
  }
};

Runtime::Runtime() : impl_(std::make_unique<Impl>()) {
  asio::make_service<RuntimeLink>(impl_->io, this);
  try {
    for (std::size_t i = 0; i < kWorkerThreads; ++i) {
      impl_->workers.emplace_back([io = &impl_->io] { worker_main(*io); });
    }
  } catch (...) {
    impl_->stop_workers();
    throw;
  }
  Runtime* expected = nullptr;
  const bool only_one = g_current.compare_exchange_strong(expected, this);
  assert(only_one && "one run time per process");
  (void)only_one;
}

Runtime::~Runtime() {
  // shutdown() fails only when it cannot post a cancellation or join a worker;
  // the workers would then outlive the I/O context they run, so the process
  // ends here rather than in a worker touching freed memory.
  try {
    shutdown();
  } catch (...) {
    std::terminate();
  }
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

void Runtime::shutdown() {
  assert(!detail::on_runtime_thread() && "shutdown from inside the run time");
  Impl& im = *impl_;
  std::vector<std::shared_ptr<detail::TaskCore>> live;
  {
    std::lock_guard<std::mutex> lock(im.tasks_mutex);
    if (im.stopping) return;
    im.stopping = true;
    for (auto& entry : im.tasks) live.push_back(entry.second);
  }
  for (auto& task : live) task->cancel();
  live.clear();
  {
    std::unique_lock<std::mutex> lock(im.tasks_mutex);
    im.tasks_cv.wait_for(lock, kShutdownGrace, [&] { return im.tasks.empty(); });
  }
  im.stop_workers();
  im.pool.shutdown();

  // Tasks that did not unwind in time stay suspended until the I/O context
  // is destroyed; their handles must not keep its strands.
  std::unordered_map<detail::TaskCore*, std::shared_ptr<detail::TaskCore>> left;
  {
    std::lock_guard<std::mutex> lock(im.tasks_mutex);
    left.swap(im.tasks);
    im.stopped = true;
  }
  for (auto& entry : left) entry.second->abandon();
}

asio::io_context& Runtime::io_context() {
  return impl_->io;
}

BlockingPool& Runtime::blocking_pool() {
  return impl_->pool;
}

std::size_t Runtime::task_count() const {
  std::lock_guard<std::mutex> lock(impl_->tasks_mutex);
  return impl_->tasks.size();
}

Runtime* Runtime::current() {
  return g_current.load();
}

Runtime* runtime_of(const asio::any_io_executor& executor) {
  if (!executor) return nullptr;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<RuntimeLink>(context)) return nullptr;
  return asio::use_service<RuntimeLink>(context).runtime();
}

std::unique_ptr<Runtime> build_runtime() {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return std::unique_ptr<Runtime>(new Runtime());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "não foi possível criar o run time assíncrono: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
}

namespace detail {

bool RuntimeAccess::register_task(Runtime& runtime, const std::shared_ptr<TaskCore>& task) {
  Runtime::Impl& im = *runtime.impl_;
  std::lock_guard<std::mutex> lock(im.tasks_mutex);
  if (im.stopping) return false;
  im.tasks.emplace(task.get(), task);
  return true;
}

void RuntimeAccess::unregister_task(Runtime& runtime, TaskCore* task) {
  Runtime::Impl& im = *runtime.impl_;
  std::lock_guard<std::mutex> lock(im.tasks_mutex);
  im.tasks.erase(task);
  if (im.tasks.empty()) im.tasks_cv.notify_all();
}

void TaskCore::complete() {
  std::vector<ParkedWaiter> joiners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    joiners = joiners_.take_all();
  }
  resume_all(joiners);
  // The coroutine is still unwinding below this handler; the strand and the
  // cancellation hook are let go in a later turn of the strand.
  asio::post(*strand_, [self = shared_from_this()] {
    self->signal_.slot().clear();
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->strand_.reset();
    }
    RuntimeAccess::unregister_task(*self->runtime_, self.get());
  });
}

void TaskCore::abandon() {
  std::vector<ParkedWaiter> joiners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    if (end_ == TaskEnd::kRunning) end_ = TaskEnd::kCancelled;
    joiners = joiners_.take_all();
    strand_.reset();
  }
  signal_.slot().clear();
}

void log_task_failure(std::string_view what) {
  base::log_warn(std::string("tarefa encerrada por falha: ") + std::string(what));
}

TaskEnd end_of_failure(std::exception_ptr error, bool cancel_requested) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const asio::multiple_exceptions& e) {
    return end_of_failure(e.first_exception(), cancel_requested);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted && cancel_requested) return TaskEnd::kCancelled;
    log_task_failure(e.what());
  } catch (const std::exception& e) {
    log_task_failure(e.what());
  } catch (...) {
    log_task_failure("exceção desconhecida");
  }
  return TaskEnd::kFailed;
}

bool submit_blocking(std::function<void()> job) {
  Runtime* runtime = Runtime::current();
  assert(runtime && "blocking work outside the run time");
  return runtime->blocking_pool().submit(std::move(job));
}

}  // namespace detail

}  // namespace tvm::runtime
