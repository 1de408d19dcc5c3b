// The room reconciler with a spawner that only records what it starts and
// stops: which configuration changes restart a room's poller, removal,
// addition, the switch of mode with its statistics, and the "config" message
// to agents. One test runs the task itself on the run time.

#include "engine/reconciler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/agent_admission.h"
#include "engine/engine_test_util.h"
#include "hub/incidents.h"
#include "hub/room_stats.h"
#include "records/config.h"
#include "runtime/runtime_test_util.h"
#include "runtime/unbounded_queue.h"

namespace tvm::engine {
namespace {

using records::Config;
using records::Room;

// What the reconciler asked to start and stop.
class SpawnLog {
 public:
  // One spawn request: the room id, whether the poller runs in demo mode, and the room exactly as
  // the reconciler passed it.
  struct Start {
    std::uint32_t roomId = 0;
    bool demo = false;
    Room room;
  };

  // Logs each start under the mutex and hands back a stop that logs the room id; the lock is
  // needed because the task test runs the reconciler on run-time threads while the test thread
  // reads the log.
  PollerSpawner spawner() {
    return [this](Room room, bool demo) -> PollerStop {
      const std::uint32_t id = room.id;
      {
        std::lock_guard lock(mutex_);
        started_.push_back(Start{id, demo, std::move(room)});
      }
      // The stop closure captures `this`, so the SpawnLog has to outlive every stop the reconciler
      // holds.
      return [this, id] {
        std::lock_guard lock(mutex_);
        stopped_.push_back(id);
      };
    };
  }

  std::vector<std::uint32_t> started_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> ids;
    for (const auto& s : started_) ids.push_back(s.roomId);
    return ids;
  }
  std::vector<Start> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<std::uint32_t> stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    started_.clear();
    stopped_.clear();
  }

 private:
  // mutable so the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Start> started_;
  std::vector<std::uint32_t> stopped_;
};

// A central with config.json and the history in `dir`, statistics of "real".
std::shared_ptr<hub::CentralState> make_state(const hub::testing::TempDir& dir) {
  // Each call gets its own config file and history database in `dir`, so cases do not share state.
  auto state = std::make_shared<hub::CentralState>(dir.path() / "config.json");
  state->history.attach(hub::testing::open_with_schema(dir.path() / hub::kHistoryDbFileName));
  // An empty statistics table marked "real" gives the mode-switch test a current table to save
  // under that mode.
  state->history.replace_stats(hub::RoomStatsTable{"real", {}});
  return state;
}

class ReconcilerTest : public ::testing::Test {
 protected:
  // dir_ is declared before state_ and so is built first; make_state(dir_) depends on that order.
  ReconcilerTest() : state_(make_state(dir_)) {}

  hub::CentralState& state() { return *state_; }

  // Updates and then announces: tests that call pass() directly only need the update, while the
  // announcement wakes a running reconcile task.
  void edit(const std::function<void(Config&)>& change) {
    state_->config.update(change);
    state_->config.announce_change();
  }

  // An incident of the room held open by one of its condition tracks.
  std::int64_t open_incident(std::uint32_t room_id) {
    const std::int64_t id = state_->history.with_db(
        [&](hub::HistoryDb& db) { return hub::testing::store_incident(db, "real", room_id); });
    state_->rooms.with_tracks(
        [&](hub::ConditionTrackMap& tracks) { tracks[room_id].tracks["rec"].incidentId = id; });
    return id;
  }

  std::string close_reason(std::int64_t incident) {
    // An incident that is still open reads back as "<null>", which the tests compare against.
    return sql_text(fmt::format("SELECT close_reason FROM incidents WHERE id={}", incident));
  }
  std::string sql_text(const std::string& sql) {
    return state_->history.with_db([&](hub::HistoryDb& db) { return hub::testing::query_text(db, sql); });
  }

  hub::testing::TempDir dir_;
  std::shared_ptr<hub::CentralState> state_;
  SpawnLog log_;
};

// The room ids the default configuration holds, as the first pass starts exactly these.
const std::vector<std::uint32_t> kNineRooms{1, 2, 3, 4, 5, 6, 7, 8, 9};

TEST_F(ReconcilerTest, FirstPassStartsAPollerForEveryConfiguredRoom) {
  // Disables the second room in the list, which is room 2; it must still get a poller.
  edit([](Config& c) { c.rooms[1].enabled = false; });
  RoomReconciler reconciler(state_, log_.spawner());
  reconciler.pass();

  EXPECT_EQ(log_.started_ids(), kNineRooms);
  EXPECT_TRUE(log_.stopped().empty());
  EXPECT_EQ(reconciler.polled_rooms(), kNineRooms);
  for (const auto& start : log_.started()) EXPECT_FALSE(start.demo);
  // Each room starts from a fresh runtime whose connection word follows its
  // configuration, disabled ones included.
  const auto runtimes = state().rooms.copy_runtimes();
  ASSERT_EQ(runtimes.size(), 9u);
  EXPECT_EQ(runtimes.at(1).conn, records::Conn::Unconfigured);
  EXPECT_EQ(runtimes.at(2).conn, records::Conn::Disabled);
}

// One configuration edit, its name for the trace, and whether it must restart room 1's poller.
struct RoomEdit {
  const char* name;
  std::function<void(Config&)> change;
  bool restarts;
};

TEST_F(ReconcilerTest, OnlySourceSettingsRestartARoomsPoller) {
  // Room naming, expectations, time window, notes, audio and the global timings and rules leave
  // the poller running; anything about how or through what the room is reached restarts it.
  const std::vector<RoomEdit> edits{
      {"name", [](Config& c) { c.rooms[0].name = "Plenária"; }, false},
      {"expect", [](Config& c) { c.rooms[0].expect.stream = true; }, false},
      {"window", [](Config& c) { c.rooms[0].windowStart = "08:00"; }, false},
      {"notes", [](Config& c) { c.rooms[0].notes = "mesa 2"; }, false},
      {"audioUrl", [](Config& c) { c.rooms[0].audioUrl = "http://127.0.0.1/a"; }, false},
      {"pollMs", [](Config& c) { c.settings.pollMs = 700; }, false},
      {"previewMs", [](Config& c) { c.settings.previewMs = 900; }, false},
      {"event rules", [](Config& c) { c.event.confirmSeconds = 9; }, false},
      {"host", [](Config& c) { c.rooms[0].host = "10.0.0.7"; }, true},
      {"port", [](Config& c) { c.rooms[0].port = 8089; }, true},
      {"https", [](Config& c) { c.rooms[0].https = true; }, true},
      {"username", [](Config& c) { c.rooms[0].username = "op"; }, true},
      {"password", [](Config& c) { c.rooms[0].password = "segredo"; }, true},
      {"agentPort", [](Config& c) { c.rooms[0].agentPort = 8800; }, true},
      {"agentToken", [](Config& c) { c.rooms[0].agentToken = "tok"; }, true},
      {"kind", [](Config& c) { c.rooms[0].kind = tvm::records::SourceKind::Obs; }, true},
      {"preview", [](Config& c) { c.rooms[0].preview.refreshMs = 500; }, true},
      {"srtInputs", [](Config& c) { c.rooms[0].srtInputs = {"SRT 1"}; }, true},
      {"destinations", [](Config& c) { c.rooms[0].destinations = {records::destination_defaults()}; }, true},
      {"enabled", [](Config& c) { c.rooms[0].enabled = false; }, true},
      {"via", [](Config& c) { c.rooms[0].via = tvm::records::Via::Agent; }, true},
      {"agentId", [](Config& c) { c.rooms[0].agentId = "agente-01"; }, true},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    // Each case gets its own directory, state and log, so edits do not pile up from one case to
    // the next.
    hub::testing::TempDir dir;
    auto state = make_state(dir);
    SpawnLog log;
    RoomReconciler reconciler(state, log.spawner());
    reconciler.pass();
    // Cleared after the first pass, so only what the second pass starts and stops is checked.
    log.clear();
    const std::int64_t incident = state->history.with_db(
        [&](hub::HistoryDb& db) { return hub::testing::store_incident(db, "real", 1); });
    // Room 1's "rec" track holds an open incident, so a restart must close it as room-changed and
    // a kept poller must leave it open.
    state->rooms.with_tracks([&](hub::ConditionTrackMap& t) { t[1].tracks["rec"].incidentId = incident; });

    // Updated without an announcement: no task is running and pass() is called directly.
    state->config.update(e.change);
    reconciler.pass();

    const std::string reason = state->history.with_db([&](hub::HistoryDb& db) {
      return hub::testing::query_text(
          db, fmt::format("SELECT close_reason FROM incidents WHERE id={}", incident));
    });
    if (e.restarts) {
      EXPECT_EQ(log.stopped(), std::vector<std::uint32_t>{1});
      ASSERT_EQ(log.started_ids(), std::vector<std::uint32_t>{1});
      // The new poller gets the room as it now is.
      Config now = state->config.copy();
      // Compared with a fresh copy, so the new poller must receive the edited room, not the one it
      // started with.
      EXPECT_EQ(log.started()[0].room, now.rooms[0]);
      EXPECT_EQ(reason, hub::kReasonRoomChanged);
    } else {
      EXPECT_TRUE(log.stopped().empty());
      EXPECT_TRUE(log.started_ids().empty());
      EXPECT_EQ(reason, "<null>");
    }
  }
}

TEST_F(ReconcilerTest, RemovedRoomIsStoppedClosedAndForgotten) {
  RoomReconciler reconciler(state_, log_.spawner());
  reconciler.pass();
  log_.clear();
  const std::int64_t incident = open_incident(3);
  // Some preview bytes for room 3, so the test can see that removal drops them.
  state().rooms.put_preview(3, {0xFF, 0xD8});

  edit([](Config& c) { std::erase_if(c.rooms, [](const Room& r) { return r.id == 3; }); });
  reconciler.pass();

  EXPECT_EQ(log_.stopped(), std::vector<std::uint32_t>{3});
  EXPECT_TRUE(log_.started_ids().empty());
  // The removed room's open incident is closed with the room-removed reason.
  EXPECT_EQ(close_reason(incident), hub::kReasonRoomRemoved);
  EXPECT_FALSE(state().rooms.runtime(3).has_value());
  EXPECT_EQ(state().rooms.preview(3), nullptr);
  // The other rooms stay polled and keep their order.
  EXPECT_EQ(reconciler.polled_rooms(), (std::vector<std::uint32_t>{1, 2, 4, 5, 6, 7, 8, 9}));
}

TEST_F(ReconcilerTest, AddedRoomStartsItsPollerAndNothingElseMoves) {
  RoomReconciler reconciler(state_, log_.spawner());
  reconciler.pass();
  log_.clear();
  const std::int64_t incident = open_incident(2);

  edit([](Config& c) {
    Room added = records::new_numbered_room(12);
    added.host = "10.0.0.12";
    c.rooms.push_back(added);
  });
  reconciler.pass();

  EXPECT_EQ(log_.started_ids(), std::vector<std::uint32_t>{12});
  EXPECT_TRUE(log_.stopped().empty());
  // A new room with a host begins as Connecting.
  EXPECT_EQ(state().rooms.runtime(12).value().conn, records::Conn::Connecting);
  // Room 2's incident stays open: adding a room does not touch the others.
  EXPECT_EQ(close_reason(incident), "<null>");
}

TEST_F(ReconcilerTest, RepeatedRoomIdGetsOnePollerThatStaysPut) {
  // A second entry with room 1's id but another host; only one poller for id 1 must start, and the
  // repeated pass must not restart it.
  edit([](Config& c) {
    Room twin = c.rooms[0];
    twin.host = "10.0.0.99";
    c.rooms.push_back(twin);
  });
  RoomReconciler reconciler(state_, log_.spawner());
  reconciler.pass();
  reconciler.pass();
  EXPECT_EQ(log_.started_ids(), kNineRooms);
  EXPECT_TRUE(log_.stopped().empty());
}

TEST_F(ReconcilerTest, ModeSwitchRestartsEverythingAndSwapsTheStatistics) {
  // In-memory real-mode counters for room 1, with monitored seconds of 10, which the switch must
  // save under "real".
  state().history.update_stats(
      [](hub::RoomStatsTable& t) { t.rooms[1] = hub::RoomStats{"Sala 01", 10, 8, 6, 4, 2}; });
  // A stored demo-mode row for room 2 with 99 monitored seconds, which the switch must load as the
  // new table.
  state().history.with_db([](hub::HistoryDb& db) {
    hub::testing::exec_sql(
        db,
        "INSERT INTO room_stats(mode,room_id,room_name,monitored_s,online_s,rec_s,multi_s,fail_s,"
        "updated_at) VALUES('demo',2,'Sala 02',99,0,0,0,0,'x')");
  });
  // A demo room entry, so the test can see that the switch to demo empties the map.
  state().rooms.with_demo_rooms([](hub::DemoRoomMap& m) { m[4] = nullptr; });
  RoomReconciler reconciler(state_, log_.spawner());
  reconciler.pass();
  log_.clear();
  const std::int64_t incident = open_incident(1);

  edit([](Config& c) { c.mode = tvm::records::Mode::Demo; });
  reconciler.pass();

  // A mode switch stops and restarts all nine rooms, now with the demo flag set.
  EXPECT_EQ(log_.stopped(), kNineRooms);
  EXPECT_EQ(log_.started_ids(), kNineRooms);
  for (const auto& start : log_.started()) EXPECT_TRUE(start.demo);
  EXPECT_EQ(close_reason(incident), hub::kReasonModeChanged);
  // The real mode's counters were saved under "real"; the demo mode's stored
  // ones are in place.
  EXPECT_EQ(sql_text("SELECT monitored_s FROM room_stats WHERE mode='real' AND room_id=1"), "10.0");
  const hub::RoomStatsTable stats = state().history.stats();
  EXPECT_EQ(stats.mode, "demo");
  // Only room 2 is in the table: the demo counters are loaded from storage, not carried over from
  // real mode.
  ASSERT_EQ(stats.rooms.size(), 1u);
  EXPECT_EQ(stats.rooms.at(2).monitoredS, 99);
  state().rooms.with_demo_rooms([](hub::DemoRoomMap& m) { EXPECT_TRUE(m.empty()); });

  // And back: the real mode's saved counters come back.
  log_.clear();
  // Switching back also restarts every room, this time as real.
  edit([](Config& c) { c.mode = tvm::records::Mode::Real; });
  reconciler.pass();
  EXPECT_EQ(log_.started_ids(), kNineRooms);
  for (const auto& start : log_.started()) EXPECT_FALSE(start.demo);
  EXPECT_EQ(state().history.stats().rooms.at(1).monitoredS, 10);
  // The demo counters are written back when leaving demo mode, so room 2 still reads 99.
  EXPECT_EQ(sql_text("SELECT monitored_s FROM room_stats WHERE mode='demo' AND room_id=2"), "99.0");
}

TEST_F(ReconcilerTest, ConfigGoesOnlyToConnectedApprovedAgentsWithARoom) {
  // One agent: its id, session state, approval, assigned room, and whether it must get the config
  // message.
  struct AgentCase {
    const char* id;
    bool connected;
    bool approved;
    std::optional<std::uint32_t> room;
    bool receives;
  };
  // Only the first agent is connected, approved and assigned a room that exists; room 42 is not in
  // the configuration.
  const std::vector<AgentCase> cases{
      {"agente-bom-0001", true, true, 1, true},
      {"agente-pendente", true, false, std::nullopt, false},
      {"agente-semsala1", true, true, std::nullopt, false},
      {"agente-desconect", false, true, 2, false},
      {"agente-sala-sumiu", true, true, 42, false},
  };
  // Receivers are kept in case order, so inboxes[i] belongs to cases[i].
  std::vector<runtime::UnboundedQueue<std::string>::Receiver> inboxes;
  for (const auto& c : cases) {
    auto [sender, receiver] = runtime::make_unbounded_queue<std::string>();
    hub::AgentInfo info;
    info.agentId = c.id;
    info.connected = c.connected;
    info.approved = c.approved;
    info.roomId = c.room;
    info.outbox = std::make_shared<hub::AgentOutbox>(std::move(sender));
    state().agents.put(std::move(info));
    inboxes.push_back(std::move(receiver));
  }
  // A session that ended: its message is dropped.
  {
    auto [sender, receiver] = runtime::make_unbounded_queue<std::string>();
    hub::AgentInfo gone;
    gone.agentId = "agente-encerrado";
    gone.connected = true;
    gone.approved = true;
    gone.roomId = 3;
    gone.outbox = std::make_shared<hub::AgentOutbox>(std::move(sender));
    state().agents.put(std::move(gone));
  }

  // The first pass also sends room 1's agent a config message, so two are expected in its inbox
  // below.
  RoomReconciler reconciler(state_, log_.spawner());
  reconciler.pass();
  log_.clear();
  // A pass with nothing changed restarts nothing, yet marks the state dirty
  // and tells the agents their room's settings again.
  (void)state().feed.take_dirty();
  reconciler.pass();
  EXPECT_TRUE(log_.started_ids().empty());
  EXPECT_TRUE(state().feed.take_dirty());

  // The expected message is built the same way the reconciler builds it for room 1, and it must be
  // a "config" message.
  const std::optional<std::string> expected = build_agent_assignment(state(), 1, AssignmentKind::Config);
  ASSERT_TRUE(expected.has_value());
  EXPECT_NE(expected->find(R"("t":"config")"), std::string::npos);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    if (cases[i].receives) {
      EXPECT_EQ(inboxes[i].try_recv(), expected);
      EXPECT_EQ(inboxes[i].try_recv(), expected);  // one per pass
    }
    // Afterwards every inbox is empty: the receiving agent got no third message, and the others
    // got none.
    EXPECT_EQ(inboxes[i].try_recv(), std::nullopt);
  }
}

class ReconcilerTaskTest : public runtime::testing::RuntimeTest {};

TEST_F(ReconcilerTaskTest, PassesAtStartAndAfterEveryAnnouncedChange) {
  hub::testing::TempDir dir;
  auto state = make_state(dir);
  SpawnLog log;
  // The reconcile task runs on the run time and must make a first pass without being told to.
  runtime::TaskHandle<void> task = runtime::spawn(*runtime_, reconcile_rooms(state, log.spawner()));

  // started(n) builds a predicate that is true once n starts have been logged.
  auto started = [&log](std::size_t n) { return [&log, n] { return log.started_ids().size() == n; }; };
  run([&]() -> boost::asio::awaitable<void> {
    auto first_pass = started(9);
    co_await runtime::testing::until(first_pass);
    // Changing the host of the second room, room 2, and announcing it triggers a pass that
    // restarts only that room: nine starts become ten.
    state->config.update([](Config& c) { c.rooms[1].host = "10.0.0.2"; });
    state->config.announce_change();
    auto second_pass = started(10);
    co_await runtime::testing::until(second_pass);
  }());
  EXPECT_EQ(log.stopped(), std::vector<std::uint32_t>{2});
  EXPECT_EQ(log.started_ids().back(), 2u);
  // The task has no end of its own, so it is cancelled before the state and log go out of scope.
  task.cancel();
}

// The central's spawner starts the room's task on the run time, and the stop
// it hands back ends that task.
TEST_F(ReconcilerTaskTest, RuntimeSpawnerStartsAndStopsTheRoomTask) {
  hub::testing::TempDir dir;
  // A context with a fresh state and an evaluation that ignores its readings.
  PollContext context{make_state(dir), [](std::uint32_t, records::Sample) {}};
  PollerSpawner spawner = runtime_poller_spawner(*runtime_, context);
  const std::size_t before = runtime_->task_count();
  Room room = records::new_numbered_room(1);
  // A disabled room, so the task it starts never polls a host.
  room.enabled = false;
  const PollerStop stop = spawner(room, false);
  // The spawner starts the room's task at once, which adds exactly one to the run time's count.
  EXPECT_EQ(runtime_->task_count(), before + 1);
  stop();
  // The stop only asks the task to end, so the test waits until the count is back where it was.
  run([&]() -> boost::asio::awaitable<void> {
    auto ended = [&] { return runtime_->task_count() == before; };
    co_await runtime::testing::until(ended);
  }());
}

}  // namespace
}  // namespace tvm::engine
