// The toolkit behind the program's desktop interface, and the module's one
// exported entry.
#include <memory>
#include <optional>
#include <utility>

#include "platform/desktop.h"
#include "platform/gui/dialog.h"
#include "platform/gui/toolkit.h"
#include "platform/gui/tray_icon.h"
#include "platform/gui/web_window.h"

namespace tvm::platform::gui {
namespace {

// Holds no state: each override forwards to the toolkit's free functions or to the TrayIcon and
// WebWindow factories, so the single instance can be handed out freely.
class ToolkitDesktop final : public Desktop {
 public:
  bool start() override { return start_toolkit(); }
  bool on_toolkit_thread() const override { return gui::on_toolkit_thread(); }
  // False once the loop has ended; the work is then dropped.
  bool post(std::function<void()> work) override { return loop_poster()->post(std::move(work)); }
  std::unique_ptr<DesktopTimer> every(std::chrono::milliseconds interval,
                                      std::function<void()> tick) override {
    return std::make_unique<LoopTimer>(interval, std::move(tick));
  }
  void run_loop() override { gui::run_loop(); }
  void quit_loop() override { gui::quit_loop(); }
  std::optional<BoxAnswer> show_dialog(const MessageBoxRequest& request) override {
    return gui::show_dialog(request);
  }
  std::unique_ptr<DesktopTray> create_tray(TrayIconOptions options, std::string_view colour,
                                           const Picture& picture) override {
    // May be null when no notification-area host answers, or its pictures cannot be saved.
    return TrayIcon::create(std::move(options), colour, picture);
  }
  std::unique_ptr<DesktopWindow> open_window(WebWindowOptions options) override {
    return WebWindow::open(std::move(options));
  }
};

}  // namespace

// Every call returns the same instance; the function-local static is initialised once even if
// calls race.
Desktop& toolkit_desktop() {
  // Never destroyed: the loop's callbacks may still reach it while the
  // process ends.
  static auto* const desktop = new ToolkitDesktop();
  return *desktop;
}

}  // namespace tvm::platform::gui

// C linkage and default visibility let a loader look this entry up by name; it returns the same
// static record, pairing kDesktopModuleVersion with the desktop, on every call.
extern "C" __attribute__((visibility("default"))) const tvm::platform::DesktopModule* tvm_desktop_module() {
  static const tvm::platform::DesktopModule module{tvm::platform::kDesktopModuleVersion,
                                                   &tvm::platform::gui::toolkit_desktop()};
  return &module;
}
