#pragma once
// An icon in the desktop's notification area (StatusNotifierItem through
// Ayatana AppIndicator) with a menu. Toolkit thread only.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "platform/tray_pictures.h"

namespace tvm::platform::gui {

using platform::TrayIconOptions;
using platform::TrayItemKind;
using platform::TrayMenuItem;

// True when a notification-area host is listening on the session bus. No
// session bus is started for the question.
bool tray_host_available();

class TrayIcon final : public DesktopTray {
 public:
  // None when the desktop has no notification area to show it in (or the
  // pictures' folder cannot be written): the caller then runs without one.
  static std::unique_ptr<TrayIcon> create(TrayIconOptions options, std::string_view colour,
                                          const Picture& picture);
  ~TrayIcon() override;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  void set_picture(std::string_view colour, const Picture& picture) override;
  void set_tooltip(std::string_view text) override;
  void set_label(std::size_t index, std::string_view label) override;
  std::string label(std::size_t index) const override;
  void set_checked(std::size_t index, bool checked) override;
  bool checked(std::size_t index) const override;
  void activate(std::size_t index) override;

  struct Parts;

 private:
  explicit TrayIcon(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace tvm::platform::gui
