// The history routes through the route table: acknowledging one incident or
// all, archiving, the counters reset and the audit list, each with the rows it
// changes, its audit row read back from SQLite and its refusals.

#include "server/incident_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hub/incidents.h"
#include "hub/room_stats.h"
#include "server/api_test_util.h"

namespace tvm::server {
namespace {

using testing::ApiTest;

// The helpers reach SQLite directly through state_->history.with_db, to build rows the routes will
// act on and to read back what they changed, without going through other routes.
class IncidentRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    serve_table();
  }

  // Inserts one incident in the given mode and room, room 1 by default, and returns its row id.
  std::int64_t store(std::string mode, std::uint32_t room = 1) {
    return state_->history.with_db(
        [&](hub::HistoryDb& db) { return hub::testing::store_incident(db, std::move(mode), room); });
  }
  void sql(std::string_view text) {
    state_->history.with_db([&](hub::HistoryDb& db) { hub::testing::exec_sql(db, text); });
  }
  // Returns the query's single value as text; a NULL comes back as "<null>", as the refusal and
  // ack-all tests rely on.
  std::string text_of(std::string_view query) {
    return state_->history.with_db([&](hub::HistoryDb& db) { return hub::testing::query_text(db, query); });
  }
  std::int64_t int_of(std::string_view query) {
    return state_->history.with_db([&](hub::HistoryDb& db) { return hub::testing::query_int(db, query); });
  }
  // Marks a row acknowledged with the placeholders 'x' and 'y', so a later ack_by of "y" shows the
  // route left that row alone.
  void acknowledge(std::int64_t id) {
    sql(fmt::format("UPDATE incidents SET ack_at='x', ack_by='y' WHERE id={}", id));
  }
  void close(std::int64_t id) {
    // close_incident's result is discarded; only the row's closed state matters to these tests.
    state_->history.with_db(
        [&](hub::HistoryDb& db) { (void)hub::close_incident(db, id, "agora", "recuperado"); });
  }
  // Sets the archived flag directly, without the archive route or its audit row.
  void archive(std::int64_t id) { sql(fmt::format("UPDATE incidents SET archived=1 WHERE id={}", id)); }
  bool archived(std::int64_t id) {
    return int_of(fmt::format("SELECT archived FROM incidents WHERE id={}", id)) == 1;
  }
  std::string ack_by(std::int64_t id) {
    return text_of(fmt::format("SELECT ack_by FROM incidents WHERE id={}", id));
  }
};

TEST_F(IncidentRoutesTest, AcknowledgeOnceStoresTheActorAndAuditsOnce) {
  const std::int64_t id = store("real", 2);
  const std::string target = fmt::format("/api/incidents/{}/ack", id);

  // The actor is trimmed: "  Ana  " is stored as "Ana".
  const auto first = post_json(target, R"({"by":"  Ana  "})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, R"({"acknowledged":true,"ok":true})");
  EXPECT_EQ(ack_by(id), "Ana");
  // Kept so the second acknowledgement can be shown not to overwrite the time.
  const std::string ack_at = text_of(fmt::format("SELECT ack_at FROM incidents WHERE id={}", id));
  EXPECT_TRUE(state_->feed.take_dirty());
  auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].actor, "Ana");
  EXPECT_EQ(rows[0].action, "reconhecer");
  // The detail names the room given to store, here 2, followed by the incident's condition text.
  EXPECT_EQ(rows[0].detail, "Sala 2 · Gravação parada");

  // The second keeps the first's name and time, and writes no row; the
  // snapshot is asked for all the same.
  const auto again = post_json(target, R"({"by":"Bia"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, R"({"acknowledged":false,"ok":true})");
  EXPECT_EQ(ack_by(id), "Ana");
  EXPECT_EQ(text_of(fmt::format("SELECT ack_at FROM incidents WHERE id={}", id)), ack_at);
  // The feed is flagged even though nothing changed.
  EXPECT_TRUE(state_->feed.take_dirty());
  EXPECT_EQ(audit().size(), 1u);

  // An id with no row still gets an ok answer, acknowledged false, and no audit row.
  const auto missing = post_json("/api/incidents/999999/ack", "{}");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->body, R"({"acknowledged":false,"ok":true})");
  EXPECT_EQ(audit().size(), 1u);
}

TEST_F(IncidentRoutesTest, ActorOfTheAcknowledgement) {
  const std::string seventy(70, 'x');
  struct Case {
    std::string body;
    std::string actor;
  };
  // Missing, null or blank by falls back to "Operador". A bare array is read by position, so
  // ["Caio"] names Caio. 70 characters are cut to 60, and accented letters are kept.
  const Case cases[] = {
      {"{}", "Operador"},
      {R"({"by":null})", "Operador"},
      {R"({"by":"   "})", "Operador"},
      {R"(["Caio"])", "Caio"},
      {R"({"by":")" + seventy + R"("})", std::string(60, 'x')},
      {R"({"by":"Ação Ñandu"})", "Ação Ñandu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A new incident for each case, so every case acknowledges a pending row.
    const std::int64_t id = store("real");
    const auto answer = post_json(fmt::format("/api/incidents/{}/ack", id), c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"acknowledged":true,"ok":true})");
    EXPECT_EQ(ack_by(id), c.actor);
    // audit(1) yields only the newest row, the one this case wrote.
    EXPECT_EQ(audit(1).at(0).actor, c.actor);
  }
  // The dashboard's bare POST names nobody.
  const std::int64_t id = store("real");
  // Sent with no headers and no body: this route accepts a bodiless POST and uses the default
  // actor.
  const auto bare = exchange("POST", fmt::format("/api/incidents/{}/ack", id));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->body, R"({"acknowledged":true,"ok":true})");
  EXPECT_EQ(ack_by(id), "Operador");
}

// The id may be written with a leading plus, percent-encoded or not.
TEST_F(IncidentRoutesTest, IdWithALeadingPlus) {
  for (const char* form : {"/api/incidents/+{}/ack", "/api/incidents/%2B{}/ack"}) {
    const std::int64_t id = store("real");
    // The pattern is a runtime pointer, not a literal, so fmt must check it at run time.
    const std::string target = fmt::format(fmt::runtime(form), id);
    SCOPED_TRACE(target);
    const auto answer = exchange("POST", target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"acknowledged":true,"ok":true})");
    EXPECT_EQ(ack_by(id), "Operador");
  }
}

TEST_F(IncidentRoutesTest, RefusedRequestsChangeNothing) {
  const std::int64_t id = store("real");
  struct Case {
    std::string_view target;
    std::string_view headers;
    std::string_view body;
    int status;
    std::string_view text;
  };
  // Ids that are not integers give 400. Plain text gives 415. A numeric by gives 422, truncated
  // JSON 400, and a string where all expects a bool 422.
  const Case cases[] = {
      {"/api/incidents/abc/ack", "Content-Type: application/json\r\n", "{}", 400,
       "Invalid URL: Cannot parse `abc` to a `i64`"},
      {"/api/incidents/1.5/ack", "Content-Type: application/json\r\n", "{}", 400,
       "Invalid URL: Cannot parse `1.5` to a `i64`"},
      {"/api/incidents/1/ack", "Content-Type: text/plain\r\n", "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/api/incidents/1/ack", "Content-Type: application/json\r\n", R"({"by":5})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"/api/incidents/ack-all", "Content-Type: application/json\r\n", R"({"by")", 400,
       "Failed to parse the request body as JSON"},
      {"/api/incidents/archive", "Content-Type: application/json\r\n", R"({"all":"sim"})", 422,
       "Failed to deserialize the JSON body into the target type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::string(c.body));
    const auto answer = exchange("POST", c.target, c.headers, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(answer->body.starts_with(c.text)) << answer->body;
  }
  // The stored incident is still unacknowledged, so no refused request reached the update.
  EXPECT_EQ(ack_by(id), "<null>");
  // Refusals do not flag the feed either.
  EXPECT_FALSE(state_->feed.take_dirty());
  EXPECT_TRUE(audit().empty());
}

TEST_F(IncidentRoutesTest, AcknowledgeAllTakesThePendingOfTheModeOnly) {
  // Four rows, and only one qualifies: the others are archived, in demo mode, or already
  // acknowledged. The route works on the configuration's mode, which here is real, so count is 1.
  const std::int64_t pending = store("real");
  const std::int64_t hidden = store("real");
  archive(hidden);
  const std::int64_t other_mode = store("demo");
  const std::int64_t done = store("real");
  acknowledge(done);

  const auto first = post_json("/api/incidents/ack-all", R"({"by":"Duda"})");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, R"({"count":1,"ok":true})");
  EXPECT_EQ(ack_by(pending), "Duda");
  EXPECT_EQ(ack_by(hidden), "<null>");
  EXPECT_EQ(ack_by(other_mode), "<null>");
  // The already acknowledged row keeps its placeholder actor.
  EXPECT_EQ(ack_by(done), "y");
  EXPECT_TRUE(state_->feed.take_dirty());

  // Nothing left: still an answer and an audit row, with 0.
  const auto second = exchange("POST", "/api/incidents/ack-all");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, R"({"count":0,"ok":true})");
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 2u);
  // Newest first: the bodiless second call is credited to "Operador" and records a count of 0.
  EXPECT_EQ(rows[0].actor, "Operador");
  EXPECT_EQ(rows[0].detail, "0 ocorrência(s) reconhecidas em lote");
  EXPECT_EQ(rows[1].actor, "Duda");
  EXPECT_EQ(rows[1].action, "reconhecer");
  EXPECT_EQ(rows[1].detail, "1 ocorrência(s) reconhecidas em lote");
}

TEST_F(IncidentRoutesTest, ArchiveHidesFinishedIncidentsOfTheMode) {
  struct Case {
    std::string_view body;
    std::int64_t count;
    // open+unacked, closed+unacked, open+acked, closed+acked
    bool hidden[4];
  };
  // Without all (false, {} or []) only rows both closed and acknowledged are hidden, 1 of 4. With
  // all, given as true or as [true], everything but the open unacknowledged row is hidden, 3 of 4.
  const Case cases[] = {
      {R"({"all":false})", 1, {false, false, false, true}},
      {"{}", 1, {false, false, false, true}},
      {"[]", 1, {false, false, false, true}},
      {R"({"all":true})", 3, {false, true, true, true}},
      {R"([true])", 3, {false, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    // Cleared per case, so counts cover only this case's five rows.
    sql("DELETE FROM incidents");
    std::int64_t ids[4];
    for (std::int64_t& id : ids) id = store("real");
    close(ids[1]);
    acknowledge(ids[2]);
    close(ids[3]);
    acknowledge(ids[3]);
    // The demo row is closed and acknowledged, so it would qualify under any body; it must stay
    // visible because its mode differs.
    const std::int64_t demo = store("demo");
    close(demo);
    acknowledge(demo);

    // Twice: the rows hidden before are counted again.
    for (int round = 0; round < 2; ++round) {
      const auto answer = post_json("/api/incidents/archive", c.body);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, fmt::format(R"({{"count":{},"ok":true}})", c.count));
      EXPECT_TRUE(state_->feed.take_dirty());
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(archived(ids[i]), c.hidden[i]) << i;
    EXPECT_FALSE(archived(demo));
    // The newest row is the second round's, whose count matches the first's.
    const auto row = audit(1).at(0);
    EXPECT_EQ(row.actor, "Operador");
    EXPECT_EQ(row.action, "arquivar");
    EXPECT_EQ(row.detail, archive_detail(c.count));
  }
  EXPECT_EQ(archive_detail(3), "3 ocorrência(s) ocultadas do painel (mantidas na auditoria)");
}

TEST_F(IncidentRoutesTest, ResetZeroesTheCountersOfTheModeOnly) {
  hub::RoomStats stats;
  stats.roomName = "Sala 01";
  stats.monitoredS = 120;
  // The in-memory counters belong to mode real, room 1.
  state_->history.replace_stats(hub::RoomStatsTable{"real", {{1, stats}}});
  // One stored row per mode, so the reset can be seen to delete only the real one.
  sql("INSERT INTO room_stats(mode,room_id,room_name,monitored_s,online_s,rec_s,multi_s,fail_s,updated_at) "
      "VALUES('real',1,'Sala 01',10,9,8,7,1,'x'),('demo',1,'Sala 01',5,4,3,2,1,'x')");
  // No body is sent, so the actor comes from the operator setting.
  state_->config.update([](records::Config& config) { config.settings.operator_ = "Equipe"; });

  const auto answer = exchange("POST", "/api/stats/reset");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"ok":true})");
  // The real mode's counters are cleared both in memory and in SQLite, while the demo row stays.
  EXPECT_TRUE(state_->history.stats().rooms.empty());
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM room_stats WHERE mode='real'"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM room_stats WHERE mode='demo'"), 1);
  // The snapshot carries no counters.
  EXPECT_FALSE(state_->feed.take_dirty());
  const auto row = audit(1).at(0);
  EXPECT_EQ(row.actor, "Equipe");
  EXPECT_EQ(row.action, "estatisticas");
  EXPECT_EQ(row.detail, "contadores de tempo zerados (novo evento)");
}

// The configuration says demo while the reconciler has not yet swapped the
// counters: the real mode's time in memory is not the demo's to zero.
TEST_F(IncidentRoutesTest, ResetDuringAModeSwitchKeepsTheOtherModesCounters) {
  hub::RoomStats stats;
  stats.monitoredS = 120;
  state_->history.replace_stats(hub::RoomStatsTable{"real", {{1, stats}}});
  // The memory table is still tagged real, so a reset for demo leaves its one room in place.
  state_->config.update([](records::Config& config) { config.mode = tvm::records::Mode::Demo; });
  const auto answer = exchange("POST", "/api/stats/reset");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"ok":true})");
  EXPECT_EQ(state_->history.stats().rooms.size(), 1u);
}

TEST_F(IncidentRoutesTest, AuditListsTheNewest300) {
  // With no audit rows the reply is an empty JSON array, still typed application/json.
  const auto empty = exchange("GET", "/api/audit");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->header("Content-Type"), "application/json");
  EXPECT_EQ(empty->body, "[]");

  state_->history.with_db([](hub::HistoryDb& db) {
    // 350 rows, stamped t1 to t350. The detail holds a quote and an accented letter, to check JSON
    // escaping.
    for (int i = 1; i <= 350; ++i) (void)hub::insert_audit(db, fmt::format("t{}", i), "Ana", "modo", "d\"é");
  });
  const auto full = exchange("GET", "/api/audit");
  ASSERT_TRUE(full);
  const auto doc = body_of(*full);
  ASSERT_TRUE(doc.is_array());
  // Capped at 300 and newest first: index 0 is t350 and index 299 is t(350-299), t51.
  ASSERT_EQ(doc.size(), 300u);
  EXPECT_EQ(doc[0]["at"], "t350");
  EXPECT_EQ(doc[299]["at"], "t51");
  // Members in this order, and nothing else.
  EXPECT_TRUE(full->body.starts_with(R"([{"at":"t350","actor":"Ana","action":"modo","detail":"d\"é"},)"))
      << full->body.substr(0, 100);
  // Reading the trail writes none.
  EXPECT_EQ(audit(400).size(), 350u);
}

}  // namespace
}  // namespace tvm::server
