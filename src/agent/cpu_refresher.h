#pragma once
// The agent's processor refresher: every 2 s it takes a processor reading, so
// a status asked for at any moment reports the load of a recent interval
// without waiting for one of its own.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

namespace tvm::agent {

inline constexpr std::chrono::seconds kCpuRefreshPeriod{2};

// The wait between two readings; tests hand in one they release by hand.
using CpuRefreshPause = std::function<boost::asio::awaitable<void>()>;

// The real pause: kCpuRefreshPeriod on the run time's timer.
CpuRefreshPause timed_cpu_refresh_pause();

// Forever: the pause (counted from the end of the previous reading), then
// `refresh` on the pool for blocking work (it may wait for the probe's lock).
// Ends only when its task is cancelled.
boost::asio::awaitable<void> refresh_cpu_usage_loop(std::function<void()> refresh, CpuRefreshPause pause);

}  // namespace tvm::agent
