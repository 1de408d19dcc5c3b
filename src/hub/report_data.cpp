/*
 * Copies what the reports read out of the shared state, one lock per step and never two at once.
 */
#include "hub/report_data.h"

#include <algorithm>

#include "hub/history_db.h"

namespace tvm::hub {

const RoomStats* find_room_stats(const SortedRoomStats& stats, std::uint32_t room_id) {
  // The binary search needs stats in ascending id order; lower_bound lands on the first entry not
  // below room_id, so with duplicate ids the first one wins.
  const auto it = std::lower_bound(stats.begin(), stats.end(), room_id,
                                   [](const auto& entry, std::uint32_t id) { return entry.first < id; });
  return it != stats.end() && it->first == room_id ? &it->second : nullptr;
}

std::vector<Incident> report_incidents(CentralState& state, const std::string& mode) {
  // Without an attached history there is no db to lock, and the report lists no incidents.
  if (!state.history.attached()) return {};
  return state.history.with_db(
      [&](HistoryDb& db) { return list_incidents(db, mode, kReportIncidentLimit, true); });
}

ReportData gather_report_data(CentralState& state, std::int64_t audit_limit) {
  ReportData data;
  // The configuration is copied first because its mode selects the incidents.
  data.config = state.config.copy();
  data.incidents = report_incidents(state, data.config.mode);
  if (state.history.attached()) {
    data.audit = state.history.with_db([&](HistoryDb& db) { return list_audit(db, audit_limit); });
  }
  data.runtimes = state.rooms.copy_runtimes();
  data.stats = state.history.sorted_stats();
  // Set once before the state is shared and never written again.
  data.startedAt = state.startedAt;
  return data;
}

}  // namespace tvm::hub
