#pragma once
// The async run time of the process: one I/O context served by exactly 4
// worker threads, plus a pool of extra threads for blocking work; every thread
// it starts is named "kpw-worker". Every network and timer task of the program
// runs on it (spawn and block_on live in task.h).
//
// Threads: the main thread only blocks on a few awaitables (block_on) or runs
// a window's event loop; tasks run on the workers, each task on its own
// strand, so one task never runs on two threads at once.
//
// This header stays free of Boost.Asio so it can be included widely.

#include <chrono>
#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tvm::runtime {

class BlockingPool;

namespace detail {
struct RuntimeAccess;
}  // namespace detail

class Runtime {
 public:
  // Fixed: no option or environment variable changes them.
  static constexpr std::size_t kWorkerThreads = 4;
  static constexpr std::size_t kMaxBlockingThreads = 512;
  static constexpr std::chrono::milliseconds kBlockingIdle{10'000};
  // How long shutdown() lets cancelled tasks unwind before it stops anyway.
  static constexpr std::chrono::milliseconds kShutdownGrace{2'000};

  ~Runtime();  // shuts down if shutdown() was not called
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Ends the run time with all its tasks: cancels every task, gives them
  // kShutdownGrace to unwind, stops and joins the workers, then waits for the
  // running blocking jobs. Called from the main thread; later calls do
  // nothing. Task handles stay usable afterwards (cancel does nothing).
  void shutdown();

  boost::asio::io_context& io_context();
  BlockingPool& blocking_pool();

  // Spawned tasks that have not ended yet.
  std::size_t task_count() const;

  // The run time of this process, or null before build_runtime and after it
  // is destroyed.
  static Runtime* current();

 private:
  friend std::unique_ptr<Runtime> build_runtime();
  friend struct detail::RuntimeAccess;
  Runtime();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds the process's one run time and ignores SIGPIPE process-wide (a peer
// that goes away must give a write error, not end the process). A run time
// that cannot be built ends the process at once with a message on standard
// error.
std::unique_ptr<Runtime> build_runtime();

}  // namespace tvm::runtime
