#pragma once
// The desktop as the program uses it: the toolkit's loop on the main thread,
// web windows, an icon in the notification area and modal dialogs. The
// toolkit itself lives in a module of its own (platform/gui, built as
// libtvm_desktop.so beside the executable) that is loaded only when a window
// or an icon is about to be shown, so a process without one maps none of the
// desktop's libraries. Only standard types cross this interface: the module
// and the executable share no other code and no globals.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/launcher.h"
#include "platform/message_box.h"
#include "platform/tray_pictures.h"

namespace tvm::platform {

// ---- The notification area ----

enum class TrayItemKind {
  kAction,  // runs `activate` when chosen
  kText,    // a line of text that cannot be chosen
  kCheck,   // a check mark the menu toggles before `activate` runs
};

struct TrayMenuItem {
  std::string label;  // empty: a separator
  std::function<void()> activate;
  TrayItemKind kind = TrayItemKind::kAction;
  bool checked = false;  // a check item's state at start
};

struct TrayIconOptions {
  std::string id;                     // the item's identity on the desktop
  std::filesystem::path picture_dir;  // where the pictures are written for the desktop to read
  std::vector<TrayMenuItem> menu;
  // Index of the menu item a middle click on the icon runs (-1: none).
  int secondary_item = -1;
};

// An icon with its menu (StatusNotifierItem). Toolkit thread only.
class DesktopTray {
 public:
  virtual ~DesktopTray() = default;
  // Shows the picture of `colour` (written once per colour).
  virtual void set_picture(std::string_view colour, const Picture& picture) = 0;
  // The desktop shows the icon's title as its tooltip.
  virtual void set_tooltip(std::string_view text) = 0;
  // The menu's items, by their index in TrayIconOptions::menu.
  virtual void set_label(std::size_t index, std::string_view label) = 0;
  virtual std::string label(std::size_t index) const = 0;
  // Sets a check item's mark without running its `activate`.
  virtual void set_checked(std::size_t index, bool checked) = 0;
  virtual bool checked(std::size_t index) const = 0;
  // Chooses the item as the menu does (a check item toggles first).
  virtual void activate(std::size_t index) = 0;
};

// ---- Windows ----

struct WebWindowOptions {
  std::string url;                    // the first page
  std::filesystem::path profile_dir;  // the web view's stored data and cache
  std::string title;
  int width = 1600;  // restored size
  int height = 960;
  int min_width = 1000;
  int min_height = 620;
  // Opens maximised (the dashboard) or at its restored size.
  bool maximized = true;
  const Picture* icon = nullptr;  // none: no window icon
  // Run at document start in the top frame only; it posts to `message_handler`.
  std::string bridge_script;
  std::string message_handler;
  // May the top document load `target`? Asked for every page the top
  // document is about to show (frames inside the page load freely).
  std::function<bool(std::string_view target)> stays;
  // A text posted to the handler, with the address of the top document then.
  std::function<void(std::string_view text, std::string_view page_uri)> on_page_message;
  // An address that leaves the window: a refused top-document load or a
  // request for a new window.
  std::function<void(std::string_view address)> on_outside_address;
  // The operator asked to close the window; the window stays until told.
  std::function<void()> on_close_request;
  // The web view cannot show pages (its process died before the first page
  // was shown); the reason.
  std::function<void(std::string_view reason)> on_unusable;
  // The top document finished loading (tests wait on it).
  std::function<void(std::string_view uri)> on_page_loaded;
};

// A top-level window whose whole area is a web view. The window decides
// nothing itself: every question goes to the functions of its options.
// Toolkit thread only.
class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  // Shows, restores from minimised and brings the window forward.
  virtual void show_and_focus() = 0;
  // Full screen on the window's monitor, or back to the state before it.
  virtual void toggle_fullscreen() = 0;
  virtual bool fullscreen() const = 0;
  virtual void reload() = 0;
  // Marks the window as wanting attention (the taskbar entry flashes until
  // it is active); nothing when it already is the active window.
  virtual void request_attention() = 0;
  virtual bool wants_attention() const = 0;
  virtual std::string current_uri() const = 0;
  // Ends the page's process as if it had died.
  virtual void end_page_process() = 0;
  // Runs a script in the top document; the result as text ("" on failure).
  virtual void evaluate(const std::string& script, std::function<void(std::string)> done) = 0;
};

// Runs its tick from the loop for as long as it lives. Made and destroyed on
// the toolkit's thread.
class DesktopTimer {
 public:
  virtual ~DesktopTimer() = default;
};

// ---- The toolkit ----

// The toolkit of the process (there is one: it owns the main thread's loop).
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Starts the toolkit on the calling thread; false when there is no display
  // to talk to. Later calls return the first answer.
  virtual bool start() = 0;
  virtual bool on_toolkit_thread() const = 0;
  // Hands work to the loop from any thread, never running it in place. Once
  // the loop has ended every post fails and the work is dropped.
  virtual bool post(std::function<void()> work) = 0;
  virtual std::unique_ptr<DesktopTimer> every(std::chrono::milliseconds interval,
                                              std::function<void()> tick) = 0;
  // Runs the loop until quit_loop(); quit_loop also dismisses every box still
  // open inside it (answered as closed).
  virtual void run_loop() = 0;
  virtual void quit_loop() = 0;
  // A modal dialog on top of every window; from another thread it is handed
  // to the loop and the caller waits. Nothing when the loop cannot take it.
  virtual std::optional<BoxAnswer> show_dialog(const MessageBoxRequest& request) = 0;
  // None when the desktop has no notification area (or the pictures' folder
  // cannot be written): the caller then runs without an icon.
  virtual std::unique_ptr<DesktopTray> create_tray(TrayIconOptions options, std::string_view colour,
                                                   const Picture& picture) = 0;
  // Visible (maximised when asked), loading its first page.
  virtual std::unique_ptr<DesktopWindow> open_window(WebWindowOptions options) = 0;
};

// The boxes of a started desktop: its dialogs, and the console where the
// loop can no longer show one.
MessageBoxes desktop_message_boxes(Desktop& desktop);

// What a window or a tray works with: the started desktop, the operator's
// boxes and the launcher of browsers and file managers.
struct DesktopServices {
  Desktop& desktop;
  MessageBoxes boxes;
  Launcher launcher;
};

// ---- The module's entry ----

// The one symbol the module exports (extern "C"): a table whose version the
// loader checks before it touches anything else of it.
inline constexpr std::uint32_t kDesktopModuleVersion = 1;
inline constexpr const char* kDesktopModuleFile = "libtvm_desktop.so";
inline constexpr const char* kDesktopModuleEntry = "tvm_desktop_module";

struct DesktopModule {
  std::uint32_t version;
  Desktop* desktop;
};

using DesktopModuleEntry = const DesktopModule* (*)();

}  // namespace tvm::platform
