#pragma once
// The report routes: GET /api/report hands the report to the browser (shown
// or downloaded), POST /api/report/save writes it into the reports folder and
// can show it on the central's own desktop. The reports themselves come from
// the hub's builders; this file picks the builder, names the file and
// delivers the text.

#include <boost/asio/awaitable.hpp>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/router.h"
#include "platform/launcher.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

enum class ReportFormat { kJson, kCsv, kHtml };

// "json" and "csv" exactly; any other text, absent or differently cased,
// is the HTML page.
ReportFormat report_format(std::string_view fmt);
std::string_view report_content_type(ReportFormat format);
std::string_view report_extension(ReportFormat format);

// The event's name as a file-name piece: ASCII letters lower-cased, digits
// kept, every other byte a separator; the words joined by "-", cut to 40
// characters; "evento" when nothing is left. Only [a-z0-9-] come out, so no
// name can carry a path.
std::string event_slug(std::string_view event_name);

// "%Y%m%d-%H%M%S" of a local time.
std::string report_file_stamp(const std::tm& local_time);

// "vondra-ops-{slug}-{stamp}.{ext}": the saved report's file name.
std::string saved_report_name(std::string_view slug, std::string_view stamp, ReportFormat format);

// What shows a saved report on the desktop: the page itself for HTML (the
// browser opens it), the reports folder for the other formats (the desktop's
// opener has no way to select one file in its folder).
std::vector<std::string> open_report_argv(const std::filesystem::path& file, ReportFormat format);

// Writes the whole text beside `path` and then renames it over `path`, so a
// failed write (disk full) leaves no half report and keeps an older one of
// the same name. The file is readable by its owner only: the JSON report
// carries the pairing key. The error is the system's text.
Result<void> write_report_file(const std::filesystem::path& path, std::string_view text);

// GET /api/report?fmt=json|csv|html[&download=1]. No audit row.
boost::asio::awaitable<net::Response> handle_report(std::shared_ptr<hub::CentralState> state,
                                                    net::Request& request);

// POST /api/report/save with SaveReq: the file in the reports folder, the
// audit row "relatorio", and, when asked from the central's own machine, the
// report shown through `launcher`. {"ok":true,"path":...}; 500 with the
// system's text when the file cannot be written.
boost::asio::awaitable<net::Response> handle_save_report(std::shared_ptr<hub::CentralState> state,
                                                         platform::Launcher launcher, net::Request& request);

}  // namespace tvm::server
