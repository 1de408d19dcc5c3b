#pragma once
// Waits of the desktop tests, which run inside the toolkit's loop: they turn
// the loop until what they wait for holds (never by sleeping), and save the
// private X server's screen for a person to look at.

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <utility>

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

// Runs `work` from the loop once it runs (a post through the loop's poster
// made before a loop runs is refused when an earlier loop of this process has
// ended).
inline void in_loop(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// While it lives, a loop that runs longer than two minutes fails the test
// and is ended: a window or tray that never ends cannot hang the suite.
class LoopGuard {
 public:
  explicit LoopGuard(std::string what) : what_(std::move(what)) {
    source_ = g_timeout_add_seconds(
        120,
        [](gpointer data) -> gboolean {
          ADD_FAILURE() << static_cast<LoopGuard*>(data)->what_ << " never ended";
          if (gtk_main_level() > 0) gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  ~LoopGuard() {
    if (g_main_context_find_source_by_id(nullptr, source_) != nullptr) g_source_remove(source_);
  }
  LoopGuard(const LoopGuard&) = delete;
  LoopGuard& operator=(const LoopGuard&) = delete;

 private:
  std::string what_;
  guint source_ = 0;
};

// Waits until the page has drawn two more frames, so a screenshot shows what
// it holds now; `eval` runs a script in the page and returns its result.
inline void wait_for_two_frames(const std::function<std::string(const std::string&)>& eval) {
  eval(
      "window.framesDrawn = 0; requestAnimationFrame(() => requestAnimationFrame(() => { window.framesDrawn "
      "= 2; "
      "})); 'ok'");
  spin_until([&] { return eval("String(window.framesDrawn)") == "2"; }, "two frames");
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
