// The lock order of the shared state: nestings the services use pass, and
// every nesting against the order aborts at the acquisition, naming both
// locks, instead of waiting for a deadlock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "history_test_util.h"
#include "hub/central_state.h"
#include "hub/history_db.h"
#include "hub/lock_rank.h"

namespace tvm::hub {
namespace {

class LockRankTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !TVM_LOCK_RANK_CHECKING
    GTEST_SKIP() << "lock-rank check is off in this build";
#endif
    // The death tests fork while other tests' threads may be alive.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// Takes the locks of `path` one inside the other, outermost first.
void nest(const std::vector<const LockSite*>& path, std::size_t at = 0) {
  if (at == path.size()) return;
  RankedMutex mutex(*path[at]);
  std::lock_guard<RankedMutex> lock(mutex);
  nest(path, at + 1);
}

TEST_F(LockRankTest, DocumentedNestingsPass) {
  const std::vector<std::vector<const LockSite*>> paths = {
      // the evaluation and the room reset
      {&kRoomRuntimesLock, &kConditionTracksLock, &kConfigReadLock, &kPreviewsLock},
      {&kRoomRuntimesLock, &kConditionTracksLock, &kDbLock},
      {&kRoomRuntimesLock, &kConditionTracksLock, &kRoomStatsLock},
      {&kRoomRuntimesLock, &kDestinationChecksLock},
      // the save turn copies under the reader side
      {&kConfigSaveLock, &kConfigReadLock},
      // alone
      {&kConfigWriteLock},
      {&kAgentsLock},
      {&kSnapshotLock},
  };
  for (const auto& path : paths) {
    nest(path);
    EXPECT_EQ(lock_rank::held_count(), 0u);
  }
}

TEST_F(LockRankTest, NestingAgainstTheOrderAborts) {
  struct Case {
    const LockSite* held;
    const LockSite* wanted;
  };
  const Case cases[] = {
      {&kConditionTracksLock, &kRoomRuntimesLock},  // inner before outer
      {&kDbLock, &kRoomStatsLock},                  // two innermost at once
      {&kPreviewsLock, &kPreviewsLock},             // the same rank again
      {&kConfigReadLock, &kConditionTracksLock},    // no wait for the rooms under config
      {&kRoomRuntimesLock, &kAgentsLock},           // a lone lock under another
      {&kAgentsLock, &kPreviewsLock},               // anything under a lone lock
      {&kConfigReadLock, &kConfigWriteLock},        // the writer side is taken alone
      {&kDbLock, &kConfigSaveLock},                 // the save turn is taken alone
  };
  for (const Case& c : cases) {
    const std::string message = "lock order violated: taking " + std::string(c.wanted->name) + " (rank " +
                                std::to_string(static_cast<int>(c.wanted->rank)) + ") while holding " +
                                c.held->name + " (rank " + std::to_string(static_cast<int>(c.held->rank)) +
                                ")";
    // The message holds parentheses, which the death test's regex must see as text.
    std::string pattern;
    for (char ch : message) {
      if (ch == '(' || ch == ')') pattern += '\\';
      pattern += ch;
    }
    EXPECT_DEATH(nest({c.held, c.wanted}), pattern) << c.held->name << " then " << c.wanted->name;
  }
}

// The services' own nestings, as the engine and the handlers will write them.
TEST_F(LockRankTest, ServicesNestedAgainstTheOrderAbort) {
  testing::TempDir dir;
  CentralState state;
  state.history.attach(testing::open_with_schema(dir.path() / kHistoryDbFileName));
  struct Case {
    const char* what;
    std::function<void()> run;
    const char* message;
  };
  const Case cases[] = {
      {"runtimes inside the trackers",
       [&] { state.rooms.with_tracks([&](auto&) { (void)state.rooms.copy_runtimes(); }); },
       "taking roomRuntimes \\(rank 1\\) while holding conditionTracks \\(rank 2\\)"},
      {"the db inside the room statistics",
       [&] { state.history.update_stats([&](auto&) { state.history.with_db([](HistoryDb&) {}); }); },
       "taking db \\(rank 4\\) while holding roomStats \\(rank 4\\)"},
      {"the configuration written under the runtimes",
       [&] { state.rooms.with_runtimes([&](auto&) { state.config.update([](auto&) {}); }); },
       "taking config \\(write\\) \\(rank 5\\) while holding roomRuntimes \\(rank 1\\)"},
      {"a save under the configuration's reader side",
       [&] { state.config.read([&](const auto&) { (void)state.config.save(); }); },
       "taking config save \\(rank 0\\) while holding config \\(read\\) \\(rank 3\\)"},
      {"an agent looked up during an evaluation",
       [&] { state.rooms.with_runtimes_and_tracks([&](auto&, auto&) { (void)state.agents.find("a"); }); },
       "taking agents \\(rank 5\\) while holding conditionTracks \\(rank 2\\)"},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.run(), c.message) << c.what;
}

TEST_F(LockRankTest, ServicesNestedInOrderPass) {
  testing::TempDir dir;
  CentralState state;
  state.history.attach(testing::open_with_schema(dir.path() / kHistoryDbFileName));
  state.rooms.with_runtimes_and_tracks([&](auto&, auto&) {
    state.history.with_db([](HistoryDb&) {});
    state.config.read([&](const auto&) { state.rooms.erase_preview(1); });
    (void)state.rooms.destination_checks(1);
    state.history.update_stats([](auto&) {});
  });
  EXPECT_EQ(lock_rank::held_count(), 0u);
}

TEST_F(LockRankTest, EachThreadKeepsItsOwnLocks) {
  RankedMutex db(kDbLock);
  RankedMutex runtimes(kRoomRuntimesLock);
  std::lock_guard<RankedMutex> held(db);
  // Another thread holding nothing may take an outer lock while this one
  // holds an inner one.
  std::size_t seen = 99;
  std::thread other([&] {
    std::lock_guard<RankedMutex> lock(runtimes);
    seen = lock_rank::held_count();
  });
  other.join();
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(lock_rank::held_count(), 1u);
}

TEST_F(LockRankTest, ReleaseOutOfOrderKeepsTheStackTrue) {
  RankedMutex runtimes(kRoomRuntimesLock);
  RankedMutex tracks(kConditionTracksLock);
  std::unique_lock<RankedMutex> outer(runtimes);
  std::unique_lock<RankedMutex> inner(tracks);
  outer.unlock();
  EXPECT_EQ(lock_rank::held_count(), 1u);
  // Still holding the trackers: the runtimes may not come back.
  EXPECT_DEATH(outer.lock(), "taking roomRuntimes \\(rank 1\\) while holding conditionTracks");
  inner.unlock();
  EXPECT_EQ(lock_rank::held_count(), 0u);
  outer.lock();
  EXPECT_EQ(lock_rank::held_count(), 1u);
}

TEST_F(LockRankTest, ReaderAndWriterSidesHaveTheirOwnRanks) {
  RankedSharedMutex config(kConfigReadLock, kConfigWriteLock);
  RankedMutex tracks(kConditionTracksLock);
  {
    std::lock_guard<RankedMutex> lock(tracks);
    std::shared_lock<RankedSharedMutex> read(config);  // readers nest inside the rooms
    EXPECT_EQ(lock_rank::held_count(), 2u);
  }
  EXPECT_DEATH(
      {
        std::lock_guard<RankedMutex> lock(tracks);
        std::unique_lock<RankedSharedMutex> write(config);
      },
      "taking config \\(write\\) \\(rank 5\\) while holding conditionTracks");
}

// The load benchmark's wait measurement: every side of every ranked lock
// reports its site while an observer is set, and nothing once it is cleared.
std::vector<std::string> observed_sites;

void record_site(const LockSite& site, std::chrono::nanoseconds) {
  observed_sites.emplace_back(site.name);
}

TEST(LockWaitTest, ObserverSeesEveryAcquisitionWhileSet) {
  RankedMutex runtimes(kRoomRuntimesLock);
  RankedSharedMutex config(kConfigReadLock, kConfigWriteLock);
  const auto take_each = [&] {
    { std::lock_guard<RankedMutex> lock(runtimes); }
    { std::shared_lock<RankedSharedMutex> read(config); }
    { std::unique_lock<RankedSharedMutex> write(config); }
  };
  observed_sites.clear();
  lock_wait::set_observer(&record_site);
  take_each();
  lock_wait::set_observer(nullptr);
  take_each();
  EXPECT_EQ(observed_sites, (std::vector<std::string>{"roomRuntimes", "config (read)", "config (write)"}));
}

}  // namespace
}  // namespace tvm::hub
