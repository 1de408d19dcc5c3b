// The run time: its threads, tasks, cancellation, blocking pool and Ctrl+C.

#include "runtime/blocking_pool.h"
#include "runtime/broadcast.h"
#include "runtime/ctrl_c.h"
#include "runtime/oneshot.h"
#include "runtime/runtime_test_util.h"
#include "runtime/semaphore.h"
#include "runtime/unbounded_queue.h"
#include "runtime/watch.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tvm::runtime {
namespace {

using testing::RuntimeTest;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Reads the first line of a proc comm file, which holds a thread's name; a file that cannot be
// read gives an empty string.
std::string read_comm(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string name;
  std::getline(in, name);
  return name;
}

// Walks the one entry per thread under /proc/self/task and counts the threads whose name equals
// name.
int count_threads_named(const std::string& name) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    if (read_comm(entry.path() / "comm") == name) ++n;
  }
  return n;
}

std::string this_thread_name() {
  // Uses the kernel thread id from the gettid syscall, because std::thread ids do not match the
  // entries under /proc.
  return read_comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
}

// Lets `n` threads wait for each other, with a bound.
class Rendezvous {
 public:
  explicit Rendezvous(std::size_t n) : n_(n) {}
  // Counts this arrival, wakes every waiter when the last one arrives, then waits up to
  // testing::kLimit; returns false if not everyone arrived in time.
  bool arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (++arrived_ == n_) cv_.notify_all();
    return cv_.wait_for(lock, testing::kLimit, [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t n_;
  std::size_t arrived_ = 0;
};

TEST_F(RuntimeTest, RunsExactlyFourWorkersNamedKpwWorker) {
  // Four handlers that only finish together: proves four workers run at once
  // and that each has started (and named itself) before the count. The
  // handlers share the meeting rather than the test's stack: when the wait
  // times out on a loaded machine the test returns while they still run.
  struct Meeting {
    // One place for each worker plus one for the test thread, so the test goes on only when every
    // worker is inside a handler at the same time.
    Rendezvous all{Runtime::kWorkerThreads + 1};
    std::vector<std::string> names = std::vector<std::string>(Runtime::kWorkerThreads);
  };
  auto meeting = std::make_shared<Meeting>();
  for (std::size_t i = 0; i < Runtime::kWorkerThreads; ++i) {
    asio::post(runtime_->io_context(), [meeting, i] {
      meeting->names[i] = this_thread_name();
      meeting->all.arrive_and_wait();
    });
  }
  ASSERT_TRUE(meeting->all.arrive_and_wait());
  // Blocking-pool threads carry the same name, as the pool tests below show, so this count holds
  // only while none of them is alive.
  EXPECT_EQ(count_threads_named("kpw-worker"), 4);
  for (const std::string& n : meeting->names) EXPECT_EQ(n, "kpw-worker");
}

TEST_F(RuntimeTest, CodeOnTheRunTimeFindsItFromItsExecutor) {
  // this_runtime, awaited on the run time, gives back the run time that owns the current executor.
  EXPECT_EQ(run(this_runtime()), runtime_.get());
  EXPECT_EQ(runtime_of(runtime_->io_context().get_executor()), runtime_.get());
  // An executor of another I/O context belongs to no run time.
  asio::io_context other;
  EXPECT_EQ(runtime_of(other.get_executor()), nullptr);
  // A default-constructed any_io_executor wraps no executor, so it also maps to no run time.
  EXPECT_EQ(runtime_of(asio::any_io_executor()), nullptr);
}

TEST_F(RuntimeTest, BlockingWorkReturnsItsValueFromAPoolThread) {
  // run_blocking runs the function on a pool thread and resumes the coroutine with its return
  // value.
  auto [name, pid] = run([]() -> asio::awaitable<std::pair<std::string, pid_t>> {
    co_return co_await run_blocking(
        [] { return std::make_pair(this_thread_name(), pid_t(::syscall(SYS_gettid))); });
  }());
  EXPECT_EQ(name, "kpw-worker");
  // The job ran on a thread other than the test's, even though that thread carries the worker
  // name.
  EXPECT_NE(pid, ::syscall(SYS_gettid));
  // An exception thrown by the job is rethrown at the co_await and from there out of run.
  EXPECT_THROW(run(run_blocking([]() -> int { throw std::runtime_error("falhou"); })), std::runtime_error);
}

TEST_F(RuntimeTest, BlockOnReturnsValueOrRethrows) {
  // run blocks the calling thread until the awaitable ends, then gives its value or rethrows its
  // exception.
  EXPECT_EQ(run([]() -> asio::awaitable<int> { co_return 42; }()), 42);
  EXPECT_THROW(run([]() -> asio::awaitable<void> {
                 throw std::logic_error("x");
                 co_return;
               }()),
               std::logic_error);
}

TEST_F(RuntimeTest, TaskThatThrowsEndsAloneAndOthersGoOn) {
  auto [tx, rx] = make_oneshot<int>();
  // The exception ends only this task: join gives nullopt and end reports kFailed, while the other
  // task still completes.
  auto bad = spawn(*runtime_, []() -> asio::awaitable<int> {
    throw std::runtime_error("invariante violada");
    co_return 0;
  }());
  auto good = spawn(*runtime_, [](OneShot<int>::Receiver r) -> asio::awaitable<int> {
    co_return (co_await r.recv()).value_or(-1);
  }(std::move(rx)));
  EXPECT_EQ(run(bad.join()), std::nullopt);
  EXPECT_EQ(bad.end(), TaskEnd::kFailed);
  tx.send(5);
  EXPECT_EQ(run(good.join()), std::optional<int>(5));
  EXPECT_EQ(good.end(), TaskEnd::kCompleted);
}

TEST_F(RuntimeTest, DroppedHandleDoesNotCancel) {
  auto [tx, rx] = make_oneshot<int>();
  auto [done_tx, done_rx] = make_oneshot<int>();
  // The handle returned by spawn is discarded at once; the task still runs to completion and
  // reports through done.
  spawn(*runtime_, [](OneShot<int>::Receiver r, OneShot<int>::Sender done) -> asio::awaitable<void> {
    done.send((co_await r.recv()).value_or(-1) * 2);
  }(std::move(rx), std::move(done_tx)));
  tx.send(21);
  EXPECT_EQ(run(done_rx.recv()), std::optional<int>(42));
}

// A task parked in one kind of wait, and what keeps that wait from ending.
struct ParkedCase {
  const char* name;
  // Builds the waiting coroutine; anything that must stay alive for the wait to stay pending goes
  // into keep.
  std::function<asio::awaitable<void>(std::shared_ptr<void>& keep)> make;
};

// Wraps any value in a shared_ptr<void> so the case table can hold keep-alives of different types.
template <class T>
std::shared_ptr<void> keep(T value) {
  return std::make_shared<T>(std::move(value));
}

// Each entry parks in a different kind of wait that would last an hour or forever, so only
// cancellation can end it during the test.
const ParkedCase kParkedCases[] = {
    {"timer", [](std::shared_ptr<void>&) { return sleep_for(std::chrono::hours(1)); }},
    {"broadcast",
     [](std::shared_ptr<void>& k) {
       auto feed = std::make_shared<Broadcast<int>>(16);
       auto rx = std::make_shared<Broadcast<int>::Receiver>(feed->subscribe());
       // The feed is kept alive, so the receiver is never told of a close and recv stays pending.
       k = keep(std::make_pair(feed, rx));
       return [](std::shared_ptr<Broadcast<int>::Receiver> r) -> asio::awaitable<void> {
         co_await r->recv();
       }(rx);
     }},
    {"watch",
     [](std::shared_ptr<void>& k) {
       auto w = std::make_shared<Watch<int>>(0);
       k = w;
       return [](Watch<int>::Receiver r) -> asio::awaitable<void> { co_await r.changed(); }(w->subscribe());
     }},
    {"change notice",
     [](std::shared_ptr<void>& k) {
       auto n = std::make_shared<ChangeNotice>();
       k = n;
       return [](ChangeNotice::Receiver r) -> asio::awaitable<void> { co_await r.changed(); }(n->subscribe());
     }},
    {"queue",
     [](std::shared_ptr<void>& k) {
       auto [tx, rx] = make_unbounded_queue<int>();
       k = keep(std::move(tx));
       return
           [](UnboundedQueue<int>::Receiver r) -> asio::awaitable<void> { co_await r.recv(); }(std::move(rx));
     }},
    {"one-shot",
     [](std::shared_ptr<void>& k) {
       auto [tx, rx] = make_oneshot<int>();
       k = keep(std::move(tx));
       return [](OneShot<int>::Receiver r) -> asio::awaitable<void> { co_await r.recv(); }(std::move(rx));
     }},
    {"semaphore",
     [](std::shared_ptr<void>& k) {
       auto s = std::make_shared<Semaphore>(0);
       k = s;
       return [](std::shared_ptr<Semaphore> sem) -> asio::awaitable<void> { co_await sem->acquire(); }(s);
     }},
    {"join",
     [](std::shared_ptr<void>& k) {
       // The other task sleeps for an hour, and the deleter of the keep-alive cancels it when the
       // case releases keep_alive, so it does not outlive the case.
       auto other = std::make_shared<TaskHandle<void>>(spawn(sleep_for(std::chrono::hours(1))));
       k = std::shared_ptr<void>(other.get(), [other](void*) { other->cancel(); });
       return [](std::shared_ptr<TaskHandle<void>> h) -> asio::awaitable<void> { co_await h->join(); }(other);
     }},
    {"either of two waits",
     [](std::shared_ptr<void>&) {
       // Cancelled, both branches end with the cancellation: awaitable
       // operators report that as multiple_exceptions.
       return []() -> asio::awaitable<void> {
         using namespace asio::experimental::awaitable_operators;
         auto first = sleep_for(std::chrono::hours(1));
         auto second = sleep_for(std::chrono::hours(1));
         co_await (std::move(first) || std::move(second));
       }();
     }},
    {"blocking job",
     [](std::shared_ptr<void>& k) {
       auto release = std::make_shared<std::promise<void>>();
       auto gate = release->get_future().share();
       // Cancelling the task does not unblock g.wait(); this deleter fulfils the promise when
       // keep_alive is reset, which lets the pool thread finish.
       k = std::shared_ptr<void>(release.get(), [release](void*) { release->set_value(); });
       return [](std::shared_future<void> g) -> asio::awaitable<void> {
         // Named, not written inside the co_await: g++ 12 destroys a lambda
         // temporary of a co_await expression twice.
         auto wait_for_gate = [g] { g.wait(); };
         co_await run_blocking(std::move(wait_for_gate));
       }(gate);
     }},
};

TEST_F(RuntimeTest, CancelEndsTaskParkedInAnyWait) {
  for (const ParkedCase& c : kParkedCases) {
    SCOPED_TRACE(c.name);
    // Declared before the task so everything the wait needs outlives both the cancel and the join.
    std::shared_ptr<void> keep_alive;
    auto body = c.make(keep_alive);
    auto [parked_tx, parked_rx] = make_oneshot<bool>();
    auto task = spawn(*runtime_,
                      [](asio::awaitable<void> wait, OneShot<bool>::Sender parked) -> asio::awaitable<void> {
                        parked.send(true);  // the wait starts in this same turn of the task's strand
                        co_await std::move(wait);
                      }(std::move(body), std::move(parked_tx)));
    // The test cancels only after the task reports that it reached the wait.
    EXPECT_EQ(run(parked_rx.recv()), std::optional<bool>(true));
    task.cancel();
    // join of a cancelled void task gives false.
    EXPECT_FALSE(run(task.join()));
    EXPECT_EQ(task.end(), TaskEnd::kCancelled);
    // Released only after the join, so no case ends its own wait before the cancel does.
    keep_alive.reset();
  }
}

TEST_F(RuntimeTest, CancelledQueueWaitLeavesLaterValuesForTheNextReceive) {
  auto [tx, rx] = make_unbounded_queue<int>();
  auto [parked_tx, parked_rx] = make_oneshot<bool>();
  auto task = spawn(
      *runtime_, [](UnboundedQueue<int>::Receiver& r, OneShot<bool>::Sender parked) -> asio::awaitable<void> {
        parked.send(true);
        co_await r.recv();
      }(rx, std::move(parked_tx)));
  run(parked_rx.recv());
  task.cancel();
  run(task.join());
  // The cancelled recv must not hold a claim on a later value, so 9 goes to the next receive.
  tx.send(9);
  EXPECT_EQ(run(rx.recv()), std::optional<int>(9));
}

TEST_F(RuntimeTest, ShutdownEndsEveryTask) {
  auto n = std::make_shared<ChangeNotice>();
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    // Each task waits on changed in an endless loop and nothing calls notify, so only shutdown can
    // end them.
    tasks.push_back(spawn(*runtime_, [](ChangeNotice::Receiver r) -> asio::awaitable<void> {
      for (;;) co_await r.changed();
    }(n->subscribe())));
  }
  tasks.push_back(spawn(*runtime_, sleep_for(std::chrono::hours(1))));
  // shutdown cancels every task and returns only once none is left, as a task_count of 0 shows.
  runtime_->shutdown();
  EXPECT_EQ(runtime_->task_count(), 0u);
  for (auto& t : tasks) {
    EXPECT_TRUE(t.is_finished());
    EXPECT_EQ(t.end(), TaskEnd::kCancelled);
  }
  // Refused after shutdown, and the handles stay harmless.
  auto late = spawn(*runtime_, sleep_for(1ms));
  EXPECT_TRUE(late.is_finished());
  late.cancel();
  runtime_.reset();
  // The handle outlives its run time, and calling cancel on it still does nothing.
  tasks.front().cancel();
}

// Parameterised by the number of the signal to send.
class CtrlCTest : public RuntimeTest, public ::testing::WithParamInterface<int> {};

TEST_P(CtrlCTest, WaitEndsOnSignal) {
  std::promise<void> armed;
  auto armed_future = armed.get_future();
  // The callback runs once the wait is armed; a signal sent before that would meet its default
  // action, which ends the test process.
  auto wait = spawn(*runtime_, wait_for_ctrl_c([&armed] { armed.set_value(); }));
  ASSERT_EQ(armed_future.wait_for(testing::kLimit), std::future_status::ready);
  // kill on this process's own id delivers the signal as if it came from outside.
  ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
  EXPECT_TRUE(run(wait.join()));
  EXPECT_EQ(wait.end(), TaskEnd::kCompleted);
}

INSTANTIATE_TEST_SUITE_P(Signals, CtrlCTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           // Gives each instance a readable name instead of the signal number.
                           return info.param == SIGINT ? std::string("SIGINT") : std::string("SIGTERM");
                         });

TEST(BlockingPoolTest, StaysWithinItsMaximumAndLetsIdleThreadsGo) {
  // At most 2 threads, each idle thread leaves after 1 ms, and threads carry the run time's worker
  // name.
  BlockingPool pool(2, 1ms, "kpw-worker");
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    // Three jobs block on the gate: two run at once and the third waits in the pool, so the thread
    // count stays at 2.
    ASSERT_TRUE(pool.submit([gate, &done] {
      gate.wait();
      ++done;
    }));
  }
  EXPECT_EQ(pool.thread_count(), 2u);
  open.set_value();
  // Idle threads end after 1 ms; bounded check rather than a fixed sleep.
  const auto until = std::chrono::steady_clock::now() + testing::kLimit;
  // Polls until all three jobs have run and every idle thread has left, or until the limit is
  // reached.
  while ((done < 3 || pool.thread_count() > 0) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(pool.thread_count(), 0u);
  EXPECT_TRUE(pool.submit([] {}));  // starts a new one on demand
  pool.shutdown();
  // After shutdown, submit refuses work and returns false.
  EXPECT_FALSE(pool.submit([] {}));
}

}  // namespace
}  // namespace tvm::runtime
