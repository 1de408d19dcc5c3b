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

#include "platform/gui/desktop_stand_ins.h"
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
  return tvm::testing::eval_in_page(probe, script);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVM_REQUIRE_XVFB();
    ASSERT_TRUE(platform::gui::start_toolkit());
    stand_ins_.take_launches();
  }

  void TearDown() override { stand_ins_.restore(); }

  // Opens the window and runs `scenario` once the first page has loaded.
  // The boxes the window asks are answered by `answer` (see asked()).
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
    return run_central_window(stand_ins_.services(), std::move(options));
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

  // Answers every box with `answer` and records it (inside the scenario;
  // until then the window's boxes are dialogs).
  void answer_boxes(platform::BoxAnswer answer) { stand_ins_.answer_boxes(answer); }

  // The addresses handed to the browser (each start's last argument).
  std::vector<std::string> launched() {
    std::vector<std::string> out;
    for (const std::vector<std::string>& argv : stand_ins_.launches())
      out.push_back(argv.empty() ? "" : argv.back());
    return out;
  }

  // The texts of the boxes asked.
  std::vector<std::string> asked() {
    std::vector<std::string> out;
    for (const platform::MessageBoxRequest& request : stand_ins_.boxes()) out.push_back(request.text);
    return out;
  }

  CentralWindowProbe* probe_ = nullptr;

 private:
  std::unique_ptr<PageServer> page_;
  tvm::testing::DesktopStandIns stand_ins_;
};

}  // namespace tvm::shell::testing
