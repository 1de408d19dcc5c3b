#include "runtime/blocking_pool.h"

#include "runtime/thread_name.h"

#include <system_error>
#include <utility>

namespace tvm::runtime {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout,
                           std::string thread_name)
    : max_threads_(max_threads), idle_timeout_(idle_timeout), thread_name_(std::move(thread_name)) {}

BlockingPool::~BlockingPool() {
  shutdown();
}

bool BlockingPool::submit(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_) return false;
  join_exited();
  jobs_.push_back(std::move(job));
  if (jobs_.size() <= idle_) {
    work_cv_.notify_one();
    return true;
  }
  if (threads_.size() >= max_threads_) return true;  // waits for a busy thread
  try {
    // Started under the lock: the new thread cannot look itself up in
    // threads_ before it is registered there.
    std::thread t([this] { thread_main(); });
    const std::thread::id id = t.get_id();
    threads_.emplace(id, std::move(t));
  } catch (const std::system_error&) {
    if (!threads_.empty()) return true;  // a running thread will take it later
    jobs_.pop_back();
    return false;
  }
  return true;
}

void BlockingPool::thread_main() {
  detail::enter_runtime_thread(thread_name_.c_str());
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // the job's captures die outside the lock too
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = work_cv_.wait_for(lock, idle_timeout_, [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woken) break;  // idle for too long
  }
  auto self = threads_.find(std::this_thread::get_id());
  exited_.push_back(std::move(self->second));
  threads_.erase(self);
  gone_cv_.notify_all();
}

void BlockingPool::join_exited() {
  // These threads have left thread_main (or are about to, after releasing
  // the lock); joining them is immediate.
  for (std::thread& t : exited_) t.join();
  exited_.clear();
}

void BlockingPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  dropped.swap(jobs_);
  work_cv_.notify_all();
  gone_cv_.wait(lock, [this] { return threads_.empty(); });
  std::vector<std::thread> exited = std::move(exited_);
  exited_.clear();
  lock.unlock();
  for (std::thread& t : exited) t.join();
  dropped.clear();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

}  // namespace tvm::runtime
