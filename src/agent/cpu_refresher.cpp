#include "agent/cpu_refresher.h"

#include <utility>

#include "runtime/task.h"

namespace tvm::agent {

CpuRefreshPause timed_cpu_refresh_pause() {
  return []() -> boost::asio::awaitable<void> { co_await runtime::sleep_for(kCpuRefreshPeriod); };
}

boost::asio::awaitable<void> refresh_cpu_usage_loop(std::function<void()> refresh, CpuRefreshPause pause) {
  for (;;) {
    co_await pause();
    // A copy: a cancelled wait leaves the job running after this frame is gone.
    auto job = [refresh] { refresh(); };
    co_await runtime::run_blocking(std::move(job));
  }
}

}  // namespace tvm::agent
