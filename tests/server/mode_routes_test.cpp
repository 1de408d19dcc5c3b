// The mode and arming routes through the route table: the words they accept,
// the configuration they save, their audit rows, and what follows from them:
// the reconciler's mode switch (pollers restarted, incidents closed with the
// mode's reason, counters saved under the mode left) and the alerts armed by
// the operator or by the event's schedule.

#include "server/mode_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine_test_util.h"
#include "engine/reconciler.h"
#include "engine/snapshot.h"
#include "engine/ticker.h"
#include "hub/config_file.h"
#include "hub/incidents.h"
#include "hub/room_stats.h"
#include "records/demo_room.h"
#include "server/api_test_util.h"

namespace tvm::server {
namespace {

using namespace std::chrono_literals;
using testing::ApiTest;

// What the reconciler started (room id, demo) and stopped.
class PollerLog {
 public:
  // Both lists are guarded by mutex_ so the spawner and the stop functions can run on any thread
  // while the test takes the lists. The stop functions capture `this`, so the log must outlive
  // them.
  engine::PollerSpawner spawner() {
    return [this](records::Room room, bool demo) -> engine::PollerStop {
      // The id is copied out of the room because the stop function keeps only the id.
      const std::uint32_t id = room.id;
      std::lock_guard lock(mutex_);
      started_.emplace_back(id, demo);
      return [this, id] {
        std::lock_guard stop_lock(mutex_);
        stopped_.push_back(id);
      };
    };
  }
  // Taking the list also empties it, so each check sees only what happened since the last one.
  std::vector<std::pair<std::uint32_t, bool>> take_started() {
    std::lock_guard lock(mutex_);
    return std::exchange(started_, {});
  }
  std::vector<std::uint32_t> take_stopped() {
    std::lock_guard lock(mutex_);
    return std::exchange(stopped_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, bool>> started_;
  std::vector<std::uint32_t> stopped_;
};

class ModeRoutesTest : public ApiTest {
 protected:
  // Two rooms and an empty stats table under "real" are in place before SetUp serves the route
  // table.
  ModeRoutesTest() {
    state_->config.update([](records::Config& config) { config.rooms.resize(2); });
    state_->history.replace_stats(hub::RoomStatsTable{"real", {}});
  }
  void SetUp() override {
    ApiTest::SetUp();
    serve_table();
  }

  // An open incident of room 1 held by its "rec" tracker, as the evaluation
  // leaves it.
  std::int64_t open_tracked_incident(const std::string& mode) {
    // Stores an incident for room 1 and points room 1's confirmed "rec" track at it, the state
    // that closing code finds through the tracks.
    const std::int64_t id = state_->history.with_db(
        [&](hub::HistoryDb& db) { return hub::testing::store_incident(db, mode, 1); });
    state_->rooms.with_tracks([&](hub::ConditionTrackMap& tracks) {
      records::ConditionTrack track;
      track.incidentId = id;
      track.confirmed = true;
      tracks[1].tracks["rec"] = track;
    });
    return id;
  }
  // A NULL column comes back as the text "<null>", which the arming test uses as "still open".
  std::string close_reason(std::int64_t id) {
    return state_->history.with_db([&](hub::HistoryDb& db) {
      return hub::testing::query_text(db, fmt::format("SELECT close_reason FROM incidents WHERE id={}", id));
    });
  }
  // On a read failure the test fails, and a default Config is returned so that later checks
  // compare against defaults instead of crashing.
  records::Config saved_config() {
    auto loaded = config_on_disk();
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : records::Config();
  }
};

TEST_F(ModeRoutesTest, OnlyTheExactWordDemoSetsTheDemonstration) {
  struct Case {
    std::string_view body;
    std::string_view mode;
  };
  // Only the exact lower-case word "demo" selects it; other case, a leading space, an empty word
  // or another word all give "real". The array form ["demo"] is read by position.
  const Case cases[] = {
      {R"({"mode":"demo"})", "demo"}, {R"({"mode":"DEMO"})", "real"}, {R"({"mode":" demo"})", "real"},
      {R"(["demo"])", "demo"},        {R"({"mode":""})", "real"},     {R"({"mode":"simulado"})", "real"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    const auto answer = post_json("/api/mode", c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, fmt::format(R"({{"mode":"{}","ok":true}})", c.mode));
    EXPECT_EQ(state_->config.copy().mode.word(), c.mode);
    EXPECT_EQ(saved_config().mode.word(), c.mode);
    // Each accepted body saves the configuration to disk, marks the feed dirty, and writes one
    // "modo" audit row as "Operador".
    EXPECT_TRUE(state_->feed.take_dirty());
    const auto row = audit(1).at(0);
    EXPECT_EQ(row.actor, "Operador");
    EXPECT_EQ(row.action, "modo");
    EXPECT_EQ(row.detail, c.mode == "demo" ? "modo demonstração ativado" : "leitura real ativada");
  }
}

TEST_F(ModeRoutesTest, RefusedBodiesChangeNothing) {
  struct Case {
    std::string_view target;
    std::string_view body;
    int status;
  };
  // Wrong types or missing fields give 422, a body that is not JSON gives 400, and a missing
  // Content-Type gives 415.
  const Case cases[] = {
      {"/api/mode", R"({"mode":5})", 422}, {"/api/mode", "{}", 422}, {"/api/arm", "{}", 422},
      {"/api/arm", "[false]", 422},        {"/api/arm", "[]", 422},  {"/api/arm", R"({"armed":"no"})", 422},
      {"/api/arm", "nada", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::string(c.body));
    const auto answer = post_json(c.target, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
  }
  const auto no_type = exchange("POST", "/api/mode", "", R"({"mode":"demo"})");
  ASSERT_TRUE(no_type);
  EXPECT_EQ(no_type->status, 415);
  // After every refusal the mode is still "real", arming is still the default true, no config file
  // exists and no audit row was written.
  EXPECT_EQ(state_->config.copy().mode.word(), "real");
  EXPECT_TRUE(state_->config.copy().event.armed);
  EXPECT_FALSE(std::filesystem::exists(config_path()));
  EXPECT_TRUE(audit().empty());
}

TEST_F(ModeRoutesTest, SwitchRestartsPollersClosesIncidentsAndSavesTheCountersLeft) {
  PollerLog pollers;
  engine::RoomReconciler reconciler(state_, pollers.spawner());
  reconciler.pass();
  // The first pass starts a real-reading poller for each of the two rooms.
  EXPECT_EQ(pollers.take_started(), (std::vector<std::pair<std::uint32_t, bool>>{{1, false}, {2, false}}));
  const std::int64_t incident = open_tracked_incident("real");
  hub::RoomStats stats;
  stats.roomName = "Sala 01";
  stats.monitoredS = 120;
  // 120 monitored seconds are recorded under "real", so the switch must save them under the mode
  // being left.
  state_->history.replace_stats(hub::RoomStatsTable{"real", {{1, stats}}});
  state_->rooms.with_demo_rooms(
      [](hub::DemoRoomMap& rooms) { rooms[1] = std::make_shared<records::DemoRoomState>(); });

  const auto answer = post_json("/api/mode", R"({"mode":"demo"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"mode":"demo","ok":true})");
  // The route only changes the configuration; pollers, incidents and counters change on the
  // reconciler's next pass.
  reconciler.pass();

  EXPECT_EQ(pollers.take_stopped(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(pollers.take_started(), (std::vector<std::pair<std::uint32_t, bool>>{{1, true}, {2, true}}));
  EXPECT_EQ(close_reason(incident), std::string(hub::kReasonModeChanged));
  EXPECT_EQ(state_->history.stats_mode(), "demo");
  const double saved = state_->history.with_db([](hub::HistoryDb& db) {
    const auto rows = hub::load_room_stats(db, "real");
    // -1 marks "no saved rows", so a missing save fails the comparison with 120.
    return rows.empty() ? -1.0 : rows.front().second.monitoredS;
  });
  // The counters of the mode left were saved, demo room states were dropped, and the stats table
  // now belongs to "demo".
  EXPECT_EQ(saved, 120.0);
  state_->rooms.with_demo_rooms([](hub::DemoRoomMap& rooms) { EXPECT_TRUE(rooms.empty()); });

  // The same mode again: saved, announced and audited, nothing restarted.
  const auto again = post_json("/api/mode", R"({"mode":"demo"})");
  ASSERT_TRUE(again);
  // Posting the same mode again writes a second audit row, but the pass restarts nothing.
  reconciler.pass();
  EXPECT_TRUE(pollers.take_stopped().empty());
  EXPECT_TRUE(pollers.take_started().empty());
  EXPECT_EQ(audit().size(), 2u);
}

TEST_F(ModeRoutesTest, DisarmingClosesOpenIncidentsWithTheOperatorsReason) {
  const std::int64_t incident = open_tracked_incident("real");
  const auto armed = post_json("/api/arm", R"({"armed":true})");
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->body, R"({"armed":true,"ok":true})");
  // Arming leaves the open incident untouched.
  EXPECT_EQ(close_reason(incident), "<null>");
  auto row = audit(1).at(0);
  EXPECT_EQ(row.actor, "Operador");
  EXPECT_EQ(row.action, "armar");
  EXPECT_EQ(row.detail, "alertas armados");

  // The "by" name is trimmed for the audit actor. Disarming closes the open incident with the
  // operator's reason and saves armed=false.
  const auto disarmed = post_json("/api/arm", R"({"armed":false,"by":" Bia "})");
  ASSERT_TRUE(disarmed);
  EXPECT_EQ(disarmed->body, R"({"armed":false,"ok":true})");
  EXPECT_EQ(close_reason(incident), std::string(hub::kReasonDisarmedByOperator));
  EXPECT_FALSE(state_->config.copy().event.armed);
  EXPECT_FALSE(saved_config().event.armed);
  EXPECT_TRUE(state_->feed.take_dirty());
  row = audit(1).at(0);
  EXPECT_EQ(row.actor, "Bia");
  EXPECT_EQ(row.action, "desarmar");
  EXPECT_EQ(row.detail, "alertas desarmados");

  // Again, in the array form: nothing left to close, a row all the same.
  const auto twice = post_json("/api/arm", "[false, null]");
  // The array form [false, null] is read by position. Without a name, the actor falls back to
  // "Operador".
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->body, R"({"armed":false,"ok":true})");
  EXPECT_EQ(audit().size(), 3u);
  EXPECT_EQ(audit(1).at(0).actor, "Operador");
}

// Arming by the operator and by the event's schedule together: the armed
// state the ticker follows is both, and the schedule's end closes with its
// own reason.
TEST_F(ModeRoutesTest, ArmedNowFollowsTheOperatorAndTheSchedule) {
  engine::testing::FakeClock clock;  // 2025-05-10 14:00 local
  // The event starts disarmed, with a schedule end ten minutes after the fake clock's start.
  state_->config.update([](records::Config& config) {
    config.event.armed = false;
    config.event.scheduleEnd = "2025-05-10T14:10";
  });
  engine::EngineTicker ticker(*state_, clock.clock());
  ticker.tick();
  EXPECT_FALSE(engine::is_armed_now(state_->config, clock.clock().local()));

  const auto armed = post_json("/api/arm", R"({"armed":true})");
  ASSERT_TRUE(armed);
  // The operator's arming alone makes the event armed now, since the schedule has not yet ended.
  EXPECT_TRUE(engine::is_armed_now(state_->config, clock.clock().local()));
  ticker.tick();
  const std::int64_t incident = open_tracked_incident("real");

  // Moving the clock ten minutes to the schedule end makes the event no longer armed. The next
  // tick closes the incident with the schedule's reason.
  clock.set(10min);  // the schedule ends
  EXPECT_FALSE(engine::is_armed_now(state_->config, clock.clock().local()));
  ticker.tick();
  EXPECT_EQ(close_reason(incident), std::string(hub::kReasonDisarmedOrOutsideSchedule));
  // Arming again inside no schedule opens nothing and closes nothing.
  const auto rearmed = post_json("/api/arm", R"({"armed":true})");
  ASSERT_TRUE(rearmed);
  // Arming after the schedule has ended saves armed=true, but the event is still not armed now.
  EXPECT_FALSE(engine::is_armed_now(state_->config, clock.clock().local()));
}

}  // namespace
}  // namespace tvm::server
