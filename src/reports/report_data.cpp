/*
 * Copies out what the reports need and walks a report's incidents a page at a time. The history's
 * db lock is taken for one query at a time and released before any visitor runs. Every history
 * read first checks attached(), so a detached history gives an empty window, no incidents and no
 * audit rows.
 */
#include "reports/report_data.h"

#include <algorithm>

#include "hub/history_db.h"

namespace tvm::reports {

using hub::HistoryDb;

const RoomStats* find_room_stats(const SortedRoomStats& stats, std::uint32_t room_id) {
  // This is a binary search, so it relies on the stats being sorted by ascending id. lower_bound
  // lands on the first entry with the id.
  const auto it = std::lower_bound(stats.begin(), stats.end(), room_id,
                                   [](const auto& entry, std::uint32_t id) { return entry.first < id; });
  return it != stats.end() && it->first == room_id ? &it->second : nullptr;
}

namespace {

// Rows per page of a streamed report: a page is a few hundred kilobytes, and
// 100 short holds of the db lock let evaluations in between.
constexpr std::int64_t kReportPageRows = 1000;

}  // namespace

ReportWindow window_of_report(hub::History& history, const std::string& mode) {
  // A detached history returns a default-built window.
  if (!history.attached()) return {};
  return history.with_db([&](HistoryDb& db) { return hub::report_window(db, mode, kReportIncidentLimit); });
}

void for_each_report_incident(hub::History& history, const std::string& mode, const ReportWindow& window,
                              const std::function<void(const Incident&)>& visit) {
  if (!history.attached()) return;
  // The cursor starts one below the window so that the first id is included. Each page then
  // resumes after the last id seen. With ids 1 to 2500 and pages of 1000, the cursor goes 0, 1000,
  // 2000, 2500, and the loop ends there. An empty page also ends the walk.
  std::int64_t after = window.first - 1;
  while (after < window.last) {
    const std::vector<Incident> page = history.with_db(
        [&](HistoryDb& db) { return hub::report_page(db, mode, window, after, kReportPageRows); });
    if (page.empty()) return;
    for (const Incident& inc : page) visit(inc);
    after = page.back().id;
  }
}

void for_each_report_incident_newest_first(hub::History& history, const std::string& mode,
                                           const ReportWindow& window,
                                           const std::function<void(const Incident&)>& visit) {
  if (!history.attached()) return;
  // This mirrors the walk above, starting one above the window's last id and moving down to the
  // smallest id of each page.
  std::int64_t before = window.last + 1;
  while (before > window.first) {
    const std::vector<Incident> page = history.with_db([&](HistoryDb& db) {
      return hub::report_page_newest_first(db, mode, window, before, kReportPageRows);
    });
    if (page.empty()) return;
    for (const Incident& inc : page) visit(inc);
    before = page.back().id;
  }
}

// Each source is read under its own lock, one after another, never two at once.
ReportData gather_report_data(hub::CentralState& state, std::int64_t audit_limit) {
  ReportData data;
  data.config = state.config.copy();
  if (state.history.attached()) {
    data.audit = state.history.with_db([&](HistoryDb& db) { return hub::list_audit(db, audit_limit); });
  }
  data.runtimes = state.rooms.copy_runtimes();
  data.stats = state.history.sorted_stats();
  // Set once before the state is shared and never written again.
  data.startedAt = state.startedAt;
  return data;
}

}  // namespace tvm::reports
