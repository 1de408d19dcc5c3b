#pragma once
// The central's desktop window: the dashboard in a web view, and for the
// central proper (not a viewer) a tray icon whose colour follows the rooms,
// with the close and quit questions. Runs the toolkit's loop on the main
// thread and returns when the operator ends it; the caller then runs its
// orderly end (a viewer has none).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/desktop.h"
#include "shell/tray_status.h"

namespace tvm::shell {

struct CentralWindowOptions {
  std::string url;                 // "http://127.0.0.1:{port}/"
  std::filesystem::path data_dir;  // the web view keeps its profile under it
  TrayStatusProvider tray_status;  // empty: a viewer (no tray, no tray updates)
  // Tests shorten the tray's pace and watch the window; empty in the program.
  std::chrono::milliseconds tray_interval{1000};
  std::function<void(class CentralWindowProbe&)> on_open;
};

// What a test may see and do of a running window (toolkit thread only).
class CentralWindowProbe {
 public:
  virtual ~CentralWindowProbe() = default;
  virtual bool visible() const = 0;
  virtual bool fullscreen() const = 0;
  virtual bool wants_attention() const = 0;
  virtual bool has_tray() const = 0;
  virtual std::string current_uri() const = 0;
  virtual void evaluate(const std::string& script, std::function<void(std::string)> done) = 0;
  virtual void request_close() = 0;
  // The tray menu's two items, as if chosen.
  virtual void open_from_tray() = 0;
  virtual void quit_from_tray() = 0;
  virtual void quit() = 0;
  // Ends the web view's page process, as a crash would.
  virtual void end_page_process() = 0;
  std::function<void(std::string_view uri)> on_page_loaded;
  std::function<void(const TrayStatus&)> on_tray_status;
};

// The desktop when a window can be opened: the command line allows one, the
// desktop module and its libraries load (a warning in the log says why not)
// and a display answers. Starts the toolkit on the calling (main) thread; the
// operator's boxes are then its dialogs. Nothing: the console.
std::optional<platform::DesktopServices> start_desktop(bool headless, bool no_window);

// Runs the window until the operator ends it (No to the close question, the
// confirmed quit item, a viewer's Yes, or end_central_window()); 0.
int run_central_window(const platform::DesktopServices& services, CentralWindowOptions options);

// Ends a running window's loop from any thread (Ctrl+C, SIGTERM), dismissing
// a close or quit question still open; false when no loop runs any more.
bool end_central_window(platform::Desktop& desktop);

}  // namespace tvm::shell
