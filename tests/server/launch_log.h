#pragma once
// Every program the handlers would start, kept instead of started: the
// routes are given the log's launcher.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/launcher.h"

namespace tvm::server::testing {

class LaunchLog {
 public:
  LaunchLog() = default;
  LaunchLog(const LaunchLog&) = delete;
  LaunchLog& operator=(const LaunchLog&) = delete;

  // The launcher to hand the routes (RouterOptions::launcher); it must not
  // outlive the log.
  platform::Launcher launcher() {
    return platform::Launcher([this](const std::vector<std::string>& argv) {
      std::lock_guard lock(mutex_);
      launched_.push_back(argv);
      return true;
    });
  }

  std::vector<std::vector<std::string>> launched() const {
    std::lock_guard lock(mutex_);
    return launched_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> launched_;
};

}  // namespace tvm::server::testing
