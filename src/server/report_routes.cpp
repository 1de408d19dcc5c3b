/*
 * Builds the incident reports as JSON, CSV or HTML and serves or saves them. handle_report builds
 * the text on the blocking pool and returns it, adding an attachment header when `download=1`.
 * handle_save_report builds the same text and writes it under reportsDir, using a temporary file
 * and a rename. It records an audit row only after a successful write, and may ask the launcher to
 * open the result. Helpers map the format to its content type and extension, and turn the event
 * name and local time into the file name.
 */
#include "server/report_routes.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "hub/audit.h"
#include "hub/central_state.h"
#include "hub/report_html.h"
#include "hub/report_json_csv.h"
#include "records/requests.h"
#include "runtime/task.h"
#include "server/access_guard.h"
#include "server/replies.h"

namespace tvm::server {

namespace {

// The most characters event_slug keeps from the event name.
constexpr std::size_t kSlugChars = 40;

std::tm local_time_now() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  ::localtime_r(&now, &local);
  return local;
}

std::string build_report(hub::CentralState& state, ReportFormat format) {
  switch (format) {
    case ReportFormat::kJson:
      return hub::build_json_report(state);
    case ReportFormat::kCsv:
      return hub::build_incidents_csv(state);
    case ReportFormat::kHtml:
      // HTML shares the fallback after the switch with any value outside the enum.
      break;
  }
  return hub::build_html_report(state);
}

// The report of `format` built on the blocking pool: a history of 100,000
// incidents takes a while and its database reads may wait on the busy
// time-out, neither of which may hold an I/O worker.
boost::asio::awaitable<std::string> build_report_off_loop(std::shared_ptr<hub::CentralState> state,
                                                          ReportFormat format) {
  auto build = [state = std::move(state), format] { return build_report(*state, format); };
  co_return co_await runtime::run_blocking(std::move(build));
}

std::string system_error_text(int err) {
  return std::generic_category().message(err);
}

// 0, or the errno of the failure.
int write_all(const std::filesystem::path& path, std::string_view text) {
  // Mode 0600 leaves the file readable only by its owner; O_TRUNC overwrites a temporary left by
  // an earlier attempt.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write made no progress and is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    // Short writes continue from where they stopped: 10 bytes written 4 at a time finish after
    // three calls.
    done += static_cast<std::size_t>(n);
  }
  // A close error is reported only when every write succeeded, so the first errno is the one
  // returned.
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

struct SaveInputs {
  std::string slug;
  std::string operatorName;
};

}  // namespace

// Matching is exact and case-sensitive: "JSON", "" or "pdf" all give HTML.
ReportFormat report_format(std::string_view fmt) {
  if (fmt == "json") return ReportFormat::kJson;
  if (fmt == "csv") return ReportFormat::kCsv;
  return ReportFormat::kHtml;
}

std::string_view report_content_type(ReportFormat format) {
  switch (format) {
    case ReportFormat::kJson:
      return "application/json; charset=utf-8";
    case ReportFormat::kCsv:
      return "text/csv; charset=utf-8";
    case ReportFormat::kHtml:
      break;
  }
  return "text/html; charset=utf-8";
}

std::string_view report_extension(ReportFormat format) {
  switch (format) {
    case ReportFormat::kJson:
      return "json";
    case ReportFormat::kCsv:
      return "csv";
    case ReportFormat::kHtml:
      break;
  }
  return "html";
}

std::string event_slug(std::string_view event_name) {
  std::string slug;
  bool pending_separator = false;
  for (const char c : event_name) {
    const bool lower = c >= 'a' && c <= 'z';
    // Only ASCII letters and digits count; each byte of a multi-byte character is a separator, so
    // "Festa de São João!" becomes "festa-de-s-o-jo-o".
    const bool upper = c >= 'A' && c <= 'Z';
    if (!lower && !upper && !(c >= '0' && c <= '9')) {
      // Runs of separators, and those at either end, join nothing.
      pending_separator = !slug.empty();
      continue;
    }
    if (pending_separator) slug += '-';
    pending_separator = false;
    slug += upper ? static_cast<char>(c - 'A' + 'a') : c;
    // A 39-character slug followed by a separator and a letter reaches 41 here, and the resize
    // below then leaves '-' as its last character.
    if (slug.size() >= kSlugChars) break;
  }
  // The joined words cut to 40 characters, as a separator may be the 40th.
  if (slug.size() > kSlugChars) slug.resize(kSlugChars);
  // A name with no ASCII letter or digit, or an empty one, falls back to "evento".
  return slug.empty() ? std::string("evento") : slug;
}

std::string report_file_stamp(const std::tm& local_time) {
  // Fifteen characters: zero-padded year, month and day, a dash, then hour, minute and second of
  // local time.
  return fmt::format("{:%Y%m%d-%H%M%S}", local_time);
}

std::string saved_report_name(std::string_view slug, std::string_view stamp, ReportFormat format) {
  return fmt::format("vondra-ops-{}-{}.{}", slug, stamp, report_extension(format));
}

std::vector<std::string> open_report_argv(const std::filesystem::path& file, ReportFormat format) {
  // HTML opens the report itself; JSON and CSV open the folder that holds it.
  if (format == ReportFormat::kHtml) return {"xdg-open", file.string()};
  return {"xdg-open", file.parent_path().string()};
}

Result<void> write_report_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path temp = path;
  // The temporary file lies beside the target, so the rename stays in one directory and replaces
  // the file whole; readers never see a half-written report.
  temp += ".tmp";
  int err = write_all(temp, text);
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    std::error_code ignored;
    // Removal errors are ignored so that the write or rename errno is what the caller sees.
    std::filesystem::remove(temp, ignored);
    return make_error(system_error_text(err));
  }
  return {};
}

boost::asio::awaitable<net::Response> handle_report(std::shared_ptr<hub::CentralState> state,
                                                    net::Request& request) {
  // Bad query strings are refused before any report work starts.
  if (auto refusal = query_refusal(request)) co_return std::move(*refusal);
  const auto fmt_it = request.query.find("fmt");
  const ReportFormat format = report_format(fmt_it == request.query.end() ? "" : fmt_it->second);
  const auto download_it = request.query.find("download");
  // Only the exact value "1" asks for an attachment.
  const bool download = download_it != request.query.end() && download_it->second == "1";
  // Taken before the slow build, so the name reflects the time of the request.
  const std::string stamp = report_file_stamp(local_time_now());

  std::string text = co_await build_report_off_loop(std::move(state), format);
  net::Response response =
      net::Response::bytes(200, std::string(report_content_type(format)), std::move(text));
  if (download) {
    // The download name carries only the stamp, unlike the saved file, which also has the event
    // slug.
    response.with_header("Content-Disposition", fmt::format("attachment; filename=\"vondra-ops-{}.{}\"",
                                                            stamp, report_extension(format)));
  }
  co_return response;
}

boost::asio::awaitable<net::Response> handle_save_report(std::shared_ptr<hub::CentralState> state,
                                                         platform::Launcher launcher, net::Request& request) {
  auto body = take_body<records::SaveReq>(request);
  if (!body.ok()) co_return body.error();
  const records::SaveReq save = std::move(body).value();
  const ReportFormat format = report_format(save.fmt);
  // A requested open is honored only when is_own_machine accepts the request; otherwise the file
  // is just saved.
  const bool open = save.open && is_own_machine(request);

  const std::string stamp = report_file_stamp(local_time_now());
  // Slug and operator come from one read, so they belong to the same configuration.
  const SaveInputs inputs = state->config.read([](const records::Config& config) {
    return SaveInputs{event_slug(config.event.name), config.settings.operator_};
  });
  // Only the slug, the stamp and the extension make the name: nothing of the
  // request reaches the path.
  const std::filesystem::path path = state->reportsDir / saved_report_name(inputs.slug, stamp, format);

  std::string text = co_await build_report_off_loop(state, format);
  auto write = [state, path, text = std::move(text), fmt = save.fmt,
                who = inputs.operatorName]() -> Result<void> {
    // The audit row is written only after the file is in place, under the settings' operator
    // rather than any name from the request.
    Result<void> written = write_report_file(path, text);
    if (written.ok()) hub::append_audit(*state, who, "relatorio", fmt::format("relatório {} salvo", fmt));
    return written;
  };
  const Result<void> written = co_await runtime::run_blocking(std::move(write));
  if (!written.ok()) co_return reply_error(500, written.error());

  // The launch result is ignored; the reply gives the saved path whether or not opening worked.
  if (open) (void)launcher.launch(open_report_argv(path, format));
  records::json::Document reply = records::json::Document::object();
  reply["path"] = path.string();
  co_return reply_ok(std::move(reply));
}

}  // namespace tvm::server
