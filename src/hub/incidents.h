#pragma once
// Incidents in the history database: the row as read back, its JSON form, and
// every statement on the incidents table. An incident is opened by the
// evaluation, acknowledged at most once, closed at most once and optionally
// archived; rows are never deleted.
//
// Functions taking a HistoryDb run inside History::with_db (or on a
// connection owned alone, before CentralState exists).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/json.h"

namespace tvm::hub {

// One incidents row as read back. `evidence` is the JSON text of the room's
// status when the incident opened, kept as text.
struct Incident {
  std::int64_t id = 0;
  std::string mode;
  std::uint32_t roomId = 0;
  std::string roomName;
  std::string key;
  std::string level;
  std::string text;
  std::string detectedAt;
  std::string startedAt;
  std::optional<std::string> recoveredAt;
  std::optional<std::string> closeReason;
  std::optional<std::string> ackAt;
  std::optional<std::string> ackBy;
  bool archived = false;
  std::string evidence;

  bool operator==(const Incident&) const = default;
};
}  // namespace tvm::hub

TVM_JSON_RECORD(tvm::hub::Incident);

namespace tvm::hub {

struct CentralState;
class HistoryDb;
class Statement;

// Why an incident was closed, stored in close_reason.
inline constexpr std::string_view kReasonMonitorRestarted = "monitor reiniciado";
inline constexpr std::string_view kReasonOperatorShutdown = "central encerrada pelo operador";
inline constexpr std::string_view kReasonDisarmedOrOutsideSchedule =
    "alertas desarmados / fora da janela do evento";
inline constexpr std::string_view kReasonDisarmedByOperator = "alertas desarmados pelo operador";
inline constexpr std::string_view kReasonModeChanged = "modo de operação alterado";
inline constexpr std::string_view kReasonRoomRemoved = "sala removida";
inline constexpr std::string_view kReasonRoomChanged = "configuração da sala alterada";
inline constexpr std::string_view kReasonMonitoringStarted = "início do monitoramento";
inline constexpr std::string_view kReasonRecovered = "recuperado";
inline constexpr std::string_view kReasonConditionChangedTemplate = "condição alterada: {}";
inline constexpr std::string_view kReasonOutsideWindow = "fora da janela operacional / desarmado";
inline constexpr std::string_view kReasonRoomDisabled = "sala desativada / sem configuração";

// What the evaluation stores when it opens an incident.
struct NewIncident {
  std::string mode;
  std::uint32_t roomId = 0;
  std::string roomName;
  std::string key;
  std::string level;
  std::string text;
  std::string detectedAt;  // when the condition was first seen
  std::string startedAt;   // when it was confirmed
  std::string evidence;
};

// An incident write the database refused, kept to be made later with its
// original times: the row itself (with the id it was given), its close, or
// both.
struct DeferredIncidentWrite {
  std::int64_t id = 0;
  std::optional<NewIncident> row;
  std::optional<std::string> recoveredAt;
  std::optional<std::string> closeReason;
};

// The incident writes the history refused (a full disk, a read-only file), in
// the order they were made; retried until the database takes them. While a
// row waits here every new incident queues behind it, so ids keep the order
// the incidents opened in. Kept with the connection, under the db lock.
struct IncidentBacklog {
  std::deque<DeferredIncidentWrite> writes;
  // The highest incident id known to be taken, stored or waiting here.
  std::int64_t lastId = 0;

  bool holds_row() const;
};

// The JSON object of an incident (members in byte order of their names when
// written; absent optional texts as null; `evidence` as a string).
records::json::Document write_incident_json(const Incident& incident);

// The 15 columns of the incident queries, in order; nothing when a column
// does not convert strictly.
std::optional<Incident> read_incident_row(const Statement& row);

// The new row's id when greater than 0; nothing on failure, which is logged
// as WARN "db insert: {}" (callers log nothing more).
std::optional<std::int64_t> insert_incident(HistoryDb& db, const NewIncident& incident);

// Opens an incident for the evaluation: the row is written now when the
// database takes it (a refusal is logged as WARN "db insert: {}"), else kept
// in the backlog under an id of its own and written later with its original
// times. The incident's id either way; nothing only when no id can be given
// (the database refused and its id counter cannot be read).
std::optional<std::int64_t> open_incident(HistoryDb& db, const NewIncident& incident);

// Closes an incident opened by open_incident with its time and reason: now,
// or, when the database refuses (logged as WARN "db close: {}") or the row
// itself still waits, later from the backlog. Never lost, never written twice.
void record_incident_close(HistoryDb& db, std::int64_t id, std::string_view now, std::string_view reason);

// Makes the backlog's writes in order, quietly, and stops at the first the
// database refuses. Logs INFO once the backlog is empty again. How many
// writes are still waiting.
std::size_t retry_incident_writes(HistoryDb& db);

// The panel's list: list_incidents without archived rows, with what the
// backlog still holds laid over it (rows not yet written first, as the
// newest; closes not yet written applied), at most `limit`.
std::vector<Incident> list_panel_incidents(HistoryDb& db, std::string_view mode, std::int64_t limit);

// Closes one incident unless it is closed already. True when the statement
// ran (whether or not it changed the row).
bool close_incident(HistoryDb& db, std::int64_t id, std::string_view now, std::string_view reason);

// Start-up clean-up: closes every incident still open, in any mode, with
// "monitor reiniciado" and logs INFO how many there were. Returns that count;
// a failure counts as 0.
std::int64_t close_previous_session_incidents(HistoryDb& db);

// Newest first (by id), at most `limit`; archived rows only when asked.
std::vector<Incident> list_incidents(HistoryDb& db, std::string_view mode, std::int64_t limit,
                                     bool include_archived);

// The newest `limit` incidents of a mode as a report walks them: ids first to
// last (every id of the mode in between belongs), how many, and the bytes of
// their variable texts and of their evidence. Empty: no row (first > last).
struct ReportWindow {
  std::int64_t first = 0;
  std::int64_t last = -1;
  std::int64_t count = 0;
  std::int64_t textBytes = 0;
  std::int64_t evidenceBytes = 0;
};
ReportWindow report_window(HistoryDb& db, std::string_view mode, std::int64_t limit);

// Up to `rows` incidents of the window with an id above `after`, oldest
// first, their evidence left empty.
std::vector<Incident> report_page(HistoryDb& db, std::string_view mode, const ReportWindow& window,
                                  std::int64_t after, std::int64_t rows);
// Up to `rows` incidents of the window with an id below `before`, newest
// first, with their evidence.
std::vector<Incident> report_page_newest_first(HistoryDb& db, std::string_view mode,
                                               const ReportWindow& window, std::int64_t before,
                                               std::int64_t rows);

// One incident by id; nothing when missing, unreadable or on failure.
std::optional<Incident> find_incident(HistoryDb& db, std::int64_t id);

// Acknowledges one incident unless it already was. True when a row changed;
// a failure counts as not acknowledged.
bool acknowledge_incident(HistoryDb& db, std::int64_t id, std::string_view actor, std::string_view now);

// Acknowledges every unacknowledged, unarchived incident of the mode; the
// number acknowledged (0 on failure).
std::int64_t acknowledge_all_incidents(HistoryDb& db, std::string_view mode, std::string_view actor,
                                       std::string_view now);

// Hides incidents from the panel. Without `all`: those both closed and
// acknowledged; with `all`: those closed or acknowledged. The number
// archived (0 on failure).
std::int64_t archive_incidents(HistoryDb& db, std::string_view mode, bool all);

// Closes the incident of every condition tracker that holds one, with one
// timestamp (record_incident_close: a refused close waits in the backlog with
// that timestamp), clears the trackers' marks and marks the state dirty. The
// trackers themselves stay. Takes conditionTracks, then db.
void close_open_incidents(CentralState& state, std::string_view reason);

}  // namespace tvm::hub
