#pragma once
// What the reports read from the shared state, copied out under each lock in
// turn. The report builders work on this copy only, so no lock is held while a
// report of 100000 incidents is written, and no two locks are ever held at once.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hub/audit.h"
#include "hub/central_state.h"
#include "hub/incidents.h"
#include "records/config.h"
#include "records/room_runtime.h"

namespace tvm::hub {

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

// The incidents of `mode` for a report, copied under the db lock.
std::vector<Incident> report_incidents(CentralState& state, const std::string& mode);

// Everything the JSON and HTML reports read: the configuration (read lock),
// the incidents and then the audit rows (db lock, taken twice), the live
// status (runtimes) and the counters (room statistics), one lock at a time.
ReportData gather_report_data(CentralState& state, std::int64_t audit_limit);

}  // namespace tvm::hub
