#pragma once
// A value reached only under its own ranked lock: the building block of the
// shared state's services, never exposed by them. Locked work lives in small
// ordinary functions: never hold one of these across co_await.

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "hub/lock_rank.h"

namespace tvm::hub {

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(const LockSite& site, A&&... args) : mutex_(site), value_(std::forward<A>(args)...) {}

  // Runs f(value) with the lock held and returns what f returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<RankedMutex> lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard<RankedMutex> lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  // A copy taken under the lock.
  T copy() const {
    std::lock_guard<RankedMutex> lock(mutex_);
    return value_;
  }

 private:
  mutable RankedMutex mutex_;
  T value_;
};

// A value under a reader-writer lock (the configuration).
template <class T>
class SharedGuarded {
 public:
  template <class... A>
  SharedGuarded(const LockSite& read_site, const LockSite& write_site, A&&... args)
      : mutex_(read_site, write_site), value_(std::forward<A>(args)...) {}

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock<RankedSharedMutex> lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock<RankedSharedMutex> lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  T copy() const {
    std::shared_lock<RankedSharedMutex> lock(mutex_);
    return value_;
  }

 private:
  mutable RankedSharedMutex mutex_;
  T value_;
};

}  // namespace tvm::hub
