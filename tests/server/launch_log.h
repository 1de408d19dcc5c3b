#pragma once
// Every program the handlers would start, kept instead of started: the
// platform launcher is replaced for the life of the log.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/launcher.h"

namespace tvm::server::testing {

class LaunchLog {
 public:
  LaunchLog()
      : previous_(platform::set_launcher([this](const std::vector<std::string>& argv) {
          std::lock_guard lock(mutex_);
          launched_.push_back(argv);
          return true;
        })) {}
  ~LaunchLog() { platform::set_launcher(std::move(previous_)); }
  LaunchLog(const LaunchLog&) = delete;
  LaunchLog& operator=(const LaunchLog&) = delete;

  std::vector<std::vector<std::string>> launched() const {
    std::lock_guard lock(mutex_);
    return launched_;
  }

 private:
  platform::Launcher previous_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> launched_;
};

}  // namespace tvm::server::testing
