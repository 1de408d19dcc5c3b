#pragma once
// The desktop toolkit's start and its event loop. Everything of the toolkit
// runs on the thread that started it (the main thread); other threads reach
// the loop only through the poster.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "platform/desktop.h"

namespace tvm::platform::gui {

// Starts the toolkit on the calling thread. Number formatting never follows
// the desktop's locale (the process keeps the "C" locale). False when there is
// no display to talk to; later calls return the first answer.
bool start_toolkit();

// True on the thread that started the toolkit.
bool on_toolkit_thread();

// Hands work to the loop from any thread. Once the loop has ended every post
// fails (returns false) and the work is dropped, so a thread that posts on a
// timer learns that the window is gone.
class LoopPoster {
 public:
  struct Shared;  // the loop's queue, defined with the loop
  explicit LoopPoster(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  bool post(std::function<void()> work);

 private:
  std::shared_ptr<Shared> shared_;
};

// The poster of the toolkit's loop.
std::shared_ptr<LoopPoster> loop_poster();

// Runs `tick` from the loop every `interval` for as long as it lives. Made
// and destroyed on the toolkit's thread.
class LoopTimer final : public DesktopTimer {
 public:
  LoopTimer(std::chrono::milliseconds interval, std::function<void()> tick);
  ~LoopTimer() override;
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

 private:
  std::unique_ptr<std::function<void()>> tick_;
  unsigned source_ = 0;
};

// A wait for the operator inside the loop (a box waiting for its answer),
// registered while it lasts with how to end it unanswered. Made and destroyed
// on the toolkit's thread.
class ModalWait {
 public:
  explicit ModalWait(std::function<void()> dismiss);
  ~ModalWait();
  ModalWait(const ModalWait&) = delete;
  ModalWait& operator=(const ModalWait&) = delete;
  void dismiss() const { dismiss_(); }

 private:
  std::function<void()> dismiss_;
};

// Runs the loop on the toolkit's thread until quit_loop(); afterwards the
// poster refuses work until the loop runs again.
void run_loop();

// Ends the loop. Every box still open inside it is dismissed (answered as
// closed), so an end asked from outside (Ctrl+C, SIGTERM) never waits for
// someone to answer a question; until the loop has returned, loop_ending()
// holds and no new box is shown.
void quit_loop();
bool loop_ending();

// The toolkit as the rest of the program sees it (platform/desktop.h): what
// the module hands the executable, and what the tests that link this code
// use.
Desktop& toolkit_desktop();

}  // namespace tvm::platform::gui
