#pragma once
// The printable report page: one self-contained HTML document (its own style
// sheet, a print button) with the summary per room, the incidents from
// detection to recovery and the audit trail.

#include <cstdint>
#include <string>
#include <string_view>

#include "reports/report_data.h"
#include "reports/report_json_csv.h"

namespace tvm::reports {

// "&", "<", ">" and the double quote as entities ("&" first, so inserted
// entities are not escaped again). The apostrophe stays: use
// html_attribute_escape for a value inside single quotes.
std::string html_escape(std::string_view text);
void append_html_escaped(std::string& out, std::string_view text);
// html_escape plus the apostrophe as "&#39;": the page's class attributes are
// single-quoted, and their words come from stored or live texts.
void append_html_attribute(std::string& out, std::string_view text);

// A share with one decimal digit and "%" (99.5%); "N/D" when the value is not
// finite (a counter that is infinite or not a number).
std::string format_percentage(double value);

// The page from a copy of the state; `now` is the generation time.
std::string write_html_report(const ReportData& data, ReportTime now);
std::string build_html_report(hub::CentralState& state, ReportTime now = std::chrono::system_clock::now());

}  // namespace tvm::reports
