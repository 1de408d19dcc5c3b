#pragma once
// Drives the central's window inside its own loop: the scenario runs once
// the first page has loaded, waits by turning the loop (never by sleeping)
// and ends the window when it returns.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gui/loop_wait.h"
#include "platform/gui/toolkit.h"
#include "platform/gui/xvfb.h"
#include "platform/launcher.h"
#include "platform/message_box.h"
#include "shell/central_window.h"
#include "shell/window/page_server.h"

namespace tvm::shell::testing {

using tvm::testing::spin_until;

// Runs a script in the top document and returns its result as text.
inline std::string eval(CentralWindowProbe& probe, const std::string& script) {
  std::optional<std::string> result;
  probe.evaluate(script, [&result](std::string text) { result = std::move(text); });
  spin_until([&] { return result.has_value(); }, "script: " + script);
  return result.value_or("");
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVM_REQUIRE_XVFB();
    ASSERT_TRUE(platform::gui::start_toolkit());
    platform::set_launcher([this](const std::vector<std::string>& argv) {
      std::lock_guard lock(mutex_);
      launched_.push_back(argv.empty() ? "" : argv.back());
      return true;
    });
  }

  void TearDown() override {
    platform::set_launcher({});
    platform::set_message_box_backend({});
  }

  // Opens the window and runs `scenario` once the first page has loaded.
  // The boxes the window asks are answered by `answer` (recorded in asked_).
  void run_window(CentralWindowOptions options, std::function<void(CentralWindowProbe&)> scenario) {
    options.on_open = [this, scenario](CentralWindowProbe& probe) {
      probe_ = &probe;
      probe.on_page_loaded = [this, scenario, started = false](std::string_view) mutable {
        if (started) return;
        started = true;
        platform::gui::loop_poster()->post([this, scenario] {
          scenario(*probe_);
          probe_->quit();
        });
      };
    };
    run_guarded(std::move(options));
    probe_ = nullptr;
  }

  // Runs the window to its end; a window that never ends fails the test.
  int run_guarded(CentralWindowOptions options) {
    const tvm::testing::LoopGuard guard("the window");
    return run_central_window(std::move(options));
  }

  // A window on a stand-in central that serves one page (page_url()).
  CentralWindowOptions one_page_window(const std::filesystem::path& data_dir) {
    page_ = std::make_unique<PageServer>(
        std::map<std::string, std::string>{{"/", "<!doctype html><html><body>central</body></html>"}});
    CentralWindowOptions options;
    options.url = page_url();
    options.data_dir = data_dir;
    return options;
  }

  std::string page_url() const { return page_->origin() + "/"; }

  // Answers every box with `answer` and records its text. Installed after
  // the window installed the dialogs (inside the scenario).
  void answer_boxes(platform::BoxAnswer answer) {
    platform::set_message_box_backend([this, answer](const platform::MessageBoxRequest& request) {
      std::lock_guard lock(mutex_);
      asked_.push_back(request.text);
      return answer;
    });
  }

  std::vector<std::string> launched() {
    std::lock_guard lock(mutex_);
    return launched_;
  }

  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  CentralWindowProbe* probe_ = nullptr;

 private:
  std::unique_ptr<PageServer> page_;
  std::mutex mutex_;
  std::vector<std::string> launched_;
  std::vector<std::string> asked_;
};

}  // namespace tvm::shell::testing
