#pragma once
// Pool of extra threads for blocking work (file walks, child processes,
// system probes) so that it never stalls the 4 worker threads. Threads are
// started on demand up to a maximum and end after staying idle for a while;
// every one carries the run time's thread name.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvm::runtime {

class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout, std::string thread_name);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; starts a thread when no idle one can take it and the
  // maximum allows. False when the job cannot run: the pool is shut down, or
  // it has no thread and the system refuses a new one.
  bool submit(std::function<void()> job);

  // Drops the jobs not started yet and waits for the running ones.
  void shutdown();

  std::size_t thread_count() const;

 private:
  void thread_main();
  void join_exited();  // with mutex_ held

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  const std::string thread_name_;

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable gone_cv_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> exited_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tvm::runtime
