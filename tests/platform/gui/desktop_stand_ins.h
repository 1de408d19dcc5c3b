#pragma once
// What the desktop tests put in place of the operator's desktop: programs the
// window or the tray would start (the browser, the file manager) and the
// boxes it would ask are recorded instead, and a script is run in a window's
// page by turning the loop until it answers.

#include <gtk/gtk.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop.h"
#include "platform/gui/loop_wait.h"
#include "platform/gui/toolkit.h"
#include "platform/launcher.h"
#include "platform/message_box.h"

namespace tvm::testing {

class DesktopStandIns {
 public:
  DesktopStandIns() = default;
  DesktopStandIns(const DesktopStandIns&) = delete;
  DesktopStandIns& operator=(const DesktopStandIns&) = delete;

  // Every program start is recorded and reported as started (until then the
  // services' launcher starts them).
  void take_launches() {
    std::lock_guard lock(mutex_);
    take_launches_ = true;
  }

  // Every box is answered with `answer` and recorded (until then the
  // services' boxes are the desktop's dialogs). Set inside the scenario.
  void answer_boxes(platform::BoxAnswer answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
  }

  // The real launcher and the dialogs again.
  void restore() {
    std::lock_guard lock(mutex_);
    take_launches_ = false;
    answer_.reset();
  }

  // What a window or a tray is given: the toolkit the test linked, with
  // boxes and a launcher that follow the stand-ins above. They must not
  // outlive these stand-ins.
  platform::DesktopServices services() {
    platform::Desktop& desktop = platform::gui::toolkit_desktop();
    platform::MessageBoxes boxes([this, dialogs = platform::desktop_message_boxes(desktop)](
                                     const platform::MessageBoxRequest& request) {
      {
        std::lock_guard lock(mutex_);
        if (answer_) {
          boxes_.push_back(request);
          return *answer_;
        }
      }
      return dialogs.ask(request);
    });
    platform::Launcher launcher([this](const std::vector<std::string>& argv) {
      {
        std::lock_guard lock(mutex_);
        if (take_launches_) {
          launches_.push_back(argv);
          return true;
        }
      }
      return platform::launch_detached(argv);
    });
    return platform::DesktopServices{desktop, std::move(boxes), std::move(launcher)};
  }

  std::vector<std::vector<std::string>> launches() {
    std::lock_guard lock(mutex_);
    return launches_;
  }

  std::vector<platform::MessageBoxRequest> boxes() {
    std::lock_guard lock(mutex_);
    return boxes_;
  }

 private:
  std::mutex mutex_;
  bool take_launches_ = false;
  std::optional<platform::BoxAnswer> answer_;
  std::vector<std::vector<std::string>> launches_;
  std::vector<platform::MessageBoxRequest> boxes_;
};

// The texts of the desktop boxes on the screen now (toolkit thread).
inline std::vector<std::string> open_box_texts() {
  std::vector<std::string> texts;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    gchar* text = nullptr;
    g_object_get(w->data, "text", &text, nullptr);
    texts.emplace_back(text != nullptr ? text : "");
    g_free(text);
  }
  g_list_free(windows);
  return texts;
}

// Runs `then` from the loop once `count` desktop boxes are on the screen:
// what an operator, or an end asked from outside, meets while a question
// waits. The boxes' own loops turn it.
inline void when_boxes_show(std::size_t count, std::function<void()> then) {
  struct Watch {
    std::size_t count;
    std::function<void()> then;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer data) -> gboolean {
        auto& watch = *static_cast<Watch*>(data);
        if (open_box_texts().size() < watch.count) return G_SOURCE_CONTINUE;
        watch.then();
        return G_SOURCE_REMOVE;
      },
      new Watch{count, std::move(then)}, [](gpointer data) { delete static_cast<Watch*>(data); });
}

// Runs a script in the top document of `probe`'s window and returns its
// result as text.
template <class Probe>
std::string eval_in_page(Probe& probe, const std::string& script) {
  std::optional<std::string> result;
  probe.evaluate(script, [&result](std::string text) { result = std::move(text); });
  spin_until([&] { return result.has_value(); }, "script: " + script);
  return result.value_or("");
}

}  // namespace tvm::testing
