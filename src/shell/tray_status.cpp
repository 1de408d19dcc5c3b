#include "shell/tray_status.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "base/log.h"
#include "hub/central_state.h"
#include "records/domain.h"

namespace tvm::shell {

TrayStatus summarize_tray_status(const hub::CentralState& state, std::atomic<std::uint32_t>& last_failing) {
  // A copy, so the runtimes' lock is held for the copy alone.
  const records::RoomRuntimeMap runtimes = state.rooms.copy_runtimes();

  std::uint32_t monitored = 0;
  std::uint32_t failing = 0;
  std::uint32_t attention = 0;
  for (const auto& [id, runtime] : runtimes) {
    if (runtime.severity == records::Severity::Danger) ++failing;
    if (runtime.severity == records::Severity::Warn) ++attention;
    if (runtime.severity != records::Severity::Off) ++monitored;
  }

  TrayStatus status;
  if (failing > 0) {
    status.colour = "red";
  } else if (attention > 0) {
    status.colour = "amber";
  } else if (monitored > 0) {
    status.colour = "green";
  } else {
    status.colour = "gray";
  }
  const std::uint32_t previous = last_failing.exchange(failing);
  status.rose = previous < failing;
  status.tooltip = fmt::format("TARVO Vondra Monitor\n{} sala(s) monitoradas · {} em falha · {} em atenção",
                               monitored, failing, attention);
  return status;
}

TrayStatusProvider central_tray_status_provider(std::shared_ptr<hub::CentralState> state) {
  auto last_failing = std::make_shared<std::atomic<std::uint32_t>>(0);
  return [state = std::move(state), last_failing = std::move(last_failing)] {
    return summarize_tray_status(*state, *last_failing);
  };
}

TrayStatusThread::TrayStatusThread(TrayStatusProvider provider, TrayStatusPost post,
                                   std::chrono::milliseconds interval)
    : thread_([this, provider = std::move(provider), post = std::move(post), interval]() mutable {
        run(std::move(provider), std::move(post), interval);
      }) {}

TrayStatusThread::~TrayStatusThread() {
  stop();
}

void TrayStatusThread::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // A stop asked from inside a post cannot join its own thread; the loop
  // sees the flag as soon as the post returns.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// The provider and the post function are this call's own, taken by value: they
// are released on the thread as it ends, whether the window's loop went away
// or stop() ran.
// NOLINTNEXTLINE(performance-unnecessary-value-param): owned on purpose, as above
void TrayStatusThread::run(TrayStatusProvider provider, TrayStatusPost post,
                           std::chrono::milliseconds interval) {
  try {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
      lock.unlock();
      if (!post(provider())) return;
      lock.lock();
    }
  } catch (const std::exception& e) {
    base::log_warn(fmt::format("status da bandeja encerrado: {}", e.what()));
  }
}

}  // namespace tvm::shell
