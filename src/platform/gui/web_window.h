#pragma once
// A top-level window whose whole area is a web view (WebKitGTK). The window
// decides nothing itself: every question (may the top document go there,
// what does a page message mean, what does closing do) goes to the caller's
// functions. Toolkit thread only.

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop.h"

namespace tvm::platform::gui {

using platform::WebWindowOptions;

class WebWindow final : public DesktopWindow {
 public:
  // Creates the window visible (maximised when asked) and starts loading the
  // page.
  static std::unique_ptr<WebWindow> open(WebWindowOptions options);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  void hide() override;
  bool visible() const override;
  void show_and_focus() override;
  void toggle_fullscreen() override;
  bool fullscreen() const override;
  void reload() override;
  // It is not shown or raised.
  void request_attention() override;
  bool wants_attention() const override;
  std::string current_uri() const override;
  // What the window then does is tested this way.
  void end_page_process() override;
  void evaluate(const std::string& script, std::function<void(std::string)> done) override;

  struct Parts;

 private:
  explicit WebWindow(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace tvm::platform::gui
