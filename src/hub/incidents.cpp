/*
 * Implements the incidents store over HistoryDb: one SQL text per operation, a strict row reader,
 * and writes that fall back to an in-memory backlog when the database refuses them. open_incident
 * and record_incident_close write directly while the backlog holds no pending row; otherwise they
 * queue DeferredIncidentWrite entries. retry_incident_writes replays those entries in order, and
 * list_panel_incidents lays what is still queued over the stored rows. Queued rows take their ids
 * from IncidentBacklog::lastId, kept at least as high as every id stored or queued, so stored and
 * queued ids do not clash. close_open_incidents takes the tracks lock first, then the db lock.
 */
#include "hub/incidents.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/log.h"
#include "base/timestamps.h"
#include "hub/central_state.h"
#include "hub/history_db.h"

using tvm::hub::Incident;
namespace json = tvm::records::json;

// clang-format off
TVM_JSON_DESCRIBE(tvm::hub::Incident, json::RecordKind::Lenient,
                  json::member<&Incident::id>("id"),
                  json::member<&Incident::mode>("mode"),
                  json::member<&Incident::roomId>("roomId"),
                  json::member<&Incident::roomName>("roomName"),
                  json::member<&Incident::key>("key"),
                  json::member<&Incident::level>("level"),
                  json::member<&Incident::text>("text"),
                  json::member<&Incident::detectedAt>("detectedAt"),
                  json::member<&Incident::startedAt>("startedAt"),
                  json::member<&Incident::recoveredAt>("recoveredAt"),
                  json::member<&Incident::closeReason>("closeReason"),
                  json::member<&Incident::ackAt>("ackAt"),
                  json::member<&Incident::ackBy>("ackBy"),
                  json::member<&Incident::archived>("archived"),
                  json::member<&Incident::evidence>("evidence"))
// clang-format on

namespace tvm::hub {
namespace {

// id is left out so AUTOINCREMENT assigns it; recovered_at, close_reason, ack_at and ack_by start
// NULL and archived 0.
constexpr std::string_view kInsertIncidentSql =
    "INSERT INTO incidents(mode,room_id,room_name,key,level,text,detected_at,started_at,evidence) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)";
// A row the backlog kept: written under the id it was given when it opened.
constexpr std::string_view kInsertIncidentWithIdSql =
    "INSERT INTO incidents(id,mode,room_id,room_name,key,level,text,detected_at,started_at,evidence) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)";
// The highest id the table ever gave (AUTOINCREMENT never reuses one), or the
// highest stored.
constexpr std::string_view kLastIncidentIdSql =
    "SELECT max(coalesce((SELECT seq FROM sqlite_sequence WHERE name='incidents'),0),"
    "coalesce((SELECT max(id) FROM incidents),0))";
// The recovered_at IS NULL guard makes a repeated close of the same id a successful no-op, so a
// replayed close never overwrites the first one.
constexpr std::string_view kCloseByIdSql =
    "UPDATE incidents SET recovered_at=?2, close_reason=?3 WHERE id=?1 AND recovered_at IS NULL";
constexpr std::string_view kCloseAllOpenSql =
    "UPDATE incidents SET recovered_at=?1, close_reason=?2 WHERE recovered_at IS NULL";
// The panel's and the reports' query; the one fixed fragment between mode and
// order decides whether archived rows are left out.
constexpr std::string_view kListUnarchivedSql =
    "SELECT id,mode,room_id,room_name,key,level,text,detected_at,started_at,recovered_at,close_reason,ack_at,"
    "ack_by,archived,evidence\n"
    "             FROM incidents WHERE mode=?1 AND archived=0 ORDER BY id DESC LIMIT ?2";
constexpr std::string_view kListAllSql =
    "SELECT id,mode,room_id,room_name,key,level,text,detected_at,started_at,recovered_at,close_reason,ack_at,"
    "ack_by,archived,evidence\n"
    "             FROM incidents WHERE mode=?1  ORDER BY id DESC LIMIT ?2";
// The report's window, the newest rows of the mode: its first and last id,
// its rows and the bytes of its variable texts and of its evidence (to size
// the report once).
constexpr std::string_view kReportWindowSql =
    "SELECT MIN(id),MAX(id),COUNT(*),TOTAL(length(CAST(room_name AS BLOB))+length(CAST(key AS BLOB))+"
    "length(CAST(text AS BLOB))+IFNULL(length(CAST(close_reason AS BLOB)),0)+"
    "IFNULL(length(CAST(ack_by AS BLOB)),0)),TOTAL(length(CAST(evidence AS BLOB)))\n"
    "             FROM (SELECT id,room_name,key,text,close_reason,ack_by,evidence FROM incidents WHERE "
    "mode=?1 "
    "ORDER BY id DESC LIMIT ?2)";
// One page of the window, oldest first, without the evidence. "+mode" keeps
// the mode index out: a page is a range of the row ids read in order and
// stopped at the limit, not a sort of every row of the mode per page.
constexpr std::string_view kReportPageSql =
    "SELECT id,mode,room_id,room_name,key,level,text,detected_at,started_at,recovered_at,close_reason,ack_at,"
    "ack_by,archived,''\n"
    "             FROM incidents WHERE +mode=?1 AND id>?2 AND id<=?3 ORDER BY id LIMIT ?4";
// The same newest first, with the evidence (the JSON report's order).
constexpr std::string_view kReportPageNewestSql =
    "SELECT id,mode,room_id,room_name,key,level,text,detected_at,started_at,recovered_at,close_reason,ack_at,"
    "ack_by,archived,evidence\n"
    "             FROM incidents WHERE +mode=?1 AND id>=?2 AND id<?3 ORDER BY id DESC LIMIT ?4";
// The same 15 columns in the same order as every other incident query, matching
// read_incident_row's indices.
constexpr std::string_view kFindSql =
    "SELECT id,mode,room_id,room_name,key,level,text,detected_at,started_at,recovered_at,close_reason,ack_at,"
    "ack_by,archived,evidence FROM incidents WHERE id=?1";
// ack_by takes ?2 and ack_at ?3, matching the (id, actor, now) order in which acknowledge_incident
// binds them.
constexpr std::string_view kAckSql =
    "UPDATE incidents SET ack_at=?3, ack_by=?2 WHERE id=?1 AND ack_at IS NULL";
constexpr std::string_view kAckAllSql =
    "UPDATE incidents SET ack_at=?3, ack_by=?2 WHERE mode=?1 AND ack_at IS NULL AND archived=0";
// Requires both acknowledged and closed; the kArchiveAllSql variant requires either, so an
// acknowledged but still open incident is archived as well.
constexpr std::string_view kArchiveSql =
    "UPDATE incidents SET archived=1 WHERE mode=?1 AND ack_at IS NOT NULL AND recovered_at IS NOT NULL";
constexpr std::string_view kArchiveAllSql =
    "UPDATE incidents SET archived=1 WHERE mode=?1 AND (recovered_at IS NOT NULL OR ack_at IS NOT NULL)";

}  // namespace

json::Document write_incident_json(const Incident& incident) {
  return json::to_document(incident);
}

// Every column is converted first and all are checked together; one failure drops the row, which
// query skips without logging.
std::optional<Incident> read_incident_row(const Statement& row) {
  const auto id = row.integer(0);
  auto mode = row.text(1);
  const auto room_id = row.integer(2);
  auto room_name = row.text(3);
  auto key = row.text(4);
  auto level = row.text(5);
  auto text = row.text(6);
  auto detected_at = row.text(7);
  auto started_at = row.text(8);
  auto recovered_at = row.optional_text(9);
  auto close_reason = row.optional_text(10);
  auto ack_at = row.optional_text(11);
  auto ack_by = row.optional_text(12);
  const auto archived = row.integer(13);
  auto evidence = row.text(14);
  // room_id is range-checked before the narrowing cast, so a stored -1 or 4294967296 drops the row
  // instead of wrapping to another room's id.
  if (!id || !mode || !room_id || *room_id < 0 || *room_id > kMaxStoredRoomId || !room_name || !key ||
      !level || !text || !detected_at || !started_at || !recovered_at || !close_reason || !ack_at ||
      !ack_by || !archived || !evidence) {
    return std::nullopt;
  }
  // Any nonzero archived value reads as true.
  return Incident{*id,
                  std::move(*mode),
                  static_cast<std::uint32_t>(*room_id),
                  std::move(*room_name),
                  std::move(*key),
                  std::move(*level),
                  std::move(*text),
                  std::move(*detected_at),
                  std::move(*started_at),
                  std::move(*recovered_at),
                  std::move(*close_reason),
                  std::move(*ack_at),
                  std::move(*ack_by),
                  *archived != 0,
                  std::move(*evidence)};
}

std::optional<std::int64_t> insert_incident(HistoryDb& db, const NewIncident& in) {
  Statement st(db, kInsertIncidentSql);
  if (st.ok()) {
    st.bind_all(in.mode, in.roomId, in.roomName, in.key, in.level, in.text, in.detectedAt, in.startedAt,
                in.evidence);
  }
  if (!st.ok() || st.step() == Statement::Step::Failed) {
    log_db_failure("insert", st.error_message());
    return std::nullopt;
  }
  // The step just succeeded, so the connection's last rowid is this row's; an id of 0 or below is
  // refused here without a log line.
  const std::int64_t id = st.last_insert_id();
  if (id <= 0) return std::nullopt;
  return id;
}

bool IncidentBacklog::holds_row() const {
  // True when at least one queued entry still waits for its row insert, not only for a close.
  return std::any_of(writes.begin(), writes.end(),
                     [](const DeferredIncidentWrite& w) { return w.row.has_value(); });
}

namespace {

// Runs a statement without logging a failure: the backlog's retries stay
// quiet while the disk is still full. True when it ran.
template <class... P>
bool run_quietly(HistoryDb& db, std::string_view sql, const P&... params) {
  Statement st(db, sql);
  if (st.ok()) st.bind_all(params...);
  // Reaching Row or Done counts as run; nothing is read from the statement.
  return st.ok() && st.step() != Statement::Step::Failed;
}

// The id a kept row gets: one above every id the table gave or the backlog
// holds. Reading works on a full disk; nothing when it fails too and no id
// is known yet.
std::optional<std::int64_t> next_kept_id(HistoryDb& db) {
  IncidentBacklog& backlog = db.backlog();
  // While a queued row exists, lastId already covers every id given, so the database is not read;
  // otherwise the stored sequence is read so a kept id cannot collide with a row the database
  // already holds.
  if (!backlog.holds_row()) {
    const auto read = [](const Statement& row) { return row.integer(0); };
    const std::vector<std::int64_t> last = query<std::int64_t>(db, "insert", kLastIncidentIdSql, 1, read);
    // max keeps ids rising when lastId is already past the stored maximum: a sequence of 10 with
    // lastId 12 gives 13.
    if (!last.empty()) backlog.lastId = std::max(backlog.lastId, last.front());
    // When the read fails but lastId is known, the id comes from lastId alone.
    if (last.empty() && backlog.lastId == 0) return std::nullopt;
  }
  return backlog.lastId + 1;
}

// Builds the panel view of a queued row; kept.row must hold a value. The ack fields stay unset and
// archived false.
Incident incident_of(const DeferredIncidentWrite& kept) {
  const NewIncident& row = *kept.row;
  Incident out;
  out.id = kept.id;
  out.mode = row.mode;
  out.roomId = row.roomId;
  out.roomName = row.roomName;
  out.key = row.key;
  out.level = row.level;
  out.text = row.text;
  out.detectedAt = row.detectedAt;
  out.startedAt = row.startedAt;
  out.recoveredAt = kept.recoveredAt;
  out.closeReason = kept.closeReason;
  out.evidence = row.evidence;
  return out;
}

}  // namespace

std::optional<std::int64_t> open_incident(HistoryDb& db, const NewIncident& incident) {
  IncidentBacklog& backlog = db.backlog();
  // Behind a kept row, a new incident waits its turn, so ids stay in order.
  if (!backlog.holds_row()) {
    // Every stored id raises lastId, so a later fallback id continues above it.
    const std::optional<std::int64_t> id = insert_incident(db, incident);
    if (id) {
      backlog.lastId = std::max(backlog.lastId, *id);
      return id;
    }
  }
  // Reached when the insert failed or a row is already queued. For example, lastId 41 gives 42,
  // and lastId becomes 42 so the next queued row gets 43.
  const std::optional<std::int64_t> id = next_kept_id(db);
  if (!id) return std::nullopt;
  // Pushed at the back so retry_incident_writes inserts queued rows in id order.
  backlog.writes.push_back(DeferredIncidentWrite{*id, incident, std::nullopt, std::nullopt});
  backlog.lastId = *id;
  return id;
}

void record_incident_close(HistoryDb& db, std::int64_t id, std::string_view now, std::string_view reason) {
  IncidentBacklog& backlog = db.backlog();
  // A queued entry for this id, whether its row or an earlier refused close, takes the close, so
  // the database never receives the close before the insert, and never receives it twice.
  for (DeferredIncidentWrite& kept : backlog.writes) {
    if (kept.id != id) continue;
    // The first close wins, as the statement's "recovered_at IS NULL" does.
    if (!kept.recoveredAt) {
      kept.recoveredAt = std::string(now);
      kept.closeReason = std::string(reason);
    }
    return;
  }
  // A close whose statement ran ends here even if it changed no row; only a refused statement is
  // queued, as a close-only entry.
  if (close_incident(db, id, now, reason)) return;
  backlog.writes.push_back(DeferredIncidentWrite{id, std::nullopt, std::string(now), std::string(reason)});
}

std::size_t retry_incident_writes(HistoryDb& db) {
  IncidentBacklog& backlog = db.backlog();
  // Returns before logging when nothing was queued, so the INFO line appears only after a backlog
  // actually drained.
  if (backlog.writes.empty()) return 0;
  while (!backlog.writes.empty()) {
    DeferredIncidentWrite& kept = backlog.writes.front();
    if (kept.row) {
      const NewIncident& in = *kept.row;
      // Written under the id kept for it, so ids stay in the order the incidents opened.
      if (!run_quietly(db, kInsertIncidentWithIdSql, kept.id, in.mode, in.roomId, in.roomName, in.key,
                       in.level, in.text, in.detectedAt, in.startedAt, in.evidence)) {
        // Stops at the first refusal, leaving that entry and every later one in place, and returns
        // how many remain.
        return backlog.writes.size();
      }
      // Written: a failure of the close below retries the close alone.
      kept.row.reset();
    }
    // Each entry is built with recoveredAt and closeReason both set or both unset, so the reason
    // is present whenever the time is.
    if (kept.recoveredAt && !run_quietly(db, kCloseByIdSql, kept.id, *kept.recoveredAt, *kept.closeReason)) {
      return backlog.writes.size();
    }
    // Removed only after both its insert and its close have gone through.
    backlog.writes.pop_front();
  }
  base::log_info("histórico de ocorrências gravado: as gravações pendentes foram concluídas");
  return 0;
}

std::vector<Incident> list_panel_incidents(HistoryDb& db, std::string_view mode, std::int64_t limit) {
  std::vector<Incident> rows = list_incidents(db, mode, limit, false);
  const IncidentBacklog& backlog = db.backlog();
  // With nothing queued, or a limit of 0 or below, the stored rows are returned unchanged.
  if (backlog.writes.empty() || limit <= 0) return rows;
  std::vector<Incident> kept_rows;
  // Walks newest entry first so kept rows end up newest first, matching the stored list's order.
  for (auto it = backlog.writes.rbegin(); it != backlog.writes.rend(); ++it) {
    if (it->row) {
      if (it->row->mode == mode) kept_rows.push_back(incident_of(*it));
      continue;
    }
    // A queued close fills only a row the database has not closed, mirroring the statement's
    // first-close-wins guard.
    for (Incident& row : rows) {
      if (row.id == it->id && !row.recoveredAt) {
        row.recoveredAt = it->recoveredAt;
        row.closeReason = it->closeReason;
      }
    }
  }
  // Kept rows were given ids above every stored one: they come first.
  rows.insert(rows.begin(), std::make_move_iterator(kept_rows.begin()),
              std::make_move_iterator(kept_rows.end()));
  // Trimmed after prepending: with limit 50, 3 kept rows and 50 stored rows, the 3 oldest stored
  // rows drop.
  if (rows.size() > static_cast<std::size_t>(limit)) rows.resize(static_cast<std::size_t>(limit));
  return rows;
}

bool close_incident(HistoryDb& db, std::int64_t id, std::string_view now, std::string_view reason) {
  // has_value means the statement ran, not that it changed a row; an id already closed still gives
  // true.
  return execute(db, "close", kCloseByIdSql, id, now, reason).has_value();
}

std::int64_t close_previous_session_incidents(HistoryDb& db) {
  const std::string now = base::local_timestamp_now();
  // Every open row in every mode is closed with one timestamp; a failed statement counts as 0
  // closed.
  const std::int64_t closed =
      execute(db, "close", kCloseAllOpenSql, now, kReasonMonitorRestarted).value_or(0);
  if (closed > 0) {
    base::log_info(fmt::format(
        "{} ocorrência(s) abertas da sessão anterior foram encerradas (monitor reiniciado)", closed));
  }
  return closed;
}

std::vector<Incident> list_incidents(HistoryDb& db, std::string_view mode, std::int64_t limit,
                                     bool include_archived) {
  // limit reaches SQLite unchanged; expected_rows caps only the reservation.
  return query<Incident>(db, "list incidents", include_archived ? kListAllSql : kListUnarchivedSql,
                         expected_rows(limit), read_incident_row, mode, limit);
}

ReportWindow report_window(HistoryDb& db, std::string_view mode, std::int64_t limit) {
  const auto read = [](const Statement& row) -> std::optional<ReportWindow> {
    const auto count = row.integer(2);
    const auto bytes = row.real(3);
    const auto evidence_bytes = row.real(4);
    // With no rows in the mode, COUNT is 0 and MIN and MAX are NULL; the default ReportWindow
    // (first 0, last -1) then marks the window as empty.
    if (!count || !bytes || !evidence_bytes || *count == 0) return ReportWindow{};
    const auto first = row.integer(0);
    const auto last = row.integer(1);
    if (!first || !last) return ReportWindow{};
    // TOTAL yields a REAL, hence the byte sums are read with real() and truncated to integers.
    return ReportWindow{*first, *last, *count, static_cast<std::int64_t>(*bytes),
                        static_cast<std::int64_t>(*evidence_bytes)};
  };
  const std::vector<ReportWindow> rows =
      query<ReportWindow>(db, "report window", kReportWindowSql, 1, read, mode, limit);
  // A failed query also gives the empty window.
  return rows.empty() ? ReportWindow{} : rows.front();
}

std::vector<Incident> report_page(HistoryDb& db, std::string_view mode, const ReportWindow& window,
                                  std::int64_t after, std::int64_t rows) {
  // Pages run forward: the first page takes an after below window.first, and each next page takes
  // the last id the previous page read.
  return query<Incident>(db, "report page", kReportPageSql, expected_rows(rows), read_incident_row, mode,
                         after, window.last, rows);
}

std::vector<Incident> report_page_newest_first(HistoryDb& db, std::string_view mode,
                                               const ReportWindow& window, std::int64_t before,
                                               std::int64_t rows) {
  // The backward counterpart: before starts above window.last, then takes the smallest id of the
  // previous page.
  return query<Incident>(db, "report page", kReportPageNewestSql, expected_rows(rows), read_incident_row,
                         mode, window.first, before, rows);
}

std::optional<Incident> find_incident(HistoryDb& db, std::int64_t id) {
  // A row that read_incident_row rejects is skipped by query, so an unreadable incident looks
  // missing.
  std::vector<Incident> rows = query<Incident>(db, "find incident", kFindSql, 1, read_incident_row, id);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

bool acknowledge_incident(HistoryDb& db, std::int64_t id, std::string_view actor, std::string_view now) {
  // True only when a row changed, so an id that is already acknowledged or unknown gives false.
  return execute(db, "ack", kAckSql, id, actor, now).value_or(0) > 0;
}

std::int64_t acknowledge_all_incidents(HistoryDb& db, std::string_view mode, std::string_view actor,
                                       std::string_view now) {
  return execute(db, "ack all", kAckAllSql, mode, actor, now).value_or(0);
}

std::int64_t archive_incidents(HistoryDb& db, std::string_view mode, bool all) {
  return execute(db, "archive", all ? kArchiveAllSql : kArchiveSql, mode).value_or(0);
}

void close_open_incidents(CentralState& state, std::string_view reason) {
  // Holding the tracks lock while writing lets each incidentId be cleared in the same pass that
  // records its close.
  state.rooms.with_tracks([&](ConditionTrackMap& tracks) {
    state.history.with_db([&](HistoryDb& db) {
      // One timestamp shared by every close in this pass.
      const std::string now = base::local_timestamp_now();
      for (auto& [room_id, tracker] : tracks) {
        for (auto& [key, track] : tracker.tracks) {
          if (!track.incidentId) continue;
          record_incident_close(db, *track.incidentId, now, reason);
          // Cleared whether the close was written or queued, since record_incident_close keeps a
          // refused close in the backlog.
          track.incidentId.reset();
        }
      }
      // Marked once after all closes, even when no tracker held an incident.
      state.feed.mark_dirty();
    });
  });
}

}  // namespace tvm::hub
