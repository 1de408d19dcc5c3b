#pragma once
// What the reports read from the shared state, copied out under each lock in
// turn. The report builders work on this copy only, so no lock is held while a
// report of 100000 incidents is written, and no two locks are ever held at once.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "hub/audit.h"
#include "hub/central_state.h"
#include "hub/incidents.h"
#include "records/config.h"
#include "records/room_runtime.h"

namespace tvm::reports {

// The history's records the reports are written from.
using hub::AuditEntry;
using hub::Incident;
using hub::ReportWindow;
using hub::RoomStats;
using hub::SortedRoomStats;

// Both limits are applied by the queries, never afterwards.
inline constexpr std::int64_t kReportIncidentLimit = 100000;
inline constexpr std::int64_t kJsonReportAuditLimit = 1000;
inline constexpr std::int64_t kHtmlReportAuditLimit = 300;

// The generator named in every report.
inline constexpr std::string_view kReportVersion = TVM_VERSION;

struct ReportData {
  records::Config config;
  std::vector<Incident> incidents;  // of the configuration's mode, newest first, archived included
  std::vector<AuditEntry> audit;    // newest first
  records::RoomRuntimeMap runtimes;
  SortedRoomStats stats;  // ascending room id
  std::string startedAt;
};

// A room's counters: the first entry with its id, or none.
const RoomStats* find_room_stats(const SortedRoomStats& stats, std::uint32_t room_id);

// The report's incidents of `mode`, oldest first, without their evidence, a
// page at a time: the db lock is held for one page's query and never while
// `visit` runs, and no more than a page is in memory, so a report of 100,000
// incidents costs little more than its own text. Returns the window walked.
ReportWindow window_of_report(hub::History& history, const std::string& mode);
void for_each_report_incident(hub::History& history, const std::string& mode, const ReportWindow& window,
                              const std::function<void(const Incident&)>& visit);
// The same newest first, with the evidence (the JSON report).
void for_each_report_incident_newest_first(hub::History& history, const std::string& mode,
                                           const ReportWindow& window,
                                           const std::function<void(const Incident&)>& visit);

// Everything the reports read beside their incidents (which they walk with
// for_each_report_incident): the configuration (read lock), the audit rows
// (db lock), the live status (runtimes) and the counters (room statistics),
// one lock at a time. `incidents` stays empty.
ReportData gather_report_data(hub::CentralState& state, std::int64_t audit_limit);

}  // namespace tvm::reports
