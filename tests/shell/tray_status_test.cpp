/*
 * Tests the tray summary built from the central state's room runtimes and the background thread
 * that posts it. summarize_tray_status counts rooms by severity, takes the colour from the worst
 * room and reports a rise against a failing counter the caller keeps. central_tray_status_provider
 * binds that to a shared state and a counter of its own. TrayStatusThread calls a provider and
 * then a post function once per period; it ends when the post returns false, when the provider
 * throws, or on stop or destruction. A ReleaseSignal captured by the provider fulfils a promise
 * once the thread has let its callables go.
 */
#include "shell/tray_status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <utility>
#include <vector>

#include "hub/central_state.h"
#include "records/room_runtime.h"

namespace tvm::shell {
namespace {

using records::Severity;

// Replaces every room runtime: room i + 1 gets severities[i].
void put_rooms(hub::CentralState& state, const std::vector<Severity>& severities) {
  // Clearing first matters because the rising test reuses one state across passes, and rooms from
  // an earlier pass would otherwise stay.
  state.rooms.with_runtimes([](records::RoomRuntimeMap& map) { map.clear(); });
  for (std::size_t i = 0; i < severities.size(); ++i) {
    const auto id = static_cast<std::uint32_t>(i + 1);
    records::RoomRuntime runtime = records::new_room_runtime(id);
    runtime.severity = severities[i];
    state.rooms.put_runtime(id, std::move(runtime));
  }
}

// Built here independently of the code under test; the middle dots and accented letters must match
// byte for byte.
std::string tray_tooltip(int monitored, int failing, int attention) {
  return fmt::format("TARVO Vondra Monitor\n{} sala(s) monitoradas · {} em falha · {} em atenção", monitored,
                     failing, attention);
}

TEST(TrayStatusTest, ColourAndCountsFollowTheWorstRoom) {
  struct Case {
    std::vector<Severity> rooms;
    std::string colour;
    int monitored, failing, attention;
  };
  // Off rooms are not monitored, Danger is failing and red, Warn is attention and amber, Good and
  // Idle are green, and no monitored room gives gray. In the six-room case one Off leaves 5
  // monitored, 1 Danger and 2 Warn, so red.
  const Case cases[] = {
      {{}, "gray", 0, 0, 0},
      {{Severity::Off, Severity::Off, Severity::Off}, "gray", 0, 0, 0},
      {{Severity::Warn, Severity::Danger, Severity::Off, Severity::Good, Severity::Warn, Severity::Idle},
       "red",
       5,
       1,
       2},
      {{Severity::Good, Severity::Warn, Severity::Off}, "amber", 2, 0, 1},
      {{Severity::Idle}, "green", 1, 0, 0},
      {{Severity::Good, Severity::Idle, Severity::Off}, "green", 2, 0, 0},
  };
  for (const auto& c : cases) {
    hub::CentralState state;
    put_rooms(state, c.rooms);
    std::atomic<std::uint32_t> last_failing{0};
    const TrayStatus status = summarize_tray_status(state, last_failing);
    EXPECT_EQ(status.colour, c.colour) << status.tooltip;
    EXPECT_EQ(status.tooltip, tray_tooltip(c.monitored, c.failing, c.attention));
    // At the first pass any failing room is a rise.
    EXPECT_EQ(status.rose, c.failing > 0) << status.tooltip;
    EXPECT_EQ(last_failing.load(), static_cast<std::uint32_t>(c.failing));
  }
}

TEST(TrayStatusTest, RoseOnlyWhenTheFailingCountGoesUp) {
  hub::CentralState state;
  std::atomic<std::uint32_t> last_failing{0};
  // Each pair is a pass's failing count and whether it must rise: 0 to 2 rises, 2 to 2 and 2 to 1
  // do not, 1 to 3 does; the counter follows the latest count downward too.
  const std::pair<std::uint32_t, bool> passes[] = {{0, false}, {2, true}, {2, false}, {1, false}, {3, true}};
  for (const auto& [failing, rose] : passes) {
    std::vector<Severity> rooms(3, Severity::Good);
    for (std::uint32_t i = 0; i < failing; ++i) rooms[i] = Severity::Danger;
    put_rooms(state, rooms);
    EXPECT_EQ(summarize_tray_status(state, last_failing).rose, rose) << "failing " << failing;
  }
}

TEST(TrayStatusTest, CentralProviderKeepsTheStateAndItsOwnCounter) {
  auto state = std::make_shared<hub::CentralState>();
  put_rooms(*state, {Severity::Danger});
  const TrayStatusProvider first = central_tray_status_provider(state);
  const TrayStatusProvider second = central_tray_status_provider(state);
  // Both providers share the state, so dropping the test's pointer must leave their calls working.
  state.reset();  // the providers hold it

  // One failing room against a counter of 0 is a rise; the second call sees the same count and
  // does not rise.
  EXPECT_TRUE(first().rose);
  EXPECT_FALSE(first().rose);
  EXPECT_TRUE(second().rose);  // a counter of its own, starting at 0
  EXPECT_EQ(second().colour, "red");
}

// Sets the promise when the last copy goes: the thread's provider and post
// function are released as it ends.
class ReleaseSignal {
 public:
  // Holds only a reference, so the promise must outlive every copy of the shared pointer; with
  // copying deleted, only that pointer's last release fulfils it.
  explicit ReleaseSignal(std::promise<void>& released) : released_(released) {}
  ReleaseSignal(const ReleaseSignal&) = delete;
  ReleaseSignal& operator=(const ReleaseSignal&) = delete;
  ~ReleaseSignal() { released_.set_value(); }

 private:
  std::promise<void>& released_;
};

// A zero wait polls the future without blocking.
bool is_ready(std::future<void>& future) {
  return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

TEST(TrayStatusThreadTest, PostsUntilThePostFailsThenEnds) {
  std::promise<void> released;
  std::future<void> ended = released.get_future();
  std::mutex mutex;
  std::vector<TrayStatus> posted;
  int provided = 0;  // only the thread touches it until it ended
  // The post returns false on its third call, so the thread must end after exactly three provider
  // calls and never make a fourth.
  TrayStatusThread thread(
      [&provided, signal = std::make_shared<ReleaseSignal>(released)] {
        TrayStatus status;
        status.colour = "green";
        status.tooltip = std::to_string(++provided);
        return status;
      },
      [&](TrayStatus status) {
        const std::lock_guard lock(mutex);
        posted.push_back(std::move(status));
        return posted.size() < 3;
      },
      std::chrono::milliseconds(1));

  // A guard against a hang, not a measure of speed.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // The lock matches the one the post function takes, so posted is read under the same mutex it
  // was written under.
  const std::lock_guard lock(mutex);
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(provided, 3);
  for (std::size_t i = 0; i < posted.size(); ++i) {
    EXPECT_EQ(posted[i].tooltip, std::to_string(i + 1));
    EXPECT_EQ(posted[i].colour, "green");
  }
  thread.stop();  // after the thread ended by itself: nothing to wake
  thread.stop();
}

// With an hour-long period, stop must cut the first wait short; asked staying false shows the
// provider is not called before a period passes, and the second stop must do nothing.
TEST(TrayStatusThreadTest, StopWakesTheWaitAndReleasesTheProvider) {
  std::promise<void> released;
  std::future<void> ended = released.get_future();
  bool asked = false;
  TrayStatusThread thread(
      [&asked, signal = std::make_shared<ReleaseSignal>(released)] {
        asked = true;
        return TrayStatus{};
      },
      [](const TrayStatus&) { return true; }, std::chrono::hours(1));
  thread.stop();
  EXPECT_TRUE(is_ready(ended));
  EXPECT_FALSE(asked);
  thread.stop();
}

// Leaving the scope alone must stop and join the thread, since the release is already visible
// right after.
TEST(TrayStatusThreadTest, DestructorStopsAndJoins) {
  std::promise<void> released;
  std::future<void> ended = released.get_future();
  {
    const TrayStatusThread thread(
        [signal = std::make_shared<ReleaseSignal>(released)] { return TrayStatus{}; },
        [](const TrayStatus&) { return true; }, std::chrono::hours(1));
  }
  EXPECT_TRUE(is_ready(ended));
}

// The provider throws on its first call; the thread must end and release its callables while the
// test process goes on.
TEST(TrayStatusThreadTest, AThrowingProviderEndsTheThreadAlone) {
  std::promise<void> released;
  std::future<void> ended = released.get_future();
  TrayStatusThread thread([signal = std::make_shared<ReleaseSignal>(
                               released)]() -> TrayStatus { throw std::runtime_error("sem salas"); },
                          [](const TrayStatus&) { return true; }, std::chrono::milliseconds(1));
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
}  // namespace tvm::shell
