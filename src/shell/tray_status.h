#pragma once
// The tray's summary of the rooms, once a second while the window runs: the
// worst state's colour, a tooltip with three counts, and whether the number
// of failing rooms has just gone up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tvm::hub {
class CentralState;
}

namespace tvm::shell {

struct TrayStatus {
  std::string tooltip;
  std::string colour;  // "red", "amber", "green" or "gray"
  bool rose = false;   // more failing rooms than at the previous pass
};

// One pass over a copy of the room runtimes; exchanges `last_failing`.
TrayStatus summarize_tray_status(const hub::CentralState& state, std::atomic<std::uint32_t>& last_failing);

using TrayStatusProvider = std::function<TrayStatus()>;

// The central's provider: owns a reference to the state and its own
// last-failing counter (starting at 0).
TrayStatusProvider central_tray_status_provider(std::shared_ptr<hub::CentralState> state);

// Hands a status to the window's loop; false once the loop is gone.
using TrayStatusPost = std::function<bool(TrayStatus)>;

// The tray-status thread: every `interval` asks the provider and posts the
// status; it ends by itself when a post fails, and stop() (also run by the
// destructor) wakes and joins it at once.
class TrayStatusThread {
 public:
  TrayStatusThread(TrayStatusProvider provider, TrayStatusPost post,
                   std::chrono::milliseconds interval = std::chrono::seconds(1));
  TrayStatusThread(const TrayStatusThread&) = delete;
  TrayStatusThread& operator=(const TrayStatusThread&) = delete;
  ~TrayStatusThread();
  void stop();

 private:
  void run(TrayStatusProvider provider, TrayStatusPost post, std::chrono::milliseconds interval);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tvm::shell
