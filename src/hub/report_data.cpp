#include "hub/report_data.h"

#include <algorithm>

#include "hub/history_db.h"

namespace tvm::hub {

records::RoomRuntimeMap copy_room_runtimes(CentralState& state) {
  return state.roomRuntimes.copy();
}

SortedRoomStats sorted_room_stats(CentralState& state) {
  // The map is ordered by room id already; only the copy happens under the lock.
  return state.roomStats.with(
      [](const RoomStatsTable& table) { return SortedRoomStats(table.rooms.begin(), table.rooms.end()); });
}

const RoomStats* find_room_stats(const SortedRoomStats& stats, std::uint32_t room_id) {
  const auto it = std::lower_bound(stats.begin(), stats.end(), room_id,
                                   [](const auto& entry, std::uint32_t id) { return entry.first < id; });
  return it != stats.end() && it->first == room_id ? &it->second : nullptr;
}

std::vector<Incident> report_incidents(CentralState& state, const std::string& mode) {
  std::lock_guard<std::mutex> lock(state.db.mutex);
  if (!state.db.conn) return {};
  return list_incidents(*state.db.conn, mode, kReportIncidentLimit, true);
}

ReportData gather_report_data(CentralState& state, std::int64_t audit_limit) {
  ReportData data;
  data.config = state.config.copy();
  data.incidents = report_incidents(state, data.config.mode);
  {
    std::lock_guard<std::mutex> lock(state.db.mutex);
    if (state.db.conn) data.audit = list_audit(*state.db.conn, audit_limit);
  }
  data.runtimes = copy_room_runtimes(state);
  data.stats = sorted_room_stats(state);
  // Set once before the state is shared and never written again.
  data.startedAt = state.startedAt;
  return data;
}

}  // namespace tvm::hub
