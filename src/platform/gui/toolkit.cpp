#include "platform/gui/toolkit.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tvm::platform::gui {

// Posted work waits in our own queue, drained by one idle source on the
// loop's thread: when the loop ends the work still waiting is destroyed (a
// caller waiting on it learns so), rather than left in the toolkit's queue
// forever.
struct LoopPoster::Shared {
  std::mutex mutex;
  bool ended = false;
  bool wake_pending = false;
  std::deque<std::function<void()>> queue;
};

namespace {

std::once_flag g_start_once;
bool g_started = false;
std::thread::id g_toolkit_thread;
// Toolkit thread only, like everything of the loop.
bool g_loop_ending = false;
std::vector<const ModalWait*> g_modal_waits;

std::shared_ptr<LoopPoster::Shared>& shared_loop() {
  static auto shared = std::make_shared<LoopPoster::Shared>();
  return shared;
}

gboolean drain_posted(gpointer) {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(shared_loop()->mutex);
    shared_loop()->wake_pending = false;
    work.swap(shared_loop()->queue);
  }
  for (std::function<void()>& job : work) job();
  return G_SOURCE_REMOVE;
}

// The web view draws through the graphics card's render node when it can;
// without one (a virtual machine, a remote or virtual display) that path
// leaves the page blank, so the pages are drawn in software there. A choice
// made in the environment stands.
void use_software_pages_without_render_node() {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return;
  }
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace

bool start_toolkit() {
  std::call_once(g_start_once, [] {
    // The toolkit would otherwise switch the process to the desktop's locale,
    // and every number the program writes (JSON, logs, reports) would follow
    // it.
    gtk_disable_setlocale();
    use_software_pages_without_render_node();
    g_started = gtk_init_check(nullptr, nullptr) != FALSE;
    if (g_started) g_toolkit_thread = std::this_thread::get_id();
  });
  return g_started;
}

bool on_toolkit_thread() {
  return g_started && std::this_thread::get_id() == g_toolkit_thread;
}

bool LoopPoster::post(std::function<void()> work) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->ended || !g_started) return false;
  shared_->queue.push_back(std::move(work));
  // Always queued, never run in place, even from the loop's own thread.
  if (!shared_->wake_pending) {
    shared_->wake_pending = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_posted, nullptr, nullptr);
  }
  return true;
}

std::shared_ptr<LoopPoster> loop_poster() {
  return std::make_shared<LoopPoster>(shared_loop());
}

LoopTimer::LoopTimer(std::chrono::milliseconds interval, std::function<void()> tick)
    : tick_(std::make_unique<std::function<void()>>(std::move(tick))) {
  source_ = g_timeout_add(
      static_cast<guint>(interval.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
      },
      tick_.get());
}

LoopTimer::~LoopTimer() {
  g_source_remove(source_);
}

ModalWait::ModalWait(std::function<void()> dismiss) : dismiss_(std::move(dismiss)) {
  g_modal_waits.push_back(this);
}

ModalWait::~ModalWait() {
  std::erase(g_modal_waits, this);
}

void run_loop() {
  {
    std::lock_guard lock(shared_loop()->mutex);
    shared_loop()->ended = false;
  }
  g_loop_ending = false;
  gtk_main();
  g_loop_ending = false;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_loop()->mutex);
    shared_loop()->ended = true;
    dropped.swap(shared_loop()->queue);
  }
  // Destroyed outside the lock: a destructor may post (and be refused).
  dropped.clear();
}

void quit_loop() {
  if (gtk_main_level() > 0) {
    g_loop_ending = true;
    gtk_main_quit();
  }
  // A box runs a loop of its own inside the main one: the main loop can end
  // only once every such wait has returned. Dismissing only asks each wait
  // to return; none returns (or unregisters) before this function does, but
  // the copy keeps the walk safe either way.
  const std::vector<const ModalWait*> waits = g_modal_waits;
  for (const ModalWait* wait : waits) wait->dismiss();
}

bool loop_ending() {
  return g_loop_ending;
}

}  // namespace tvm::platform::gui
