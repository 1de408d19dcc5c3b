// The store operations that work on the shared state: closing tracked
// incidents, resetting a room's live state, saving and switching the room
// counters, and audit rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/timestamps.h"
#include "history_test_util.h"
#include "hub/central_state.h"
#include "hub/history_db.h"
#include "hub/room_reset.h"
#include "hub/room_stats.h"

namespace tvm::hub {
namespace {

using namespace tvm::hub::testing;
using records::ConditionTrack;

// Fixture that gives each test a fresh history database with the schema applied, inside a
// temporary directory, attached to a CentralState. Tests seed rows through the raw pointer and
// then drive the store operations through state_.
class HistoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The raw pointer is read before the connection is moved into state_.history, since conn no
    // longer holds it after the move; it stays valid for as long as state_ owns the connection.
    auto conn = open_with_schema(dir_.path() / kHistoryDbFileName);
    db_ = conn.get();
    state_.history.attach(std::move(conn));
  }

  // The test's own thread is the only one: its checks read the connection
  // directly rather than through the service's lock.
  HistoryDb& db() { return *db_; }

  // Inserts or overwrites the tracker for room and key through operator[], marking it as a
  // confirmed Danger condition. A nullopt incident stands for a condition with no open incident
  // row.
  void track(std::uint32_t room, const std::string& key, std::optional<std::int64_t> incident) {
    state_.rooms.with_tracks([&](auto& tracks) {
      ConditionTrack& t = tracks[room].tracks[key];
      t.incidentId = incident;
      t.level = records::Level::Danger;
      t.text = "texto de " + key;
      t.firstSeenText = "2025-05-10T14:00:00.000-03:00";
      t.confirmed = true;
    });
  }
  // Uses at(), so it throws for a room or key that was never tracked; tests call it only for keys
  // they set up with track().
  std::optional<std::int64_t> mark(std::uint32_t room, const std::string& key) {
    return state_.rooms.with_tracks([&](auto& tracks) { return tracks.at(room).tracks.at(key).incidentId; });
  }

  // Members are destroyed in reverse order, so state_ and its connection go before dir_ removes
  // the directory holding the database file.
  TempDir dir_;
  CentralState state_;
  HistoryDb* db_ = nullptr;
};

// Four rows are set up: a and b are tracked and open, untracked is open but no tracker points to
// it, and closed_before is tracked but was already closed with time t0. Only a and b may be
// closed, and they must share one close time.
TEST_F(HistoryStoreTest, CloseOpenIncidentsClosesTrackedIncidentsWithOneTimestamp) {
  const std::int64_t a = store_incident(db(), "real", 1, "rec");
  const std::int64_t b = store_incident(db(), "demo", 2, "audio");
  const std::int64_t untracked = store_incident(db(), "real", 3, "rec");
  const std::int64_t closed_before = store_incident(db(), "real", 1, "disk");
  close_incident(db(), closed_before, "t0", "recuperado");
  track(1, "rec", a);
  track(1, "offline", std::nullopt);
  track(1, "disk", closed_before);
  track(2, "audio", b);
  // Clears the dirty flag left by setup, so the check at the end proves that the close itself
  // raised it.
  state_.feed.take_dirty();

  close_open_incidents(state_, kReasonOperatorShutdown);

  const std::optional<Incident> ra = find_incident(db(), a);
  const std::optional<Incident> rb = find_incident(db(), b);
  EXPECT_EQ(ra->closeReason, "central encerrada pelo operador");
  EXPECT_EQ(rb->closeReason, "central encerrada pelo operador");
  ASSERT_TRUE(ra->recoveredAt);
  EXPECT_TRUE(base::parse_stored_timestamp(*ra->recoveredAt));
  EXPECT_EQ(ra->recoveredAt, rb->recoveredAt);
  // An open row with no tracker pointing to it stays open.
  EXPECT_FALSE(find_incident(db(), untracked)->recoveredAt);
  // A row that was already closed keeps its earlier time and reason and is not overwritten.
  EXPECT_EQ(find_incident(db(), closed_before)->recoveredAt, "t0");
  EXPECT_EQ(find_incident(db(), closed_before)->closeReason, "recuperado");

  // Every tracked key loses its incident id, including the one with no id and the one whose row
  // was already closed.
  for (const auto& [room, key] : std::vector<std::pair<std::uint32_t, std::string>>{
           {1, "rec"}, {1, "offline"}, {1, "disk"}, {2, "audio"}}) {
    EXPECT_FALSE(mark(room, key)) << key;
  }
  // The trackers themselves stay as the evaluation left them.
  state_.rooms.with_tracks([](auto& tracks) {
    EXPECT_EQ(tracks.at(1).tracks.size(), 3u);
    EXPECT_EQ(tracks.at(1).tracks.at("rec").text, "texto de rec");
    EXPECT_TRUE(tracks.at(1).tracks.at("rec").confirmed);
  });
  EXPECT_TRUE(state_.feed.take_dirty());
}

// The flag is raised even when no tracker holds an open incident, and the open untracked row is
// left alone.
TEST_F(HistoryStoreTest, CloseWithNothingOpenStillMarksDirty) {
  const std::int64_t untracked = store_incident(db(), "real");
  track(1, "rec", std::nullopt);
  state_.feed.take_dirty();
  close_open_incidents(state_, kReasonModeChanged);
  EXPECT_TRUE(state_.feed.take_dirty());
  EXPECT_FALSE(find_incident(db(), untracked)->recoveredAt);
}

TEST_F(HistoryStoreTest, RefusedCloseIsWrittenLaterWithItsOwnTime) {
  const std::int64_t id = store_incident(db(), "real");
  track(1, "rec", id);
  // With the database refusing writes, the close cannot reach its row and must be kept for a later
  // write.
  make_read_only(db());
  state_.feed.take_dirty();

  ::testing::internal::CaptureStderr();
  close_open_incidents(state_, kReasonDisarmedByOperator);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN] db close: attempt to write a readonly database"), std::string::npos) << log;
  // Closed for the operator at once; the row waits for the database.
  EXPECT_FALSE(mark(1, "rec"));
  EXPECT_TRUE(state_.feed.take_dirty());
  EXPECT_FALSE(find_incident(db(), id)->recoveredAt);
  const std::vector<Incident> panel = list_panel_incidents(db(), "real", 150);
  ASSERT_EQ(panel.size(), 1u);
  EXPECT_EQ(panel[0].closeReason, "alertas desarmados pelo operador");
  // The time shown on the panel is saved here so it can be compared with the row written later,
  // which must carry this time and not the time of the retry.
  const std::optional<std::string> closed_at = panel[0].recoveredAt;
  ASSERT_TRUE(closed_at);

  // retry_incident_writes returns how many writes are still pending. It returns 1 while query_only
  // stays on, and 0 once clearing it lets the write through.
  EXPECT_EQ(retry_incident_writes(db()), 1u);  // still refused
  exec_sql(db(), "PRAGMA query_only=0");
  EXPECT_EQ(retry_incident_writes(db()), 0u);
  EXPECT_EQ(find_incident(db(), id)->closeReason, "alertas desarmados pelo operador");
  EXPECT_EQ(find_incident(db(), id)->recoveredAt, closed_at);
}

// The history refuses writes (an injected failing store) while incidents
// open and close: each keeps the id it was given, the panel shows it, and
// every row and close is written once, in order, with its own times, as
// soon as the database takes writes again.
TEST_F(HistoryStoreTest, RefusedIncidentsOpenNowAndAreWrittenLaterInOrder) {
  // A stored row fixes the base id. Refused opens are numbered after it: first gets stored+1,
  // other_mode gets stored+2, the later disk incident stored+3, and after the flush a new one gets
  // stored+4, which equals *a+3.
  const std::int64_t stored = store_incident(db(), "real");
  make_read_only(db());

  ::testing::internal::CaptureStderr();
  NewIncident first = new_incident("real", 1, "rec");
  const std::optional<std::int64_t> a = open_incident(db(), first);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN] db insert: attempt to write a readonly database"), std::string::npos) << log;
  // open_incident still returns an id although the insert was refused and a warning was logged.
  ASSERT_EQ(a, stored + 1);
  NewIncident other_mode = new_incident("demo", 2, "offline");
  EXPECT_EQ(open_incident(db(), other_mode), stored + 2);
  record_incident_close(db(), *a, "2025-05-10T14:05:00.000-03:00", "recuperado");
  // A second close of the same incident is ignored, so the panel and the row keep recuperado and
  // 14:05.
  record_incident_close(db(), *a, "2025-05-10T14:06:00.000-03:00", "sala removida");  // the first close wins

  // The panel for real merges pending and stored incidents. The demo incident is filtered out, the
  // pending one comes before the stored one, and a limit of 1 trims the list. The table itself
  // still has only the seeded row.
  std::vector<Incident> panel = list_panel_incidents(db(), "real", 150);
  ASSERT_EQ(panel.size(), 2u);
  EXPECT_EQ(panel[0].id, *a);
  EXPECT_EQ(panel[0].detectedAt, first.detectedAt);
  EXPECT_EQ(panel[0].closeReason, "recuperado");
  EXPECT_EQ(panel[1].id, stored);
  EXPECT_EQ(list_panel_incidents(db(), "real", 1).size(), 1u);
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM incidents"), 1);

  // The database takes writes again, but a new incident still waits behind
  // the kept ones: ids stay in the order incidents opened.
  exec_sql(db(), "PRAGMA query_only=0");
  // Writes work again, but c is kept behind the pending incidents rather than inserted ahead of
  // them, so the table count stays at 1.
  const std::optional<std::int64_t> c = open_incident(db(), new_incident("real", 3, "disk"));
  EXPECT_EQ(c, stored + 3);
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM incidents"), 1);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(retry_incident_writes(db()), 0u);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[INFO] histórico de ocorrências gravado"),
            std::string::npos);
  // After the flush, ids and keys follow opening order. The demo incident is written too, and only
  // the incident closed while refused carries a reason.
  EXPECT_EQ(query_text(db(),
                       "SELECT group_concat(id||':'||key||':'||coalesce(close_reason,'-'), ',') FROM "
                       "(SELECT * FROM incidents ORDER BY id)"),
            fmt::format("{}:rec:-,{}:rec:recuperado,{}:offline:-,{}:disk:-", stored, *a, *a + 1, *a + 2));
  const std::optional<Incident> row = find_incident(db(), *a);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->detectedAt, first.detectedAt);
  EXPECT_EQ(row->startedAt, first.startedAt);
  EXPECT_EQ(row->evidence, first.evidence);
  EXPECT_EQ(row->recoveredAt, "2025-05-10T14:05:00.000-03:00");
  // With nothing pending, the panel list matches a direct listing from the database.
  EXPECT_EQ(list_panel_incidents(db(), "real", 150), list_incidents(db(), "real", 150, false));

  // Nothing written twice; new incidents go straight in again.
  EXPECT_EQ(retry_incident_writes(db()), 0u);
  EXPECT_EQ(open_incident(db(), new_incident("real", 4, "rec")), *a + 3);
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM incidents"), 5);
}

// Builds a room from new_numbered_room and parses kind from text, so spelling and case reach
// from_text exactly as given.
records::Room room(std::uint32_t id, bool enabled, std::string host, std::string kind) {
  records::Room r = records::new_numbered_room(id);
  r.enabled = enabled;
  r.host = std::move(host);
  r.kind = decltype(r.kind)::from_text(std::move(kind));
  return r;
}

// Each case sets the mode and room, dirties the runtime, resets it, and expects a fresh runtime
// whose connection state follows the rules: disabled wins; a blank host, whitespace included,
// gives Unconfigured in real; demo connects without a host; an unknown kind gives Unsupported; and
// the mode text must be exactly demo.
TEST_F(HistoryStoreTest, ResetGivesTheStartingConnectionOfTheRoom) {
  struct Case {
    const char* what;
    std::string mode;
    records::Room room;
    records::Conn conn;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"disabled, real",              "real", room(1, false, "10.0.0.5", "vmix"), records::Conn::Disabled},
      {"disabled, demo",              "demo", room(1, false, "", "none"),         records::Conn::Disabled},
      {"no host, real",               "real", room(1, true, " \t ", "vmix"),      records::Conn::Unconfigured},
      {"no host, demo, other kind",   "demo", room(1, true, "", "none"),          records::Conn::Connecting},
      {"obs",                         "real", room(1, true, "10.0.0.5", "obs"),   records::Conn::Connecting},
      {"vmix",                        "real", room(1, true, "10.0.0.5", "vmix"),  records::Conn::Connecting},
      {"words compare exactly",       "real", room(1, true, "10.0.0.5", "OBS"),   records::Conn::Unsupported},
      {"mode compares exactly",       "Demo", room(1, true, "", "none"),          records::Conn::Unconfigured},
  };
  // clang-format on
  for (const Case& c : cases) {
    state_.config.update([&](records::Config& cfg) {
      cfg.mode = decltype(cfg.mode)::from_text(c.mode);
      // Room 7 is listed ahead of room 1, so the reset has to find room 1 by its id rather than by
      // its position.
      cfg.rooms = {records::new_numbered_room(7), c.room};
    });
    // Sets values that differ from a fresh runtime, so the whole-runtime comparison below catches
    // any field the reset fails to replace.
    state_.rooms.with_runtimes([](auto& rts) {
      rts[1].conn = records::Conn::Online;
      rts[1].failStreak = 3;
    });

    reset_room_state(state_, 1, kReasonRoomChanged);

    records::RoomRuntime expected = records::new_room_runtime(1);
    expected.conn = c.conn;
    expected.demo = c.mode == "demo";
    EXPECT_EQ(state_.rooms.with_runtimes([](auto& rts) { return rts.at(1); }), expected) << c.what;
  }
}

TEST_F(HistoryStoreTest, ResetOfARemovedRoomClosesItsIncidentsAndDropsItsState) {
  // Room 5 is no longer configured, which makes this a removal, while room 2 stays configured and
  // must be untouched.
  state_.config.update([](records::Config& cfg) { cfg.rooms = {room(2, true, "10.0.0.2", "vmix")}; });
  const std::int64_t a = store_incident(db(), "real", 5, "rec");
  const std::int64_t b = store_incident(db(), "real", 5, "offline");
  const std::int64_t other = store_incident(db(), "real", 2, "rec");
  track(5, "rec", a);
  track(5, "offline", b);
  track(5, "audio", std::nullopt);
  track(2, "rec", other);
  state_.rooms.with_runtimes([](auto& rts) {
    rts[5].conn = records::Conn::Online;
    rts[2].conn = records::Conn::Online;
  });
  // Both rooms get a two-byte preview so the test can check that only the removed room's preview
  // is dropped.
  state_.rooms.put_preview(5, {0xFF, 0xD8});
  state_.rooms.put_preview(2, {0xFF, 0xD8});
  state_.feed.take_dirty();

  reset_room_state(state_, 5, kReasonRoomRemoved);

  for (const std::int64_t id : {a, b}) {
    const std::optional<Incident> row = find_incident(db(), id);
    EXPECT_EQ(row->closeReason, "sala removida");
    EXPECT_TRUE(row->recoveredAt);
  }
  EXPECT_EQ(find_incident(db(), a)->recoveredAt, find_incident(db(), b)->recoveredAt);
  EXPECT_FALSE(find_incident(db(), other)->recoveredAt);
  state_.rooms.with_tracks([&](auto& tracks) {
    EXPECT_FALSE(tracks.contains(5));
    EXPECT_EQ(tracks.at(2).tracks.at("rec").incidentId, other);
  });
  state_.rooms.with_runtimes([](auto& rts) {
    // The entry for room 5 is still present, but it equals a fresh runtime.
    EXPECT_EQ(rts.at(5), records::new_room_runtime(5));
    EXPECT_EQ(rts.at(2).conn, records::Conn::Online);
  });
  EXPECT_FALSE(state_.rooms.preview(5));
  EXPECT_TRUE(state_.rooms.preview(2));
  EXPECT_TRUE(state_.feed.take_dirty());
}

TEST_F(HistoryStoreTest, StatsAreSavedUnderTheModeTheyWereLoadedFor) {
  // Seeds a real row with 100 monitored seconds. After loading and adding 5, the saved value must
  // be 105.
  exec_sql(db(), "INSERT INTO room_stats(mode,room_id,room_name,monitored_s) VALUES('real',1,'Sala 01',100)");
  state_.history.update_stats([&](RoomStatsTable& t) { t = load_room_stats_table(db(), "real"); });
  state_.history.update_stats([](RoomStatsTable& t) {
    EXPECT_EQ(t.mode, "real");
    ASSERT_EQ(t.rooms.size(), 1u);
    t.rooms.at(1).monitoredS += 5;
    // Room 42 is not in the configuration, yet it is still saved. The last field is read back
    // below as failS, so 5 is expected.
    t.rooms[42] = RoomStats{"Sala removida", 1, 2, 3, 4, 5};  // no longer configured: still written
  });
  // The configuration already moved to another mode: the counters stay real's.
  state_.config.update([](records::Config& cfg) { cfg.mode = tvm::records::Mode::Demo; });

  save_room_stats(state_);

  EXPECT_TRUE(load_room_stats(db(), "demo").empty());
  const auto rows = load_room_stats(db(), "real");
  // Rows come back ordered by room id, room 1 first and then 42. Every row gets an updated_at, and
  // one save stamps them all with the same value.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].second.monitoredS, 105.0);
  EXPECT_EQ(rows[1].first, 42u);
  EXPECT_EQ(rows[1].second.roomName, "Sala removida");
  EXPECT_EQ(rows[1].second.failS, 5.0);
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM room_stats WHERE updated_at IS NULL"), 0);
  EXPECT_EQ(query_int(db(), "SELECT count(DISTINCT updated_at) FROM room_stats"), 1);

  // A second save updates in place.
  state_.history.update_stats([](RoomStatsTable& t) { t.rooms.at(1).roomName = "Auditório"; });
  save_room_stats(state_);
  // The count stays at 2, so saving again updates existing rows rather than adding new ones.
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM room_stats"), 2);
  EXPECT_EQ(load_room_stats(db(), "real")[0].second.roomName, "Auditório");

  // delete_room_stats reports success, and nothing remains for real afterwards.
  EXPECT_TRUE(delete_room_stats(db(), "real"));
  EXPECT_TRUE(load_room_stats(db(), "real").empty());
}

TEST_F(HistoryStoreTest, SwitchingModeSwapsTheTableAndSavesTheOldOne) {
  // A stored demo row must become the live table after the switch, while the unsaved real counters
  // are written out first.
  exec_sql(db(), "INSERT INTO room_stats(mode,room_id,room_name,online_s) VALUES('demo',3,'Demo 3',7)");
  state_.history.update_stats([](RoomStatsTable& t) {
    t.mode = "real";
    t.rooms[1] = RoomStats{"Sala 01", 10, 9, 8, 7, 6};
  });

  switch_room_stats_mode(state_, "demo");

  const RoomStatsTable now = state_.history.stats();
  EXPECT_EQ(now.mode, "demo");
  ASSERT_EQ(now.rooms.size(), 1u);
  EXPECT_EQ(now.rooms.at(3).onlineS, 7.0);
  const auto real = load_room_stats(db(), "real");
  ASSERT_EQ(real.size(), 1u);
  EXPECT_EQ(real[0].second.monitoredS, 10.0);

  // The mode in use is not reloaded over live counters; they are saved.
  state_.history.update_stats([](RoomStatsTable& t) { t.rooms.at(3).onlineS = 50; });
  // Switching to the mode already loaded saves the live value of 50 instead of reloading the
  // stored 7.
  switch_room_stats_mode(state_, "demo");
  EXPECT_EQ(state_.history.stats().rooms.at(3).onlineS, 50.0);
  EXPECT_EQ(load_room_stats(db(), "demo")[0].second.onlineS, 50.0);
}

TEST_F(HistoryStoreTest, SaveFailuresAreLoggedPerRoom) {
  state_.history.update_stats([](RoomStatsTable& t) {
    t.mode = "real";
    t.rooms[1] = RoomStats{"Sala 01", 1, 1, 1, 1, 1};
    t.rooms[2] = RoomStats{"Sala 02", 1, 1, 1, 1, 1};
  });
  make_read_only(db());
  ::testing::internal::CaptureStderr();
  save_room_stats(state_);
  append_audit(state_, "sistema", "encerramento", "central encerrada");
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t warns = 0;
  // Counts warnings: the first search matches the full read-only message and each later one
  // matches the prefix. With two rooms this must come to 2, showing that each room's failed save
  // is logged on its own.
  for (std::size_t at = log.find("[WARN] db save stats: attempt to write a readonly database");
       at != std::string::npos; at = log.find("[WARN] db save stats:", at + 1)) {
    ++warns;
  }
  EXPECT_EQ(warns, 2u) << log;
  EXPECT_NE(log.find("[WARN] db audit: attempt to write a readonly database"), std::string::npos) << log;
}

TEST_F(HistoryStoreTest, AppendAuditStampsNow) {
  // The caller gives no time; the entry must carry a stamp that parse_stored_timestamp accepts.
  append_audit(state_, "sistema", "encerramento", "central encerrada");
  const std::vector<AuditEntry> rows = list_audit(db(), 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].actor, "sistema");
  EXPECT_EQ(rows[0].action, "encerramento");
  EXPECT_EQ(rows[0].detail, "central encerrada");
  EXPECT_TRUE(base::parse_stored_timestamp(rows[0].at)) << rows[0].at;
}

}  // namespace
}  // namespace tvm::hub
