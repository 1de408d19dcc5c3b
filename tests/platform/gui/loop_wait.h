#pragma once
// Waits of the desktop tests, which run inside the toolkit's loop: they turn
// the loop until what they wait for holds (never by sleeping), and save the
// private X server's screen for a person to look at.

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace tvm::testing {

// Generous: a sanitized build on a loaded machine starts a web view slowly;
// only a fault ever reaches it.
inline constexpr auto kLoopWaitLimit = std::chrono::seconds(60);

// Turns the loop until `done` holds; false (and a failure) past the limit.
inline bool spin_until(const std::function<bool()>& done, const std::string& what) {
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + kLoopWaitLimit;
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "timed out waiting for " << what;
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

// The whole screen of the private X server as `name` (a PNG file) in `dir`.
inline void save_screenshot(const std::filesystem::path& dir, const std::string& name) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (shot == nullptr) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  gdk_pixbuf_save(shot, (dir / name).c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
}

}  // namespace tvm::testing
