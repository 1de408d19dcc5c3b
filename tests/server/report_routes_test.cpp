// The report routes: the format chosen by `fmt`, the download's file name,
// the saved file's name made only of the event's slug and the time, its
// audit row, and the saved report shown only for the central's own machine,
// through a launcher the tests replace so nothing is really opened.

#include "server/report_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/incidents.h"
#include "server/api_test_util.h"
#include "server/launch_log.h"

namespace tvm::server {
namespace {

namespace fs = std::filesystem;
using testing::ApiTest;

// report_format matches the word exactly and case-sensitively; any other word, whether empty,
// upper-case or with a trailing blank, falls back to HTML.
TEST(ReportFormat, ChosenByTheExactWord) {
  const std::pair<std::string_view, ReportFormat> cases[] = {
      {"json", ReportFormat::kJson}, {"csv", ReportFormat::kCsv},  {"html", ReportFormat::kHtml},
      {"JSON", ReportFormat::kHtml}, {"pdf", ReportFormat::kHtml}, {"", ReportFormat::kHtml},
      {"csv ", ReportFormat::kHtml}, {"xyz", ReportFormat::kHtml},
  };
  for (const auto& [word, format] : cases) EXPECT_EQ(report_format(word), format) << word;
  // Every report type names the UTF-8 charset.
  EXPECT_EQ(report_content_type(ReportFormat::kJson), "application/json; charset=utf-8");
  EXPECT_EQ(report_content_type(ReportFormat::kCsv), "text/csv; charset=utf-8");
  EXPECT_EQ(report_content_type(ReportFormat::kHtml), "text/html; charset=utf-8");
}

// event_slug lowers ASCII letters and keeps them and digits, turns each run of anything else into
// one "-" (so "çã" together make one), drops separators at both ends and cuts the result to 40
// characters. A name with nothing left becomes "evento". The ends are trimmed before the cut, so a
// separator landing at position 40 survives, as the last case shows.
TEST(EventSlug, KeepsLowerCaseLettersAndDigitsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Congresso • Operação Multissalas", "congresso-opera-o-multissalas"},
      {"Congresso Médico — Sala A & B (2025)", "congresso-m-dico-sala-a-b-2025"},
      {"!!! ... ---", "evento"},
      {"", "evento"},
      {"../../etc/passwd", "etc-passwd"},
      {"C:\\relatorios\\x", "c-relatorios-x"},
      {std::string_view("abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefgh"),
       "abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
      // Cut after joining: the 40th character may be a separator.
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklm nop", "abcdefghijklmnopqrstuvwxyzabcdefghijklm-"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(event_slug(name), slug) << name;
}

// report_file_stamp writes year, month and day, a dash, then hour, minute and second, each
// zero-padded.
TEST(SavedReportName, SlugStampAndExtension) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 4 is the fifth month and prints as "05".
  t.tm_year = 2025 - 1900;
  t.tm_mon = 4;
  t.tm_mday = 9;
  t.tm_hour = 7;
  t.tm_min = 5;
  t.tm_sec = 3;
  EXPECT_EQ(report_file_stamp(t), "20250509-070503");
  // Saved names join the fixed prefix, the slug, the stamp and the format's extension.
  EXPECT_EQ(saved_report_name("evento", "20250509-070503", ReportFormat::kCsv),
            "vondra-ops-evento-20250509-070503.csv");
  // An HTML report is opened as the file itself, while a JSON report opens its folder.
  EXPECT_EQ(open_report_argv("/d/relatorios/a.html", ReportFormat::kHtml),
            (std::vector<std::string>{"xdg-open", "/d/relatorios/a.html"}));
  EXPECT_EQ(open_report_argv("/d/relatorios/a.json", ReportFormat::kJson),
            (std::vector<std::string>{"xdg-open", "/d/relatorios"}));
}

using testing::LaunchLog;

class ReportRoutesTest : public ApiTest {
 protected:
  ReportRoutesTest() {
    // The reports folder lives in the temporary folder, so each test's saved files can be listed
    // and checked on their own.
    state_->reportsDir = dir_.path() / "relatorios";
    fs::create_directories(state_->reportsDir);
    // One incident for room 3 is stored and closed, so every report has a "Sala 3" line the tests
    // can search for.
    state_->history.with_db([](hub::HistoryDb& db) {
      const std::int64_t id = hub::testing::store_incident(db, "real", 3);
      (void)hub::close_incident(db, id, "2025-05-10T14:09:00.000-03:00", "recuperado");
    });
  }

  // A guard that makes every request come from another machine.
  static net::Guard from_other_machine() {
    // Replaces the peer address with one outside loopback before the route runs, so the route sees
    // a remote client whatever the test connection was.
    return [](net::Request& request, const net::Handler& next) -> boost::asio::awaitable<net::Response> {
      request.peer_ip = "192.0.2.7";
      co_return co_await next(request);
    };
  }

  // Read in binary so the content compared is exactly the bytes written.
  static std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // The central's table, its programs started into launches_.
  std::uint16_t serve_table(RouterOptions options = {}) {
    // Every table is served with the launch log's launcher, so opening a report only records the
    // command line.
    options.launcher = launches_.launcher();
    return ApiTest::serve_table(std::move(options));
  }

  LaunchLog launches_;
};

// A query string that does not read as texts is refused, whatever it asks.
TEST_F(ReportRoutesTest, UnreadableQueryIsRefused) {
  // Percent escapes that do not decode to text are refused with a plain 400, whether in a value or
  // in a key, and no download header is set.
  serve_table();
  for (const std::string_view target : {"/api/report?fmt=%ff%fe", "/api/report?download=1&%ff=csv"}) {
    SCOPED_TRACE(std::string(target));
    const auto answer = exchange("GET", target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(answer->body.starts_with("Failed to deserialize query string: ")) << answer->body;
    EXPECT_FALSE(answer->header("Content-Disposition"));
  }
}

// The format follows fmt as in report_format, and a download name is given only for download=1
// exactly, not for "true". The download name carries the stamp alone, without the event slug that
// a saved file has.
TEST_F(ReportRoutesTest, EachFormatWithItsTypeAndTheDownloadName) {
  serve_table();
  struct Case {
    std::string_view target;
    std::string_view type;
    std::optional<std::string_view> attachment;  // the file name's pattern
    std::string_view begins;
  };
  // CSV has no fixed opening text, so its `begins` is empty and always matches.
  const Case cases[] = {
      {"/api/report", "text/html; charset=utf-8", {}, "<!DOCTYPE html>"},
      {"/api/report?fmt=pdf", "text/html; charset=utf-8", {}, "<!DOCTYPE html>"},
      {"/api/report?fmt=json", "application/json; charset=utf-8", {}, "{"},
      {"/api/report?fmt=csv&download=true", "text/csv; charset=utf-8", {}, ""},
      {"/api/report?fmt=csv&download=1", "text/csv; charset=utf-8", R"(vondra-ops-\d{8}-\d{6}\.csv)", ""},
      {"/api/report?fmt=json&download=1", "application/json; charset=utf-8",
       R"(vondra-ops-\d{8}-\d{6}\.json)", "{"},
      {"/api/report?download=1", "text/html; charset=utf-8", R"(vondra-ops-\d{8}-\d{6}\.html)", "<!DOCTYPE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    const auto answer = exchange("GET", c.target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("Content-Type"), std::string(c.type));
    EXPECT_TRUE(answer->body.starts_with(c.begins)) << answer->body.substr(0, 80);
    // The stored incident is in every format.
    EXPECT_NE(answer->body.find("Sala 3"), std::string::npos);
    const auto disposition = answer->header("Content-Disposition");
    if (!c.attachment) {
      // The header is streamed only when it is present.
      EXPECT_FALSE(disposition) << *disposition;
      continue;
    }
    ASSERT_TRUE(disposition);
    EXPECT_TRUE(std::regex_match(*disposition,
                                 std::regex("attachment; filename=\"" + std::string(*c.attachment) + "\"")))
        << *disposition;
  }
  // A further JSON read, after which the audit must still be empty, since reading reports writes
  // no row.
  const auto json = exchange("GET", "/api/report?fmt=json");
  ASSERT_TRUE(json);
  (void)body_of(*json);
  // Reading a report is no operator action.
  EXPECT_TRUE(audit().empty());
}

// Saving writes into reportsDir under the slug of the state's event name and the stamp, leaves no
// temporary, audits one row per save with the format word as sent, and launches the opener only
// when "open" is true. An unknown word is saved as HTML yet audited as given, and the array form
// is read positionally.
TEST_F(ReportRoutesTest, SaveWritesTheNamedFileAuditsAndOpensOnTheOwnMachine) {
  serve_table();
  struct Case {
    std::string_view body;
    std::string_view extension;
    std::string_view detail;
    // Null where no launch is expected; otherwise builds the expected command line from the saved
    // path.
    std::vector<std::string> (*opened)(const fs::path&);
  };
  const Case cases[] = {
      {R"({"fmt":"html","open":true})", "html", "relatório html salvo",
       [](const fs::path& p) {
         return std::vector<std::string>{"xdg-open", p.string()};
       }},
      {R"({"fmt":"csv","open":true})", "csv", "relatório csv salvo",
       [](const fs::path& p) {
         return std::vector<std::string>{"xdg-open", p.parent_path().string()};
       }},
      {R"({"fmt":"xyz"})", "html", "relatório xyz salvo", nullptr},
      {R"(["json"])", "json", "relatório json salvo", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    // The launch log keeps every earlier case's launches, so each case counts only what it adds.
    const std::size_t launched_before = launches_.launched().size();
    const auto answer = post_json("/api/report/save", c.body);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const auto reply = body_of(*answer);
    EXPECT_EQ(reply["ok"], true);
    const fs::path path = reply["path"].get<std::string>();
    EXPECT_EQ(path.parent_path(), state_->reportsDir);
    EXPECT_TRUE(std::regex_match(
        path.filename().string(),
        std::regex(R"(vondra-ops-congresso-opera-o-multissalas-\d{8}-\d{6}\.)" + std::string(c.extension))))
        << path;
    EXPECT_NE(file_text(path).find("Sala 3"), std::string::npos);
    // The write leaves no ".tmp" sibling behind.
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    // Its owner's alone: the JSON report carries the pairing key.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const auto rows = audit(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].actor, "Operador");
    EXPECT_EQ(rows[0].action, "relatorio");
    EXPECT_EQ(rows[0].detail, c.detail);

    // HTML opens the file and CSV its folder, matching open_report_argv.
    const auto launched = launches_.launched();
    if (c.opened) {
      ASSERT_EQ(launched.size(), launched_before + 1);
      EXPECT_EQ(launched.back(), c.opened(path));
    } else {
      EXPECT_EQ(launched.size(), launched_before);
    }
  }
}

// A request from another machine still saves and audits, but open:true launches nothing.
TEST_F(ReportRoutesTest, NothingOpensForAnotherMachine) {
  RouterOptions options;
  options.guard = from_other_machine();
  serve_table(std::move(options));
  const auto answer = post_json("/api/report/save", R"({"fmt":"html","open":true})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(fs::exists(body_of(*answer)["path"].get<std::string>()));
  EXPECT_TRUE(launches_.launched().empty());
  EXPECT_EQ(audit(1).size(), 1u);
}

// An event name and an fmt made of path pieces cannot move the file: the name slugs to "tmp-x",
// the unknown fmt falls back to HTML, and the file stays in reportsDir.
TEST_F(ReportRoutesTest, NeitherAWayAroundTheNameNorAPathFromTheEventName) {
  state_->config.update([](records::Config& config) { config.event.name = "../../../tmp/x"; });
  serve_table();
  const auto answer = post_json("/api/report/save", R"({"fmt":"../../x/csv"})");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  const fs::path path = body_of(*answer)["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), state_->reportsDir);
  EXPECT_TRUE(path.filename().string().starts_with("vondra-ops-tmp-x-")) << path;
  EXPECT_EQ(path.extension(), ".html");
}

// Body refusals follow the same statuses and texts as take_body, the wrong-type and parse cases
// compared by their opening text only. Neither a refused body nor a non-JSON Content-Type writes a
// file or an audit row.
TEST_F(ReportRoutesTest, RefusalsWriteNothing) {
  serve_table();
  struct Case {
    std::string_view body;
    int status;
    std::string_view text;
  };
  const Case cases[] = {
      {R"({"open":true})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `fmt` at line 1 column 13"},
      {R"({"fmt":1})", 422, "Failed to deserialize the JSON body into the target type: fmt: invalid type"},
      {"{", 400, "Failed to parse the request body as JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    const auto answer = post_json("/api/report/save", c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_TRUE(answer->body.starts_with(c.text)) << answer->body;
  }
  const auto plain = exchange("POST", "/api/report/save", "Content-Type: text/plain\r\n", R"({"fmt":"csv"})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 415);
  EXPECT_TRUE(fs::is_empty(state_->reportsDir));
  EXPECT_TRUE(audit().empty());
}

// With reportsDir removed the write fails and the route answers 500 with the system's error text
// in the JSON error shape; the audit row and the launch both come only after a successful write,
// so neither happens.
TEST_F(ReportRoutesTest, AMissingFolderAnswers500WithTheSystemsText) {
  fs::remove_all(state_->reportsDir);
  serve_table();
  const auto answer = post_json("/api/report/save", R"({"fmt":"html","open":true})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, R"({"error":"No such file or directory","ok":false})");
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(launches_.launched().empty());
}

// A shorter second write leaves no tail of the longer first one, and the folder holds only the
// report afterwards.
TEST(WriteReportFile, ReplacesAnOlderFileWholeAndLeavesNoTemporary) {
  hub::testing::TempDir dir;
  const fs::path path = dir.path() / "r.csv";
  ASSERT_TRUE(write_report_file(path, "primeiro, mais longo").ok());
  ASSERT_TRUE(write_report_file(path, "segundo").ok());
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "segundo");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tvm::server
