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

using SortedRoomStats = std::vector<std::pair<std::uint32_t, RoomStats>>;

struct ReportData {
  records::Config config;
  std::vector<Incident> incidents;  // of the configuration's mode, newest first, archived included
  std::vector<AuditEntry> audit;    // newest first
  records::RoomRuntimeMap runtimes;
  SortedRoomStats stats;  // ascending room id
  std::string startedAt;
};

// The whole live status map, copied under the roomRuntimes mutex.
records::RoomRuntimeMap copy_room_runtimes(CentralState& state);
// The room time counters in ascending room id, copied under the roomStats mutex.
SortedRoomStats sorted_room_stats(CentralState& state);

// A room's counters: the first entry with its id, or none.
const RoomStats* find_room_stats(const SortedRoomStats& stats, std::uint32_t room_id);

// The incidents of `mode` for a report, copied under the db mutex.
std::vector<Incident> report_incidents(CentralState& state, const std::string& mode);

// Everything the JSON and HTML reports read: the configuration (read lock),
// the incidents and then the audit rows (db mutex, taken twice), the live
// status (roomRuntimes) and the counters (roomStats), one lock at a time.
ReportData gather_report_data(CentralState& state, std::int64_t audit_limit);

}  // namespace tvm::hub
