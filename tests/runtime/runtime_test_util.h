#pragma once
// Helpers for the run time tests: a fresh run time per test and bounded waits.

#include "runtime/runtime.h"
#include "runtime/task.h"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

// ASSERT_* returns, which a coroutine cannot: this fails and co_returns.
#define CO_ASSERT(cond, message)                          \
  do {                                                    \
    if (!(cond)) {                                        \
      ADD_FAILURE() << "failed: " #cond " " << (message); \
      co_return;                                          \
    }                                                     \
  } while (0)

namespace tvm::runtime::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How many times slower the build under test runs our code: ThreadSanitizer
// makes it 5 to 15 times slower, and a loaded machine adds to that. Bounds
// that only a fault should ever reach, and the time-outs a test hands the
// code only so that a fault cannot hang it, stretch by this much.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSlowdown = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int kSlowdown = 4;
#else
inline constexpr int kSlowdown = 1;
#endif
#else
inline constexpr int kSlowdown = 1;
#endif

inline constexpr auto kLimit = 5s * kSlowdown;  // generous: only a hang ever reaches it

template <class T>
using Settled =
    std::pair<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>, std::exception_ptr>;

// `work`'s value or exception as a value: `||` would otherwise wait for the
// other branch when this one throws.
template <class T>
asio::awaitable<Settled<T>> settle(asio::awaitable<T> work) {
  Settled<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      out.first.emplace();
    } else {
      out.first.emplace(co_await std::move(work));
    }
  } catch (...) {
    out.second = std::current_exception();
  }
  co_return out;
}

// `work`, or a failure if it has not ended within `limit`.
template <class T>
asio::awaitable<T> within(asio::awaitable<T> work, std::chrono::steady_clock::duration limit = kLimit) {
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await (settle(std::move(work)) || sleep_for(limit));
  if (raced.index() == 1) throw std::runtime_error("tempo esgotado no teste");
  Settled<T> settled = std::get<0>(std::move(raced));
  if (settled.second) std::rethrow_exception(settled.second);
  if constexpr (!std::is_void_v<T>) co_return std::move(*settled.first);
}

// Returns once `ready()` holds, looking again after each turn of the
// calling coroutine's executor. Tests wait this way for a waiter to park
// (a channel's waiting() count) instead of guessing how long that takes;
// the caller's within() bounds it.
template <class Ready>
asio::awaitable<void> until(Ready ready) {
  const auto executor = co_await asio::this_coro::executor;
  while (!ready()) co_await asio::post(executor, asio::use_awaitable);
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = build_runtime(); }
  void TearDown() override { runtime_.reset(); }

  template <class T>
  T run(asio::awaitable<T> work) {
    return block_on(*runtime_, within(std::move(work)));
  }

  std::unique_ptr<Runtime> runtime_;
};

}  // namespace tvm::runtime::testing
