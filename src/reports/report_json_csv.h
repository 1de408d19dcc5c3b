#pragma once
// The JSON report (the whole picture) and the incidents table as CSV, with the
// two operations every report shares: an incident's duration and the display
// form of a stored timestamp.
//
// Every builder takes the present moment as an argument, so durations of open
// incidents and the generation time can be pinned in tests; callers pass
// nothing and get the system clock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/timestamps.h"
#include "reports/report_data.h"

namespace tvm::reports {

using ReportTime = std::chrono::system_clock::time_point;

// Whole seconds from detection to recovery, or to `now` while the incident is
// open; never negative. None when a needed timestamp is unreadable.
std::optional<std::int64_t> incident_duration_secs(const Incident& incident, ReportTime now);
inline std::optional<std::int64_t> incident_duration_secs(const Incident& incident) {
  return incident_duration_secs(incident, std::chrono::system_clock::now());
}

// "%d/%m/%Y %H:%M:%S" of the wall-clock time the timestamp states in its own
// offset; an unreadable text comes back unchanged.
std::string format_local_timestamp(std::string_view text);
void append_local_timestamp(std::string& out, std::string_view text);
// Appends the display form only when the text is readable; false otherwise.
bool append_readable_timestamp(std::string& out, std::string_view text);

// "HH:MM:SS", each part at least two digits; hours are not capped at 99.
void append_duration_hms(std::string& out, std::uint64_t seconds);
std::string format_duration_hms(std::uint64_t seconds);

// The report texts from a copy of the state.
std::string write_json_report(const ReportData& data, ReportTime now);
std::string write_incidents_csv(const std::vector<Incident>& incidents, ReportTime now);

// The builders the report handlers call: copy, then write.
std::string build_json_report(hub::CentralState& state, ReportTime now = std::chrono::system_clock::now());
std::string build_incidents_csv(hub::ConfigStore& config, hub::History& history,
                                ReportTime now = std::chrono::system_clock::now());

}  // namespace tvm::reports
