#pragma once
// A value that is only reached under its own lock. Locked work lives in small
// ordinary functions: never hold one of these across co_await.

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace tvm::hub {

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  // Runs f(value) with the lock held and returns what f returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  // A copy taken under the lock.
  T copy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

  // For the few places that hold two locks in the documented order.
  class Lock {
   public:
    explicit Lock(Guarded& g) : lock_(g.mutex_), value_(&g.value_) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };
  Lock lock() { return Lock(*this); }

 private:
  mutable std::mutex mutex_;
  T value_;
};

// A value under a reader-writer lock (the configuration).
template <class T>
class SharedGuarded {
 public:
  template <class... A>
  explicit SharedGuarded(A&&... args) : value_(std::forward<A>(args)...) {}

  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  T copy() const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_;
};

}  // namespace tvm::hub
