// The ticker driven tick by tick with a clock moved by hand: when it
// publishes, what the 43rd tick does, and what a change of the armed state
// closes.

#include "engine/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_test_util.h"
#include "hub/incidents.h"
#include "records/json/document.h"
#include "runtime/runtime_test_util.h"

namespace tvm::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::StateFixture;

// Each test starts with one numbered room and the event armed. Without a schedule end, this keeps
// the ticker armed until a test changes it.
class TickerTest : public ::testing::Test {
 protected:
  TickerTest() {
    state().config.update([](records::Config& config) {
      config.rooms = {records::new_numbered_room(1)};
      config.event.armed = true;
    });
  }

  hub::CentralState& state() { return fixture_.state; }

  // Runs ticks up to and including `last`, and lists those that published.
  std::vector<std::uint64_t> published_ticks(EngineTicker& ticker, std::uint64_t last) {
    std::vector<std::uint64_t> out;
    // A tick counts as publishing when the feed's current text is a different object afterwards,
    // even if its content is equal.
    while (ticker.ticks() < last) {
      const auto before = state().feed.current();
      ticker.tick();
      if (state().feed.current() != before) out.push_back(ticker.ticks());
    }
    return out;
  }

  // An open incident of room 1 held by its "rec" tracker, as an evaluation
  // leaves it.
  std::int64_t open_tracked_incident(const std::string& key) {
    // The incident row and the room 1 tracker that points at it are created together, as an
    // evaluation would leave them. Without the tracker's id, a disarm would have nothing to close.
    const std::int64_t id = state().history.with_db(
        [&](hub::HistoryDb& db) { return hub::testing::store_incident(db, "real", 1, key); });
    state().rooms.with_tracks([&](hub::ConditionTrackMap& tracks) {
      records::ConditionTrack track;
      track.incidentId = id;
      track.confirmed = true;
      tracks[1].tracks[key] = track;
    });
    return id;
  }

  std::string close_reason(std::int64_t id) {
    // The test expects "<null>" here while the incident is still open.
    return fixture_.sql_text("SELECT close_reason FROM incidents WHERE id=" + std::to_string(id));
  }

  void set_schedule_end(const std::string& end) {
    state().config.update([&](records::Config& config) { config.event.scheduleEnd = end; });
  }

  StateFixture fixture_;
  FakeClock clock_;
};

TEST_F(TickerTest, PublishesOnTheFirstTickWhenDirtyAndOnEveryFifteenth) {
  EngineTicker ticker(state(), clock_.clock());
  // Before any tick the feed holds "{}".
  EXPECT_EQ(*state().feed.current(), "{}");

  // Ticks 1 to 6 publish only on tick 1, the start being dirty. After mark_dirty, tick 7 publishes
  // for that reason, then 15, 30 and 45 publish on the fifteen-tick rhythm.
  EXPECT_EQ(published_ticks(ticker, 6), (std::vector<std::uint64_t>{1}));
  state().feed.mark_dirty();
  EXPECT_EQ(published_ticks(ticker, 45), (std::vector<std::uint64_t>{7, 15, 30, 45}));

  const auto text = state().feed.current();
  EXPECT_TRUE(records::json::parse_document(*text).ok()) << *text;
}

TEST_F(TickerTest, SendsTheStoredTextToTheFeed) {
  // The receiver is subscribed before the ticker exists, so the first publication reaches it.
  runtime::Broadcast<std::string>::Receiver receiver = state().feed.subscribe();
  EngineTicker ticker(state(), clock_.clock());
  ticker.tick();

  std::optional<runtime::BroadcastRecv<std::string>> got = receiver.try_recv();
  ASSERT_TRUE(got && got->is_message());
  EXPECT_EQ(got->message, state().feed.current());  // one shared text, not a copy
}

TEST_F(TickerTest, FortyThirdTickSavesStatisticsAndDropsDayOldSessions) {
  // The counters are set in memory only; the room_stats table stays empty until a tick saves them.
  state().history.replace_stats(
      hub::RoomStatsTable{"real", {{1, hub::RoomStats{"Sala 01", 60, 50, 40, 30, 20}}}});
  clock_.set(5min);
  const auto now = clock_.clock().monotonic();
  // After the 5-minute move, this session is exactly one day old and the next one is 100 ms short
  // of that. Tick 43 is expected to drop only the first, and to keep the one dated in the future.
  state().sessions.add("dia-inteiro", now - 86400s);
  state().sessions.add("quase-um-dia", now - 86400s + 100ms);
  state().sessions.add("no-futuro", now + 10s);

  EngineTicker ticker(state(), clock_.clock());
  while (ticker.ticks() < 42) ticker.tick();
  EXPECT_EQ(fixture_.sql_int("SELECT COUNT(*) FROM room_stats"), 0);
  EXPECT_TRUE(state().sessions.created("dia-inteiro").has_value());

  ticker.tick();
  // rec_s=40 ties the saved row to the third counter given above.
  EXPECT_EQ(fixture_.sql_int("SELECT COUNT(*) FROM room_stats WHERE mode='real' AND room_id=1 AND rec_s=40"),
            1);
  EXPECT_FALSE(state().sessions.created("dia-inteiro").has_value());
  EXPECT_TRUE(state().sessions.created("quase-um-dia").has_value());
  EXPECT_TRUE(state().sessions.created("no-futuro").has_value());
}

TEST_F(TickerTest, EndOfScheduleClosesTrackedIncidentsAndTheSameTickShowsThem) {
  set_schedule_end("2025-05-10T14:10");
  const std::int64_t id = open_tracked_incident("rec");
  EngineTicker ticker(state(), clock_.clock());
  ticker.tick();
  EXPECT_EQ(close_reason(id), "<null>");

  // The 10 minutes carry the clock past the schedule end, so this tick moves from armed to
  // disarmed.
  clock_.set(10min);
  ticker.tick();
  EXPECT_EQ(close_reason(id), std::string(hub::kReasonDisarmedOrOutsideSchedule));
  const auto snapshot = records::json::parse_document(*state().feed.current());
  ASSERT_TRUE(snapshot.ok());
  // The closing happens before the snapshot in the same tick, so the published text already shows
  // the incident recovered and no open count.
  EXPECT_FALSE((*snapshot)["armedNow"].get<bool>());
  EXPECT_FALSE((*snapshot)["incidents"][0]["recoveredAt"].is_null());
  EXPECT_EQ((*snapshot)["openCount"], 0);
  // The tracker stays; only its mark of an open incident goes.
  state().rooms.with_tracks([](hub::ConditionTrackMap& tracks) {
    EXPECT_FALSE(tracks.at(1).tracks.at("rec").incidentId.has_value());
    EXPECT_TRUE(tracks.at(1).tracks.at("rec").confirmed);
  });
}

TEST_F(TickerTest, ArmingAgainAndStartingDisarmedCloseNothing) {
  set_schedule_end("2025-05-10T14:10");
  // The first tick already sees the event disarmed, so there is no armed-to-disarmed change and
  // the open incident stays open.
  clock_.set(10min);  // outside the schedule from the start
  const std::int64_t id = open_tracked_incident("rec");
  EngineTicker ticker(state(), clock_.clock());
  ticker.tick();
  ticker.tick();
  EXPECT_EQ(close_reason(id), "<null>");

  // Clearing the schedule end arms the event again; only a change toward disarmed closes
  // incidents.
  set_schedule_end("");  // armed again
  ticker.tick();
  EXPECT_EQ(close_reason(id), "<null>");
  const auto snapshot = records::json::parse_document(*state().feed.current());
  ASSERT_TRUE(snapshot.ok());
  EXPECT_TRUE((*snapshot)["armedNow"].get<bool>());
}

TEST_F(TickerTest, OperatorDisarmingClosesLikeTheScheduleEnding) {
  // A key other than "rec" shows that the closing covers every tracked key, not just one.
  const std::int64_t id = open_tracked_incident("stream");
  EngineTicker ticker(state(), clock_.clock());
  ticker.tick();
  state().config.update([](records::Config& config) { config.event.armed = false; });
  ticker.tick();
  EXPECT_EQ(close_reason(id), std::string(hub::kReasonDisarmedOrOutsideSchedule));
}

class TickerTaskTest : public runtime::testing::RuntimeTest {};

// The task itself: its first tick publishes after one pause, with the
// machine's clock.
TEST_F(TickerTaskTest, FirstTickOfTheTaskPublishes) {
  auto state = std::make_shared<hub::CentralState>();
  hub::testing::TempDir dir;
  state->history.attach(hub::testing::open_with_schema(dir.path() / hub::kHistoryDbFileName));
  runtime::Broadcast<std::string>::Receiver receiver = state->feed.subscribe();

  // run_engine_ticker runs with the machine's clock, and recv waits for its first publication.
  runtime::TaskHandle<void> task = runtime::spawn(*runtime_, run_engine_ticker(state));
  const runtime::BroadcastRecv<std::string> got = run(receiver.recv());
  task.cancel();
  ASSERT_TRUE(got.is_message());
  EXPECT_EQ(got.message, state->feed.current());
  // The first publication replaces the "{}" the feed starts with.
  EXPECT_NE(*got.message, "{}");
}

}  // namespace
}  // namespace tvm::engine
