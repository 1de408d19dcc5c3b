#pragma once
// A top-level window whose whole area is a web view. The window decides
// nothing itself: every question (may the top document go there, what does a
// page message mean, what does closing do) goes to the caller's functions.
// Toolkit thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/tray_pictures.h"

namespace tvm::platform::gui {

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

class WebWindow {
 public:
  // Creates the window visible (maximised when asked) and starts loading the
  // page.
  static std::unique_ptr<WebWindow> open(WebWindowOptions options);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  void hide();
  bool visible() const;
  // Shows, restores from minimised and brings the window forward.
  void show_and_focus();
  // Full screen on the window's monitor, or back to the state before it.
  void toggle_fullscreen();
  bool fullscreen() const;
  void reload();
  // Marks the window as wanting attention (the taskbar entry flashes until
  // it is active); nothing when it already is the active window. It is not
  // shown or raised.
  void request_attention();
  bool wants_attention() const;
  std::string current_uri() const;
  // Ends the page's process as if it had died (what the window then does is
  // tested this way).
  void end_page_process();
  // Runs a script in the top document; the result as text ("" on failure).
  void evaluate(const std::string& script, std::function<void(std::string)> done);

  struct Parts;

 private:
  explicit WebWindow(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace tvm::platform::gui
