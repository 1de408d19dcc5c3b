#pragma once
// An icon in the desktop's notification area (StatusNotifierItem through
// Ayatana AppIndicator) with a menu. Toolkit thread only.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray_pictures.h"

namespace tvm::platform::gui {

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

// True when a notification-area host is listening on the session bus. No
// session bus is started for the question.
bool tray_host_available();

class TrayIcon {
 public:
  // None when the desktop has no notification area to show it in (or the
  // pictures' folder cannot be written): the caller then runs without one.
  static std::unique_ptr<TrayIcon> create(TrayIconOptions options, std::string_view colour,
                                          const Picture& picture);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Shows the picture of `colour` (written once per colour).
  void set_picture(std::string_view colour, const Picture& picture);
  // The desktop shows the icon's title as its tooltip.
  void set_tooltip(std::string_view text);

  // The menu's items, by their index in TrayIconOptions::menu.
  void set_label(std::size_t index, std::string_view label);
  std::string label(std::size_t index) const;
  // Sets a check item's mark without running its `activate`.
  void set_checked(std::size_t index, bool checked);
  bool checked(std::size_t index) const;
  // Chooses the item as the menu does (a check item toggles first).
  void activate(std::size_t index);

  struct Parts;

 private:
  explicit TrayIcon(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace tvm::platform::gui
