// Condition tracking on a clock moved by hand, with the incidents read back
// from the database in plain SQL.

#include "engine/condition_tracking.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "hub/history_db.h"
#include "records/config.h"

namespace tvm::engine {
namespace {

using records::AlertNotice;
using records::ConditionCheck;
using records::Level;
using records::Severity;
using namespace std::chrono_literals;

// Room id used for the configured room, the runtime, the tracks and the expected room_id in
// incident rows.
constexpr std::uint32_t kRoom = 3;

// Field order is key, level, text, confirmation seconds.
ConditionCheck check(std::string key, Level level, std::string text, std::uint32_t confirm) {
  return ConditionCheck{std::move(key), level, std::move(text), confirm};
}
// kRecStopped needs 5 whole seconds of sightings before it is confirmed, while kRecNow is
// confirmed on its first sighting. The two stream checks share the key "stream", so swapping one
// for the other models a level change of a single condition.
const ConditionCheck kRecStopped = check("rec", Level::Danger, "Gravação parada", 5);
const ConditionCheck kRecNow = check("rec", Level::Danger, "Gravação parada", 0);
const ConditionCheck kStreamReconnecting = check("stream", Level::Warn, "Transmissão reconectando", 5);
const ConditionCheck kStreamStopped = check("stream", Level::Danger, "Transmissão parada", 5);

// (kind, level) of a queued notice: enough to tell the three words apart.
struct NoticeKind {
  // level is empty for recovery notices, so kind and level together tell the three notice words
  // apart.
  AlertNotice::Kind kind;
  std::optional<Level> level;
  bool operator==(const NoticeKind&) const = default;
};
const NoticeKind kFalha{AlertNotice::Kind::Opened, Level::Danger};
const NoticeKind kAtencao{AlertNotice::Kind::Opened, Level::Warn};
const NoticeKind kRecuperado{AlertNotice::Kind::Recovered, std::nullopt};

// StateFixture supplies the state and the SQL helpers. SetUp puts the config in real mode with a
// single room and a webhook, because without any channel no notice is queued.
class ConditionTrackingTest : public ::testing::Test, protected testing::StateFixture {
 protected:
  void SetUp() override {
    state.config.update([](records::Config& c) {
      c.mode = tvm::records::Mode::Real;
      c.event.name = "Congresso";
      c.rooms.clear();
      records::Room room;
      room.id = kRoom;
      room.name = "Auditório";
      room.host = "10.0.0.7";
      c.rooms.push_back(room);
      c.settings.webhookUrl = "http://127.0.0.1:9/hook";
    });
  }

  // One evaluation at `at` seconds; the notices it queued.
  std::vector<QueuedAlert> evaluate(double at, std::vector<ConditionCheck> checks, bool armed = true) {
    // The clock is set before evaluating, and the sink is emptied so the result holds only this
    // evaluation's notices.
    clock_.set_seconds(at);
    RoomChecks rc;
    rc.armedInWindow = armed;
    rc.checks = std::move(checks);
    sink_.queued.clear();
    track_conditions(state, kRoom, rc, clock_.clock(), sink_);
    return sink_.queued;
  }

  // value() throws if the room has no runtime yet.
  records::RoomRuntime runtime() { return state.rooms.runtime(kRoom).value(); }
  std::int64_t open_rows() { return sql_int("SELECT count(*) FROM incidents WHERE recovered_at IS NULL"); }

  testing::FakeClock clock_;
  testing::CollectingSink sink_;
};

// Reduces queued alerts to the (kind, level) pairs the sequences compare.
std::vector<NoticeKind> kinds(const std::vector<QueuedAlert>& queued) {
  std::vector<NoticeKind> out;
  for (const QueuedAlert& q : queued) out.push_back({q.notice.kind, q.notice.level});
  return out;
}

// Readings come every 1.5 s against a 5 s rule. Time is counted in whole seconds, so 4.5 s counts
// as 4 and stays unconfirmed, while 6 s is the first reading at 5 or more. The incident row
// records the first sighting as detected_at and the confirmation as started_at.
TEST_F(ConditionTrackingTest, ConfirmsAfterWholeSecondsAndOpensWithFirstSighting) {
  state.rooms.put_runtime(kRoom, [] {
    records::RoomRuntime rt = records::new_room_runtime(kRoom);
    rt.conn = records::Conn::Online;
    rt.rec = records::OutputState::Off;
    rt.diskFreePct = 42.5;
    // An infinite level is stored as null in the evidence below, like the other readings left
    // unset.
    rt.audioDb = std::numeric_limits<double>::infinity();
    return rt;
  }());
  // Readings every 1.5 s: 4.5 s is 4 whole seconds, 6 s the first at 5 or more.
  for (const double at : {0.0, 1.5, 3.0, 4.5}) {
    EXPECT_TRUE(evaluate(at, {kRecStopped}).empty()) << at;
    EXPECT_FALSE(runtime().conditions.at(0).confirmed) << at;
    EXPECT_EQ(runtime().severity, Severity::Good) << at;
  }
  EXPECT_EQ(sql_int("SELECT count(*) FROM incidents"), 0);

  const std::vector<QueuedAlert> queued = evaluate(6.0, {kRecStopped});
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].line, "🔴 FALHA · Auditório · Gravação parada (14:00:06) — Congresso");
  EXPECT_EQ(queued[0].roomId, kRoom);
  EXPECT_EQ(queued[0].channels.webhookUrl, "http://127.0.0.1:9/hook");
  EXPECT_EQ(runtime().severity, Severity::Danger);
  // since keeps the time of the first sighting, not the time of confirmation.
  EXPECT_EQ(runtime().conditions.at(0).since, testing::FakeClock::text_at(0ms));

  EXPECT_EQ(sql_text("SELECT mode||'|'||room_id||'|'||room_name||'|'||key||'|'||level||'|'||text||'|'||"
                     "detected_at||'|'||started_at FROM incidents"),
            "real|3|Auditório|rec|danger|Gravação parada|" + testing::FakeClock::text_at(0ms) + "|" +
                testing::FakeClock::text_at(6000ms));
  EXPECT_EQ(
      sql_text("SELECT evidence FROM incidents"),
      R"({"audioDb":null,"conn":"online","diskFreeGb":null,"diskFreePct":42.5,"error":null,)"
      R"("host":"10.0.0.7","lastOk":null,"latencyMs":null,"multi":"unknown","rec":"off",)"
      R"("recFile":null,"recRateMbps":null,"software":"","srt":"unknown","stream":"unknown","version":""})");

  // Still produced: no second row, no second notice.
  EXPECT_TRUE(evaluate(7.5, {kRecStopped}).empty());
  // Repeated sightings of a confirmed condition add neither a row nor a notice.
  EXPECT_EQ(sql_int("SELECT count(*) FROM incidents"), 1);
}

// One evaluation, plus the severity, the notices and the count of open rows expected right after
// it.
struct Step {
  double at;
  std::vector<ConditionCheck> checks;
  bool armed;
  Severity severity;
  std::vector<NoticeKind> notices;
  std::int64_t openRows;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
  // close_reason of every row in id order, "-" for an open row.
  std::string reasons;
};

// Each sequence runs on a fresh fixture with the config copied from SetUp, so rows and ids start
// empty. At the end the close reasons of all rows are compared in id order.
TEST_F(ConditionTrackingTest, SequencesOpenCloseAndNotify) {
  const std::vector<Sequence> sequences = {
      {"seen once, gone before its time",
       {{0, {kRecStopped}, true, Severity::Good, {}, 0}, {1.5, {}, true, Severity::Good, {}, 0}},
       ""},
      {"warn becomes danger: closed and reopened in one evaluation",
       {{0, {kStreamReconnecting}, true, Severity::Good, {}, 0},
        {5, {kStreamReconnecting}, true, Severity::Warn, {kAtencao}, 1},
        {30, {kStreamStopped}, true, Severity::Danger, {kFalha}, 1}},
       "condição alterada: Transmissão parada,-"},
      {"confirmed while disarmed, opened on arming, closed on disarming",
       {{0, {kRecNow}, false, Severity::Idle, {}, 0},
        {1, {kRecNow}, true, Severity::Danger, {kFalha}, 1},
        {2, {kRecNow}, false, Severity::Idle, {}, 0},
        {3, {kRecNow}, true, Severity::Danger, {kFalha}, 1}},
       "fora da janela operacional / desarmado,-"},
      {"cleared while open: recovered",
       {{0, {kRecNow}, true, Severity::Danger, {kFalha}, 1}, {1, {}, true, Severity::Good, {kRecuperado}, 0}},
       "recuperado"},
  };
  for (const Sequence& seq : sequences) {
    SCOPED_TRACE(seq.name);
    testing::StateFixture fresh;
    const records::Config config = state.config.copy();
    // A fresh fixture does not run this class's SetUp, so its config must be copied in.
    fresh.state.config.update([&](records::Config& c) { c = config; });
    for (const Step& step : seq.steps) {
      SCOPED_TRACE(step.at);
      clock_.set_seconds(step.at);
      RoomChecks rc;
      rc.armedInWindow = step.armed;
      rc.checks = step.checks;
      testing::CollectingSink sink;
      track_conditions(fresh.state, kRoom, rc, clock_.clock(), sink);
      EXPECT_EQ(fresh.state.rooms.runtime(kRoom)->severity, step.severity);
      EXPECT_EQ(kinds(sink.queued), step.notices);
      EXPECT_EQ(fresh.sql_int("SELECT count(*) FROM incidents WHERE recovered_at IS NULL"), step.openRows);
    }
    // The inner coalesce writes "-" for open rows; the outer one turns "no rows" into an empty
    // string.
    const std::string reasons = fresh.sql_text(
        "SELECT coalesce(group_concat(coalesce(close_reason,'-'), ','),'') FROM (SELECT * FROM incidents "
        "ORDER BY "
        "id)");
    EXPECT_EQ(reasons, seq.reasons);
  }
}

// When the level changes, the warn row is closed and the danger row opens with the same
// detected_at. The recovery notice then names the latest text, and the runtime drops the
// condition.
TEST_F(ConditionTrackingTest, ChangeKeepsTheAgeAndRecoveryCarriesTheLastText) {
  evaluate(0, {kStreamReconnecting});
  evaluate(5, {kStreamReconnecting});
  evaluate(30, {kStreamStopped});
  EXPECT_EQ(sql_text("SELECT group_concat(detected_at||'>'||level, ',') FROM incidents"),
            testing::FakeClock::text_at(0ms) + ">warn," + testing::FakeClock::text_at(0ms) + ">danger");

  const std::vector<QueuedAlert> queued = evaluate(31, {});
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].line, "🟢 RECUPERADO · Auditório · Transmissão parada (14:00:31) — Congresso");
  EXPECT_EQ(sql_text("SELECT recovered_at FROM incidents WHERE level='danger'"),
            testing::FakeClock::text_at(31000ms));
  EXPECT_TRUE(runtime().conditions.empty());
}

// Severity counts only confirmed conditions and takes the most severe of them, so an unconfirmed
// danger alongside a confirmed warning gives Warn. When not armed in the window, severity is Idle
// whatever the checks are.
TEST_F(ConditionTrackingTest, SeverityFollowsConfirmedConditionsAndTheWindow) {
  const ConditionCheck warn_now = check("drops", Level::Warn, "Quadros perdidos no encoder", 0);
  const ConditionCheck danger_later = check("rec", Level::Danger, "Gravação parada", 60);
  const ConditionCheck danger_now = check("disk", Level::Danger, "Disco crítico (< 5% livre)", 0);
  struct Case {
    std::vector<ConditionCheck> checks;
    bool armed;
    Severity severity;
  };
  const std::vector<Case> cases = {
      {{}, true, Severity::Good},
      {{danger_later}, true, Severity::Good},
      {{warn_now}, true, Severity::Warn},
      {{danger_now}, true, Severity::Danger},
      {{danger_later, warn_now}, true, Severity::Warn},
      {{danger_now}, false, Severity::Idle},
  };
  for (const Case& c : cases) {
    testing::StateFixture fresh;
    RoomChecks rc;
    rc.armedInWindow = c.armed;
    rc.checks = c.checks;
    testing::CollectingSink sink;
    track_conditions(fresh.state, kRoom, rc, clock_.clock(), sink);
    EXPECT_EQ(fresh.state.rooms.runtime(kRoom)->severity, c.severity) << c.checks.size() << " " << c.armed;
  }
}

// Confirmed conditions come first, danger before warn, and within a level the oldest comes first.
// c is a confirmed danger; a (seen since 0) and e (since 1) are confirmed warnings; b and d are
// still unconfirmed, ordered by age.
TEST_F(ConditionTrackingTest, PublishesConfirmedDangerFirstThenOldest) {
  evaluate(0, {check("a", Level::Warn, "A", 0), check("b", Level::Danger, "B", 100)});
  evaluate(1, {check("a", Level::Warn, "A", 0), check("b", Level::Danger, "B", 100),
               check("c", Level::Danger, "C", 0), check("d", Level::Warn, "D", 100),
               check("e", Level::Warn, "E", 0)});
  std::vector<std::string> order;
  for (const records::Condition& c : runtime().conditions) order.push_back(c.key);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "e", "b", "d"}));
}

// Telegram counts as a channel only when both token and chat are set, whereas a webhook alone is
// enough. The row is written even when nothing is queued.
TEST_F(ConditionTrackingTest, NoChannelNoNotice) {
  struct Case {
    std::string webhook, token, chat;
    std::size_t queued;
  };
  const std::vector<Case> cases = {
      {"", "", "", 0},
      {"", "123:abc", "", 0},
      {"", "", "-100", 0},
      {"", "123:abc", "-100", 1},
      {"https://example.invalid/h", "", "", 1},
  };
  for (const Case& c : cases) {
    testing::StateFixture fresh;
    fresh.state.config.update([&](records::Config& cfg) {
      cfg.settings.webhookUrl = c.webhook;
      cfg.settings.telegramToken = c.token;
      cfg.settings.telegramChat = c.chat;
    });
    RoomChecks rc;
    rc.armedInWindow = true;
    rc.checks = {kRecNow};
    testing::CollectingSink sink;
    track_conditions(fresh.state, kRoom, rc, clock_.clock(), sink);
    EXPECT_EQ(sink.queued.size(), c.queued) << c.webhook << "|" << c.token << "|" << c.chat;
    // The incident is recorded either way.
    EXPECT_EQ(fresh.sql_int("SELECT count(*) FROM incidents"), 1);
  }
}

TEST_F(ConditionTrackingTest, RefusedCloseStillRecoversAndIsWrittenLater) {
  evaluate(0, {kRecNow});
  // The close fails and is logged, yet the recovery notice goes out and the in-memory track is
  // dropped, while the row stays open in the table.
  state.history.with_db([](hub::HistoryDb& db) { hub::testing::make_read_only(db); });
  ::testing::internal::CaptureStderr();
  const std::vector<QueuedAlert> queued = evaluate(1, {});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN] db close: attempt to write a readonly database"), std::string::npos) << log;
  EXPECT_EQ(kinds(queued), std::vector<NoticeKind>{kRecuperado});
  EXPECT_EQ(open_rows(), 1);
  state.rooms.with_tracks([](hub::ConditionTrackMap& t) { EXPECT_TRUE(t.at(kRoom).tracks.empty()); });

  state.history.with_db([](hub::HistoryDb& db) {
    // Writes are allowed again, and the retry writes the close with the original recovery time of
    // 1 s, not the time of the retry.
    hub::testing::exec_sql(db, "PRAGMA query_only=0");
    EXPECT_EQ(hub::retry_incident_writes(db), 0u);
  });
  EXPECT_EQ(open_rows(), 0);
  EXPECT_EQ(sql_text("SELECT close_reason||'@'||recovered_at FROM incidents"),
            "recuperado@" + testing::FakeClock::text_at(1000ms));
}

// A room in danger while the history refuses every write (an injected
// failing store): the incident opens all the same, in the runtime and in the
// dashboard's list, its notices go out once, and its row reaches the database
// with its own times once writes are taken again.
TEST_F(ConditionTrackingTest, RefusedInsertStillOpensNotifiesAndIsWrittenLater) {
  // Every insert fails from the start, yet the condition still confirms at 6 s and notifies
  // exactly once.
  state.history.with_db([](hub::HistoryDb& db) { hub::testing::make_read_only(db); });
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(evaluate(0, {kRecStopped}).empty());
  EXPECT_EQ(kinds(evaluate(6, {kRecStopped})), std::vector<NoticeKind>{kFalha});
  EXPECT_TRUE(evaluate(7.5, {kRecStopped}).empty());  // opened once, notified once
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN] db insert: attempt to write a readonly database"), std::string::npos) << log;
  EXPECT_EQ(runtime().severity, Severity::Danger);

  // The dashboard list shows the incident even though the table has no row yet, and its id is the
  // one the row later receives.
  const auto panel = [&] {
    return state.history.with_db(
        [](hub::HistoryDb& db) { return hub::list_panel_incidents(db, "real", 150); });
  };
  std::vector<hub::Incident> listed = panel();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].roomName, "Auditório");
  EXPECT_FALSE(listed[0].recoveredAt);
  const std::int64_t id = listed[0].id;

  // Recovered while still refused: the recovery notice goes out, the list
  // shows it closed.
  EXPECT_EQ(kinds(evaluate(9, {})), std::vector<NoticeKind>{kRecuperado});
  listed = panel();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].closeReason, "recuperado");
  EXPECT_EQ(sql_int("SELECT count(*) FROM incidents"), 0);

  // Once writes are allowed, the retry stores the row with its original detected, started and
  // recovered times. The evaluation at 10 s then queues nothing more.
  state.history.with_db([](hub::HistoryDb& db) {
    hub::testing::exec_sql(db, "PRAGMA query_only=0");
    EXPECT_EQ(hub::retry_incident_writes(db), 0u);
  });
  EXPECT_EQ(sql_text("SELECT id||'|'||detected_at||'|'||started_at||'|'||recovered_at||'|'||close_reason "
                     "FROM incidents"),
            std::to_string(id) + "|" + testing::FakeClock::text_at(0ms) + "|" +
                testing::FakeClock::text_at(6000ms) + "|" + testing::FakeClock::text_at(9000ms) +
                "|recuperado");
  EXPECT_EQ(sql_int("SELECT count(*) FROM incidents"), 1);
  EXPECT_TRUE(evaluate(10, {}).empty());
}

// Time between evaluations is added only while armed, and a long gap is capped: 0 to 1.5 adds 1.5,
// 1.5 to 101.5 adds 8 under the cap, 101.5 to 200 adds nothing because the room was disarmed, and
// 200 to 201 adds 1. That totals 10.5. Only the last second counts as failing, and the multicorder
// was never on.
TEST_F(ConditionTrackingTest, StatisticsAddCappedTimeOnlyWhileArmed) {
  state.rooms.put_runtime(kRoom, [] {
    records::RoomRuntime rt = records::new_room_runtime(kRoom);
    rt.conn = records::Conn::Online;
    rt.rec = records::OutputState::On;
    return rt;
  }());
  evaluate(0, {});
  evaluate(1.5, {});                // 1.5 s
  evaluate(101.5, {});              // capped at 1500 / 1000 * 4 + 2 = 8 s
  evaluate(200, {kRecNow}, false);  // outside the window: nothing, but the mark moves
  evaluate(201, {kRecNow});         // 1 s, and the room is in danger
  const hub::RoomStats stats = state.history.stats().rooms.at(kRoom);
  EXPECT_EQ(stats.roomName, "Auditório");
  EXPECT_DOUBLE_EQ(stats.monitoredS, 10.5);
  EXPECT_DOUBLE_EQ(stats.onlineS, 10.5);
  EXPECT_DOUBLE_EQ(stats.recS, 10.5);
  EXPECT_DOUBLE_EQ(stats.multiS, 0);
  EXPECT_DOUBLE_EQ(stats.failS, 1);
}

// close_down_room takes no sink, so no notice is queued. It closes every open row with the
// shutdown reason at the current time, sets the given connection state and Off severity, clears
// conditions and tracks, keeps the byte counters, and marks the feed dirty.
TEST_F(ConditionTrackingTest, ClosingDownClosesEveryIncidentQuietly) {
  evaluate(0, {kRecNow, check("disk", Level::Warn, "Disco com pouco espaço (< 15% livre)", 0)});
  ASSERT_EQ(open_rows(), 2);
  state.rooms.with_tracks([&](hub::ConditionTrackMap& t) { t.at(kRoom).prevOutBytes = 77; });

  clock_.set_seconds(4);
  close_down_room(state, kRoom, records::Conn::Disabled, clock_.clock());

  EXPECT_EQ(sql_text("SELECT group_concat(close_reason||'@'||recovered_at, ',') FROM incidents"),
            "sala desativada / sem configuração@" + testing::FakeClock::text_at(4000ms) +
                ",sala desativada / sem configuração@" + testing::FakeClock::text_at(4000ms));
  const records::RoomRuntime rt = runtime();
  EXPECT_EQ(rt.conn, records::Conn::Disabled);
  EXPECT_EQ(rt.severity, Severity::Off);
  EXPECT_TRUE(rt.conditions.empty());
  state.rooms.with_tracks([](hub::ConditionTrackMap& t) {
    EXPECT_TRUE(t.at(kRoom).tracks.empty());
    EXPECT_EQ(t.at(kRoom).prevOutBytes, 77u);  // the counters stay
  });
  EXPECT_TRUE(state.feed.take_dirty());
}

}  // namespace
}  // namespace tvm::engine
