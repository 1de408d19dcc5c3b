// The history database on its own connection: schema, the text of every
// statement, the strict row readers, and the incident, audit and statistics
// statements with their results.
#include "hub/history_db.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/timestamps.h"
#include "history_test_util.h"
#include "hub/room_stats.h"
#include "records/json/json.h"

namespace tvm::hub {
namespace {

using namespace tvm::hub::testing;

// Each test gets its own folder and a fresh database opened with the schema applied.
class HistoryDbTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_with_schema(dir_.path() / kHistoryDbFileName); }
  HistoryDb& db() { return *db_; }

  // Declared before db_, so db_ is destroyed first and the database closes before the folder is
  // removed.
  TempDir dir_;
  std::unique_ptr<HistoryDb> db_;
};

// The CREATE texts as SQLite keeps them (the schema batch's line breaks and
// indentation included).
constexpr std::string_view kIncidentsTableSql =
    "CREATE TABLE incidents(\n"
    "               id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "               mode TEXT NOT NULL, room_id INTEGER NOT NULL, room_name TEXT NOT NULL,\n"
    "               key TEXT NOT NULL, level TEXT NOT NULL, text TEXT NOT NULL,\n"
    "               detected_at TEXT NOT NULL, started_at TEXT NOT NULL,\n"
    "               recovered_at TEXT, close_reason TEXT, ack_at TEXT, ack_by TEXT,\n"
    "               archived INTEGER NOT NULL DEFAULT 0, evidence TEXT NOT NULL DEFAULT '')";
// The exact text SQLite keeps, compared byte for byte.
constexpr std::string_view kIndexSql = "CREATE INDEX ix_inc_mode ON incidents(mode, archived, id)";
constexpr std::string_view kRoomStatsTableSql =
    "CREATE TABLE room_stats(\n"
    "               mode TEXT NOT NULL, room_id INTEGER NOT NULL, room_name TEXT NOT NULL,\n"
    "               monitored_s REAL NOT NULL DEFAULT 0, online_s REAL NOT NULL DEFAULT 0,\n"
    "               rec_s REAL NOT NULL DEFAULT 0, multi_s REAL NOT NULL DEFAULT 0, fail_s REAL NOT NULL "
    "DEFAULT 0,\n"
    "               updated_at TEXT, PRIMARY KEY(mode, room_id))";
constexpr std::string_view kAuditTableSql =
    "CREATE TABLE audit(\n"
    "               id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL, actor TEXT NOT NULL,\n"
    "               action TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '')";

// Each table's stored CREATE text must match exactly, whitespace included.
TEST_F(HistoryDbTest, FreshDatabaseGetsTablesIndexAndWal) {
  EXPECT_EQ(query_text(db(), "SELECT sql FROM sqlite_master WHERE name='incidents'"), kIncidentsTableSql);
  EXPECT_EQ(query_text(db(), "SELECT sql FROM sqlite_master WHERE name='ix_inc_mode'"), kIndexSql);
  EXPECT_EQ(query_text(db(), "SELECT sql FROM sqlite_master WHERE name='room_stats'"), kRoomStatsTableSql);
  EXPECT_EQ(query_text(db(), "SELECT sql FROM sqlite_master WHERE name='audit'"), kAuditTableSql);
  EXPECT_EQ(query_text(db(), "PRAGMA journal_mode"), "wal");
  // synchronous is set to NORMAL, not left at the default FULL.
  EXPECT_EQ(query_int(db(), "PRAGMA synchronous"), 1);  // NORMAL
  // The write-ahead log file beside the database exists once WAL is on.
  EXPECT_TRUE(fs::exists(dir_.path() / "vondra-ops.db-wal"));
}

TEST_F(HistoryDbTest, ExistingDatabaseKeepsRowsAndTables) {
  const std::int64_t id = store_incident(db(), "real");
  ASSERT_TRUE(insert_audit(db(), "2025-05-10T14:00:00.000-03:00", "sistema", "inicio", "x"));
  // A table changed by hand stays as it is: the schema only creates what is missing.
  exec_sql(db(), "ALTER TABLE audit ADD COLUMN extra TEXT");
  // Closing and reopening applies the schema again over the existing file.
  db_.reset();

  db_ = open_with_schema(dir_.path() / kHistoryDbFileName);
  ASSERT_TRUE(db_);
  const std::vector<Incident> rows = list_incidents(db(), "real", 10, true);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, id);
  EXPECT_EQ(list_audit(db(), 10).size(), 1u);
  // The added column is still there, so the table was not recreated.
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM pragma_table_info('audit') WHERE name='extra'"), 1);
}

TEST(HistoryDbOpen, AcceptsUriNamesAndReportsFailures) {
  TempDir dir;
  // A SQLite URI filename with a query parameter. The open must accept it as a URI, not as a plain
  // path.
  const std::string uri = "file:" + (dir.path() / "uri.db").string() + "?cache=private";
  auto db = HistoryDb::open(uri);
  ASSERT_TRUE(db.ok()) << db.error();
  EXPECT_TRUE(apply_schema(**db).ok());
  // The database file appears at the path inside the URI.
  EXPECT_TRUE(fs::exists(dir.path() / "uri.db"));

  // A parent folder that does not exist makes the open fail with SQLite's message.
  const auto missing_folder = HistoryDb::open(dir.path() / "no" / "such" / "folder.db");
  ASSERT_FALSE(missing_folder.ok());
  EXPECT_NE(missing_folder.error().find("unable to open"), std::string::npos) << missing_folder.error();
}

TEST(HistoryDbOpen, SchemaFailureEndsTheBatchWithItsError) {
  TempDir dir;
  auto db = HistoryDb::open(dir.path() / "h.db");
  ASSERT_TRUE(db.ok());
  // A view under the incidents table's name makes the index fail.
  exec_sql(**db, "CREATE VIEW incidents AS SELECT 1");
  // The view under the incidents name makes the index statement fail, and SQLite's error text
  // comes back unchanged.
  const Result<void> schema = apply_schema(**db);
  ASSERT_FALSE(schema.ok());
  // The audit table comes later in the batch, so it was never created.
  EXPECT_EQ(schema.error(), "views may not be indexed");
  // The statements after the failing one did not run.
  EXPECT_EQ(query_int(**db, "SELECT count(*) FROM sqlite_master WHERE name='audit'"), 0);
}

// Each operation issues exactly its statement, seen by SQLite's statement trace.
TEST_F(HistoryDbTest, EveryStatementHasItsExactText) {
  // The head both list statements share, with its embedded newline and indentation.
  const std::string list_head =
      "SELECT "
      "id,mode,room_id,room_name,key,level,text,detected_at,started_at,recovered_at,close_reason,ack_at,"
      "ack_by,archived,evidence\n             FROM incidents WHERE mode=?1 ";
  struct Case {
    const char* name;
    std::function<void(HistoryDb&)> run;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {"insert", [](HistoryDb& d) { store_incident(d, "real"); },
       "INSERT INTO incidents(mode,room_id,room_name,key,level,text,detected_at,started_at,evidence) "
       "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)"},
      {"close by id", [](HistoryDb& d) { close_incident(d, 1, "now", "recuperado"); },
       "UPDATE incidents SET recovered_at=?2, close_reason=?3 WHERE id=?1 AND recovered_at IS NULL"},
      {"close all open", [](HistoryDb& d) { close_previous_session_incidents(d); },
       "UPDATE incidents SET recovered_at=?1, close_reason=?2 WHERE recovered_at IS NULL"},
      {"list unarchived", [](HistoryDb& d) { list_incidents(d, "real", 150, false); },
       list_head + "AND archived=0 ORDER BY id DESC LIMIT ?2"},
      {"list all", [](HistoryDb& d) { list_incidents(d, "real", 100000, true); },
       list_head + " ORDER BY id DESC LIMIT ?2"},
      {"find", [](HistoryDb& d) { find_incident(d, 1); },
       "SELECT "
       "id,mode,room_id,room_name,key,level,text,detected_at,started_at,recovered_at,close_reason,ack_at,"
       "ack_by,archived,evidence FROM incidents WHERE id=?1"},
      {"ack", [](HistoryDb& d) { acknowledge_incident(d, 1, "Operador", "now"); },
       "UPDATE incidents SET ack_at=?3, ack_by=?2 WHERE id=?1 AND ack_at IS NULL"},
      {"ack all", [](HistoryDb& d) { acknowledge_all_incidents(d, "real", "Operador", "now"); },
       "UPDATE incidents SET ack_at=?3, ack_by=?2 WHERE mode=?1 AND ack_at IS NULL AND archived=0"},
      {"archive", [](HistoryDb& d) { archive_incidents(d, "real", false); },
       "UPDATE incidents SET archived=1 WHERE mode=?1 AND ack_at IS NOT NULL AND recovered_at IS NOT NULL"},
      {"archive all", [](HistoryDb& d) { archive_incidents(d, "real", true); },
       "UPDATE incidents SET archived=1 WHERE mode=?1 AND (recovered_at IS NOT NULL OR ack_at IS NOT NULL)"},
      {"load stats", [](HistoryDb& d) { load_room_stats(d, "real"); },
       "SELECT room_id,room_name,monitored_s,online_s,rec_s,multi_s,fail_s FROM room_stats WHERE mode=?1 "
       "ORDER BY room_id"},
      {"delete stats", [](HistoryDb& d) { delete_room_stats(d, "real"); },
       "DELETE FROM room_stats WHERE mode=?1"},
      {"audit insert", [](HistoryDb& d) { insert_audit(d, "now", "sistema", "inicio", ""); },
       "INSERT INTO audit(at,actor,action,detail) VALUES(?1,?2,?3,?4)"},
      {"audit list", [](HistoryDb& d) { list_audit(d, 300); },
       "SELECT at,actor,action,detail FROM audit ORDER BY id DESC LIMIT ?1"},
  };

  std::vector<std::string> traced;
  // For SQLITE_TRACE_STMT, SQLite passes the statement as the third argument. sqlite3_sql gives
  // its prepared text, with parameters unexpanded.
  auto on_statement = [](unsigned, void* ctx, void* stmt, void*) -> int {
    static_cast<std::vector<std::string>*>(ctx)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  };
  sqlite3_trace_v2(db().handle(), SQLITE_TRACE_STMT, on_statement, &traced);
  for (const Case& c : cases) {
    // Cleared per case, so each operation's statements are counted alone.
    traced.clear();
    c.run(db());
    // Exactly one statement per operation, with no extra query or transaction statements.
    EXPECT_EQ(traced, std::vector<std::string>{c.sql}) << c.name;
  }
  // The trace is removed before `traced` goes out of scope, because the callback holds its
  // address.
  sqlite3_trace_v2(db().handle(), 0, nullptr, nullptr);
}

TEST_F(HistoryDbTest, IncidentRoundTripAndJsonForm) {
  // 4294967295 is the largest 32-bit unsigned room id; it must be stored and read back unchanged.
  NewIncident in = new_incident("real", 4294967295u, "dest:yt");
  in.text = "Destino \"YouTube\" fora do ar";
  const std::optional<std::int64_t> id = insert_incident(db(), in);
  ASSERT_TRUE(id);
  EXPECT_GT(*id, 0);

  std::optional<Incident> row = find_incident(db(), *id);
  ASSERT_TRUE(row);
  // A new incident reads back with every optional field empty and archived false.
  EXPECT_EQ(*row, (Incident{*id, "real", 4294967295u, "Sala 4294967295", "dest:yt", "danger", in.text,
                            in.detectedAt, in.startedAt, std::nullopt, std::nullopt, std::nullopt,
                            std::nullopt, false, in.evidence}));
  // The next id does not exist yet, so find gives nothing.
  EXPECT_FALSE(find_incident(db(), *id + 1));

  ASSERT_TRUE(acknowledge_incident(db(), *id, "Ana", "2025-05-10T14:05:00.000-03:00"));
  ASSERT_TRUE(close_incident(db(), *id, "2025-05-10T14:06:00.000-03:00", "recuperado"));
  row = find_incident(db(), *id);
  ASSERT_TRUE(row);
  // Compact output with members in name order. The evidence is JSON text stored as a string, so
  // its quotes are escaped.
  const std::string expected =
      R"({"ackAt":"2025-05-10T14:05:00.000-03:00","ackBy":"Ana","archived":false,"closeReason":"recuperado",)"
      R"("detectedAt":"2025-05-10T14:03:07.042-03:00","evidence":"{\"conn\":\"online\"}","id":)" +
      std::to_string(*id) +
      R"(,"key":"dest:yt","level":"danger","mode":"real","recoveredAt":"2025-05-10T14:06:00.000-03:00",)"
      R"("roomId":4294967295,"roomName":"Sala 4294967295","startedAt":"2025-05-10T14:03:12.042-03:00",)"
      R"("text":"Destino \"YouTube\" fora do ar"})";
  EXPECT_EQ(records::json::write_document(write_incident_json(*row), records::json::Layout::Compact),
            expected);

  // An open, unacknowledged incident writes its optional texts as null.
  const records::json::Document open = write_incident_json(Incident{});
  for (const char* name : {"recoveredAt", "closeReason", "ackAt", "ackBy"}) {
    EXPECT_TRUE(open.at(name).is_null()) << name;
  }
}

TEST_F(HistoryDbTest, AcknowledgingTwiceChangesNothingTheSecondTime) {
  const std::int64_t id = store_incident(db(), "real");
  EXPECT_TRUE(acknowledge_incident(db(), id, "Ana", "t1"));
  // The update requires ack_at IS NULL, so the second call changes no row, returns false and keeps
  // the first time and actor.
  EXPECT_FALSE(acknowledge_incident(db(), id, "Bia", "t2"));
  const std::optional<Incident> row = find_incident(db(), id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ackAt, "t1");
  EXPECT_EQ(row->ackBy, "Ana");
  EXPECT_FALSE(acknowledge_incident(db(), id + 100, "Ana", "t3"));  // no such incident
}

TEST_F(HistoryDbTest, AcknowledgeAllTakesOnlyUnacknowledgedUnarchivedOfTheMode) {
  const std::int64_t acked = store_incident(db(), "real");
  const std::int64_t archived = store_incident(db(), "real");
  store_incident(db(), "real");
  store_incident(db(), "real");
  const std::int64_t other_mode = store_incident(db(), "demo");
  acknowledge_incident(db(), acked, "Ana", "t0");
  exec_sql(db(), "UPDATE incidents SET archived=1 WHERE id=" + std::to_string(archived));

  // 2 is the two plain open real rows. The acknowledged row, the archived row and the demo row are
  // all left out.
  EXPECT_EQ(acknowledge_all_incidents(db(), "real", "Bia", "t1"), 2);
  EXPECT_EQ(find_incident(db(), acked)->ackBy, "Ana");
  EXPECT_FALSE(find_incident(db(), archived)->ackAt);
  EXPECT_FALSE(find_incident(db(), other_mode)->ackAt);
  // Nothing is left to acknowledge, so 0.
  EXPECT_EQ(acknowledge_all_incidents(db(), "real", "Bia", "t2"), 0);
}

TEST_F(HistoryDbTest, ArchiveWithAndWithoutAll) {
  struct Row {
    const char* what;
    bool closed;
    bool acked;
    bool archived_without_all;
    bool archived_with_all;
  };
  // Archiving without all needs a row that is both closed and acknowledged. With all, either one
  // is enough.
  const Row rows[] = {
      {"open, unacknowledged", false, false, false, false},
      {"closed, unacknowledged", true, false, false, true},
      {"open, acknowledged", false, true, false, true},
      {"closed and acknowledged", true, true, true, true},
  };
  std::vector<std::int64_t> ids;
  for (const Row& r : rows) {
    const std::int64_t id = store_incident(db(), "real");
    if (r.closed) close_incident(db(), id, "t", "recuperado");
    if (r.acked) acknowledge_incident(db(), id, "Ana", "t");
    ids.push_back(id);
  }
  // The same kinds of rows in the other mode are never touched.
  const std::int64_t demo = store_incident(db(), "demo");
  close_incident(db(), demo, "t", "recuperado");
  acknowledge_incident(db(), demo, "Ana", "t");

  // Only the closed-and-acknowledged row qualifies.
  EXPECT_EQ(archive_incidents(db(), "real", false), 1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(find_incident(db(), ids[i])->archived, rows[i].archived_without_all) << rows[i].what;
  }
  // Listing without archived rows now gives the other three.
  EXPECT_EQ(list_incidents(db(), "real", 150, false).size(), 3u);

  // Already archived rows are counted again: the statement does not look at archived.
  EXPECT_EQ(archive_incidents(db(), "real", true), 3);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(find_incident(db(), ids[i])->archived, rows[i].archived_with_all) << rows[i].what;
  }
  // The demo row would qualify in either call, but the mode filter keeps it.
  EXPECT_FALSE(find_incident(db(), demo)->archived);
}

TEST_F(HistoryDbTest, ListOrderingAndLimits) {
  // 400 incidents alternating between the modes; every fifth real one archived.
  std::vector<std::int64_t> real_unarchived;
  std::vector<std::int64_t> real_all;
  // 400 rows alternate between the modes, so the 200 real rows get odd ids from 1 to 399.
  for (int i = 0; i < 400; ++i) {
    const bool real = i % 2 == 0;
    const std::int64_t id = store_incident(db(), real ? "real" : "demo");
    if (!real) continue;
    real_all.push_back(id);
    // Counting real rows, every fifth is archived: 40 archived and 160 not.
    if (real_all.size() % 5 == 0) {
      exec_sql(db(), "UPDATE incidents SET archived=1 WHERE id=" + std::to_string(id));
    } else {
      real_unarchived.push_back(id);
    }
  }
  auto ids_of = [](const std::vector<Incident>& rows) {
    std::vector<std::int64_t> ids;
    for (const Incident& r : rows) ids.push_back(r.id);
    return ids;
  };
  // Newest first is reverse insertion order, cut to n.
  auto newest = [](std::vector<std::int64_t> ids, std::size_t n) {
    std::reverse(ids.begin(), ids.end());
    ids.resize(std::min(n, ids.size()));
    return ids;
  };

  // 150 of the 160 unarchived real rows, newest first.
  EXPECT_EQ(ids_of(list_incidents(db(), "real", 150, false)), newest(real_unarchived, 150));
  EXPECT_EQ(ids_of(list_incidents(db(), "real", 100000, false)), newest(real_unarchived, 100000));
  EXPECT_EQ(ids_of(list_incidents(db(), "real", 100000, true)), newest(real_all, 100000));
  EXPECT_EQ(ids_of(list_incidents(db(), "real", 7, true)), newest(real_all, 7));
  // A limit of 0 gives nothing.
  EXPECT_TRUE(list_incidents(db(), "real", 0, true).empty());
  // Modes compare exactly, so a different case matches no row.
  EXPECT_TRUE(list_incidents(db(), "Real", 150, true).empty());  // modes compare exactly
  for (const Incident& r : list_incidents(db(), "demo", 150, true)) EXPECT_EQ(r.mode, "demo");

  // The reports walk the same rows, archived included, a page at a time:
  // newest first with the evidence, or oldest first without it.
  for (const std::int64_t limit : {0, 7, 100000}) {
    SCOPED_TRACE(limit);
    // The reference list is the newest `limit` real rows, archived included.
    const std::vector<Incident> all = list_incidents(db(), "real", limit, true);
    const ReportWindow window = report_window(db(), "real", limit);
    std::vector<Incident> newest_first;
    // Walks down from window.last + 1, taking each page's last id as the next exclusive bound, and
    // must rebuild the reference list in order.
    for (std::int64_t before = window.last + 1; before > window.first;) {
      const std::vector<Incident> page = report_page_newest_first(db(), "real", window, before, 50);
      ASSERT_FALSE(page.empty());
      newest_first.insert(newest_first.end(), page.begin(), page.end());
      before = page.back().id;
    }
    EXPECT_EQ(newest_first, all);
    EXPECT_EQ(window.count, static_cast<std::int64_t>(all.size()));
    std::vector<Incident> walked;
    // Walks up from window.first - 1 in the same way. These pages come oldest first with the
    // evidence left empty.
    std::int64_t after = window.first - 1;
    while (after < window.last) {
      const std::vector<Incident> page = report_page(db(), "real", window, after, 50);
      ASSERT_FALSE(page.empty());
      walked.insert(walked.end(), page.begin(), page.end());
      after = page.back().id;
    }
    std::vector<Incident> expected(all.rbegin(), all.rend());
    for (Incident& r : expected) r.evidence.clear();
    EXPECT_EQ(walked, expected);
  }
  // A row of the mode newer than the window is not walked.
  const ReportWindow window = report_window(db(), "real", 7);
  (void)store_incident(db(), "real");
  // The window was taken before the new row was stored. Paging past its last id finds nothing, so
  // the newer row stays outside the report.
  EXPECT_EQ(report_page(db(), "real", window, window.last, 50).size(), 0u);
}

TEST_F(HistoryDbTest, ClosedIncidentIsNeverReopenedOrRedated) {
  const std::int64_t closed = store_incident(db(), "real");
  const std::int64_t open_real = store_incident(db(), "real");
  const std::int64_t open_demo = store_incident(db(), "demo");
  ASSERT_TRUE(close_incident(db(), closed, "t1", "recuperado"));
  ASSERT_TRUE(close_incident(db(), closed, "t2", "sala removida"));  // runs, changes nothing

  ::testing::internal::CaptureStderr();
  // 2 covers the open real row and the open demo row: this close ignores the mode.
  EXPECT_EQ(close_previous_session_incidents(db()), 2);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[INFO] 2 ocorrência(s) abertas da sessão anterior foram encerradas (monitor reiniciado)"),
            std::string::npos);

  std::optional<Incident> row = find_incident(db(), closed);
  // The earlier close keeps its time and reason.
  EXPECT_EQ(row->recoveredAt, "t1");
  EXPECT_EQ(row->closeReason, "recuperado");
  for (const std::int64_t id : {open_real, open_demo}) {
    row = find_incident(db(), id);
    EXPECT_EQ(row->closeReason, "monitor reiniciado");
    ASSERT_TRUE(row->recoveredAt);
    // The restart close writes a time that parses as a stored timestamp.
    EXPECT_TRUE(base::parse_stored_timestamp(*row->recoveredAt)) << *row->recoveredAt;
  }

  // Nothing left open: no line.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(close_previous_session_incidents(db()), 0);
  // With nothing left open, no INFO line is written.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Rows the store never writes, put in by hand: each bad one is skipped and
// the good ones around it still come back, in order.
TEST_F(HistoryDbTest, StrictRowReadersSkipBadRows) {
  // Columns left out take their defaults or stay NULL.
  const std::string cols =
      "INSERT INTO incidents(mode,room_id,room_name,key,level,text,detected_at,started_at,"
      "recovered_at,ack_by,archived,evidence) VALUES";
  struct Case {
    const char* what;
    std::string values;
    bool good;
  };
  // clang-format off
  const std::vector<Case> incidents = {
      {"good, highest room id", "('real',4294967295,'S','k','warn','t','d','s',NULL,NULL,0,'')", true},
      {"negative room id",      "('real',-1,'S','k','warn','t','d','s',NULL,NULL,0,'')", false},
      {"room id past 32 bits",  "('real',4294967296,'S','k','warn','t','d','s',NULL,NULL,0,'')", false},
      {"room id as text",       "('real','dois','S','k','warn','t','d','s',NULL,NULL,0,'')", false},
      {"room id as real",       "('real',2.5,'S','k','warn','t','d','s',NULL,NULL,0,'')", false},
      {"name as blob",          "('real',1,X'41','k','warn','t','d','s',NULL,NULL,0,'')", false},
      {"text not UTF-8",        "('real',1,'S','k','warn',CAST(X'C328' AS TEXT),'d','s',NULL,NULL,0,'')", false},
      {"optional text as blob", "('real',1,'S','k','warn','t','d','s',X'00',NULL,0,'')", false},
      {"ack_by not UTF-8",      "('real',1,'S','k','warn','t','d','s',NULL,CAST(X'FF' AS TEXT),0,'')", false},
      {"archived as text",      "('real',1,'S','k','warn','t','d','s',NULL,NULL,'sim','')", false},
      {"good, archived 7",      "('real',0,'S','k','warn','t','d','s','r',NULL,7,'')", true},
  };
  // clang-format on
  std::vector<std::int64_t> good_ids;
  // Room ids must be integers from 0 to 4294967295, and text columns must be valid UTF-8 text, not
  // blobs. archived must be an integer, and any nonzero value, 7 here, reads as archived.
  for (const Case& c : incidents) {
    exec_sql(db(), cols + c.values);
    // Only good rows are remembered, for the list check below.
    if (c.good) good_ids.push_back(sqlite3_last_insert_rowid(db().handle()));
    const std::int64_t id = sqlite3_last_insert_rowid(db().handle());
    // find_incident skips a bad row just as the list does, giving nothing for it.
    EXPECT_EQ(find_incident(db(), id).has_value(), c.good) << c.what;
  }
  const std::vector<Incident> listed = list_incidents(db(), "real", 100, true);
  // The nine bad rows are skipped; the two good ones come back, newest first.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, good_ids[1]);
  EXPECT_TRUE(listed[0].archived);
  EXPECT_EQ(listed[0].recoveredAt, "r");
  EXPECT_EQ(listed[1].id, good_ids[0]);
  EXPECT_EQ(listed[1].roomId, 4294967295u);

  // clang-format off
  exec_sql(db(), "INSERT INTO room_stats(mode,room_id,room_name,monitored_s,online_s,rec_s,multi_s,fail_s) VALUES"
                 "('real',1,'Sala 01',10,2.5,0,0,0),"
                 "('real',-1,'neg',1,1,1,1,1),"
                 "('real',4294967296,'big',1,1,1,1,1),"
                 "('real',3,'seconds as text','muito',1,1,1,1),"
                 "('real',4,CAST(X'FF' AS TEXT),1,1,1,1,1),"
                 "('real',4294967295,'Sala max',1,2,3,4,5)");
  // clang-format on
  const auto stats = load_room_stats(db(), "real");
  // Out-of-range ids, text in place of seconds and a name that is not UTF-8 are dropped. The good
  // rows come back ordered by room id.
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].first, 1u);
  EXPECT_EQ(stats[0].second.roomName, "Sala 01");
  EXPECT_EQ(stats[0].second.monitoredS, 10.0);  // an integer is accepted as seconds
  EXPECT_EQ(stats[0].second.onlineS, 2.5);
  EXPECT_EQ(stats[1].first, 4294967295u);
  EXPECT_EQ(stats[1].second.failS, 5.0);

  exec_sql(db(),
           "INSERT INTO audit(at,actor,action,detail) VALUES('t1','a','x','d1'),('t2','a',X'41','d2'),"
           "('t3','a','x',CAST(X'80' AS TEXT)),('t4','a','x','d4')");
  // A blob action and a detail that is not UTF-8 drop their rows; t4 and t1 remain, newest first.
  const std::vector<AuditEntry> audit = list_audit(db(), 10);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].at, "t4");
  EXPECT_EQ(audit[1].at, "t1");
}

TEST_F(HistoryDbTest, AuditNewestFirstWithLimit) {
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(
        insert_audit(db(), "t" + std::to_string(i), "Operador", "sala", "detalhe " + std::to_string(i)));
  }
  const std::vector<AuditEntry> rows = list_audit(db(), 3);
  ASSERT_EQ(rows.size(), 3u);
  // Newest first by id, cut to the limit.
  EXPECT_EQ(rows[0], (AuditEntry{"t4", "Operador", "sala", "detalhe 4"}));
  EXPECT_EQ(rows[2].at, "t2");
  // The JSON members come in name order.
  EXPECT_EQ(records::json::write_value(rows[0]),
            R"({"action":"sala","actor":"Operador","at":"t4","detail":"detalhe 4"})");
}

// A failure while stepping ends the list with the rows read so far. SQLite's
// progress handler interrupts the query after a growing number of steps.
TEST_F(HistoryDbTest, FailureWhileSteppingKeepsRowsReadSoFar) {
  // 50 rows with ids 1 to 50.
  for (int i = 0; i < 50; ++i) store_incident(db(), "real");
  int budget = 0;
  // Called at every VM step. It counts the budget down and returns nonzero once the budget is
  // spent, which makes SQLite interrupt the query.
  auto interrupt = [](void* ctx) -> int { return --*static_cast<int*>(ctx) < 0 ? 1 : 0; };
  bool saw_partial = false;
  // The budget grows by 7 each round until one interrupts after some rows were read but before all
  // 50.
  for (int ops = 1; ops < 5000 && !saw_partial; ops += 7) {
    budget = ops;
    sqlite3_progress_handler(db().handle(), 1, interrupt, &budget);
    ::testing::internal::CaptureStderr();
    const std::vector<Incident> rows = list_incidents(db(), "real", 100, true);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Removed before anything else runs, so later statements are not interrupted.
    sqlite3_progress_handler(db().handle(), 0, nullptr, nullptr);
    if (!rows.empty() && rows.size() < 50) {
      saw_partial = true;
      // Rows come newest first and without gaps, from id 50 down.
      EXPECT_EQ(rows.front().id, 50);
      EXPECT_EQ(rows.back().id, 50 - static_cast<std::int64_t>(rows.size()) + 1);
      EXPECT_NE(log.find("[WARN] db list incidents: interrupted"), std::string::npos) << log;
    }
  }
  EXPECT_TRUE(saw_partial);
}

// Failing statements keep each operation's result contract and leave a WARN
// with SQLite's message.
TEST_F(HistoryDbTest, FailingStatementsLogWarnAndKeepTheirResults) {
  const std::int64_t id = store_incident(db(), "real");
  // The connection is made to refuse writes; query_only is cleared again further down.
  make_read_only(db());
  const std::string readonly = "attempt to write a readonly database";
  struct Case {
    const char* what;
    std::function<bool(HistoryDb&)> run;  // true when the result is the failure's
    std::string warn;
  };
  // Count-returning operations report failure as 0 and boolean ones as false. Closing one incident
  // and closing all of them share the "db close" label.
  const std::vector<Case> cases = {
      {"insert", [](HistoryDb& d) { return !insert_incident(d, new_incident("real", 1, "rec")); },
       "db insert: " + readonly},
      {"close", [&](HistoryDb& d) { return !close_incident(d, id, "t", "recuperado"); },
       "db close: " + readonly},
      {"close all", [](HistoryDb& d) { return close_previous_session_incidents(d) == 0; },
       "db close: " + readonly},
      {"ack", [&](HistoryDb& d) { return !acknowledge_incident(d, id, "Ana", "t"); }, "db ack: " + readonly},
      {"ack all", [](HistoryDb& d) { return acknowledge_all_incidents(d, "real", "Ana", "t") == 0; },
       "db ack all: " + readonly},
      {"archive", [](HistoryDb& d) { return archive_incidents(d, "real", true) == 0; },
       "db archive: " + readonly},
      {"audit", [](HistoryDb& d) { return !insert_audit(d, "t", "a", "b", "c"); }, "db audit: " + readonly},
      {"delete stats", [](HistoryDb& d) { return !delete_room_stats(d, "real"); },
       "db delete stats: " + readonly},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(c.run(db())) << c.what;
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The WARN line is the operation's label followed by SQLite's message and a newline.
    EXPECT_NE(log.find("[WARN] " + c.warn + "\n"), std::string::npos) << c.what << ": " << log;
  }
  // Reads still work on the read-only connection.
  EXPECT_EQ(list_incidents(db(), "real", 10, true).size(), 1u);

  // A missing table fails at preparing: lists come back empty.
  exec_sql(db(), "PRAGMA query_only=0");
  // Writes were turned back on just before, so the tables can be dropped and the reads fail at the
  // prepare step.
  exec_sql(db(), "DROP TABLE incidents; DROP TABLE audit; DROP TABLE room_stats");
  ::testing::internal::CaptureStderr();
  // A statement that fails to prepare gives an empty list, or nothing from find, and logs its
  // WARN.
  EXPECT_TRUE(list_incidents(db(), "real", 10, true).empty());
  EXPECT_FALSE(find_incident(db(), id));
  EXPECT_TRUE(list_audit(db(), 10).empty());
  EXPECT_TRUE(load_room_stats(db(), "real").empty());
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const char* line :
       {"[WARN] db list incidents: no such table: incidents",
        "[WARN] db find incident: no such table: incidents", "[WARN] db list audit: no such table: audit",
        "[WARN] db load stats: no such table: room_stats"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
}  // namespace tvm::hub
