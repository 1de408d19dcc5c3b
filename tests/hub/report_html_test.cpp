// The printable report page: its exact text for a small picture, escaping of
// every inserted text, and the summary's shares and durations.
#include "hub/report_html.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "history_test_util.h"
#include "report_test_util.h"

namespace tvm::hub {
namespace {

using testing::report_now;
using testing::small_report;

// Each test calls testing::use_test_time_zone before it starts, so the local times spelled out in
// its expected texts match that zone setting.
class ReportHtmlTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_test_time_zone(); }
};

// Counts matches that do not overlap: each search resumes just past the end of the last match, so
// "aa" occurs twice in "aaaa", not three times.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The cells of the first summary row whose room name is `name`.
std::string summary_row(const std::string& page, const std::string& name) {
  // The match starts at the row tag and the bold name, so a name inside an incident cell is never
  // taken for a summary row. The result stops just before "</tr>", or runs to the end of the page
  // if that tag is absent, because substr clamps the length. The result is empty when no row has
  // that name.
  const std::size_t start = page.find("<tr><td><b>" + name + "</b>");
  if (start == std::string::npos) return "";
  return page.substr(start, page.find("</tr>", start) - start);
}

TEST_F(ReportHtmlTest, SmallPageMatchesGolden) {
  const std::string page = write_html_report(small_report(), report_now());
  testing::expect_golden("report_small.html", page);
  // rfind from position 0 can only match at the start, so this is a prefix test; the next line
  // checks the seven-character closing tag at the end.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(page.substr(page.size() - 7), "</html>");
}

TEST_F(ReportHtmlTest, SummarySharesAndDurations) {
  // Shares are over the monitored time: 1800/3600 gives 50.0%, 3240/3600 gives 90.0%, 900/3600
  // gives 25.0% and 90.5/3600 gives 2.5%. The 90.5 s of failure prints as 00:01:30 because the
  // fraction is dropped.
  const std::string page = write_html_report(small_report(), report_now());
  // 3600 s monitored, 1800 online, 3240 recording, 900 multicorder, 90.5 failing.
  EXPECT_EQ(summary_row(page, "Audit\xC3\xB3rio A"),
            "<tr><td><b>Audit\xC3\xB3rio A</b><br><small>VMIX 10.0.0.11</small></td><td>01:00:00</td>"
            "<td>50.0%</td><td>90.0%</td><td>25.0%</td><td>00:01:30</td><td>2.5%</td><td class=c>1</td>"
            "<td class=w>1</td><td class='s danger'>FALHA</td>");
  // OBS never requires the multicorder; no counters: N/D shares, zero times,
  // "0%" failure; no live status: N/A with the class off.
  EXPECT_EQ(summary_row(page, "Sala B"),
            "<tr><td><b>Sala B</b><br><small>OBS </small></td><td>00:00:00</td><td>N/D</td>"
            "<td>n\xC3\xA3o exigido</td><td>n\xC3\xA3o exigido</td><td>00:00:00</td><td>0%</td>"
            "<td class=c>0</td><td class=w>1</td><td class='s off'>N/A</td>");

  // Kinds are plain words: any text is shown in upper case, letter by letter.
  ReportData data = small_report();
  // The literal is split because a hex escape keeps taking hex digits, so "\xA7a" would read as
  // one escape; the same applies to "\x87" followed by "A" below.
  data.config.rooms[1].kind = decltype(data.config.rooms[1].kind)::from_text(
      "a\xC3\xA7"
      "a\xC3\xAD-2");
  // Upper-casing turns the two-byte letters ç (C3 A7) into Ç (C3 87) and í (C3 AD) into Í (C3 8D).
  // The blank after the kind stays because the host is empty.
  EXPECT_NE(summary_row(write_html_report(data, report_now()), "Sala B")
                .find("<small>A\xC3\x87"
                      "A\xC3\x8D-2 </small>"),
            std::string::npos);
}

TEST_F(ReportHtmlTest, NonFinitePercentagesShowNotAvailable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    double monitored, online, failed;
    // Only the monitored-time cell and the online-share cell are matched; the failure cases pin
    // the share, which comes after the failure time.
    const char* cells;  // monitored time ... % failure
  } cases[] = {
      {"online NaN", 100, nan, 0, "<td>00:01:40</td><td>N/D</td>"},
      {"online infinite", 100, inf, 0, "<td>00:01:40</td><td>N/D</td>"},
      {"monitored NaN", nan, 50, 10, "<td>00:00:00</td><td>N/D</td>"},
      {"monitored infinite", inf, inf, 0, "<td>5124095576030431:00:15</td><td>N/D</td>"},
      {"failure infinite", 100, 50, inf, "<td>00:01:40</td><td>50.0%</td>"},
      {"negative monitored", -5, 1, 0, "<td>00:00:00</td><td>N/D</td>"},
  };
  for (const Case& c : cases) {
    // Each case starts again from small_report, so one case's counters never carry over into the
    // next.
    ReportData data = small_report();
    RoomStats& s = data.stats[0].second;
    s.monitoredS = c.monitored;
    s.onlineS = c.online;
    s.failS = c.failed;
    const std::string row = summary_row(write_html_report(data, report_now()), "Audit\xC3\xB3rio A");
    EXPECT_NE(row.find(c.cells), std::string::npos) << c.what << "\n" << row;
    // Neither "nan" nor "inf" may reach the row, which is what a plain stream of a non-finite
    // double would print.
    EXPECT_EQ(row.find("nan"), std::string::npos) << c.what;
    EXPECT_EQ(row.find("inf"), std::string::npos) << c.what;
  }
  // Infinite failure time over a finite monitored time is no share either.
  ReportData data = small_report();
  // The monitored time stays finite (3600 s), so only the failure share turns into N/D, the cell
  // just before the count cell with class c.
  data.stats[0].second.failS = inf;
  EXPECT_NE(summary_row(write_html_report(data, report_now()), "Audit\xC3\xB3rio A")
                .find("<td>N/D</td><td class=c>"),
            std::string::npos);
  EXPECT_EQ(format_percentage(50), "50.0%");
  EXPECT_EQ(format_percentage(0), "0.0%");
  // One decimal, rounded: 99.94 gives 99.9%.
  EXPECT_EQ(format_percentage(99.94), "99.9%");
  EXPECT_EQ(format_percentage(nan), "N/D");
  EXPECT_EQ(format_percentage(-inf), "N/D");
}

TEST_F(ReportHtmlTest, EscapesEveryInsertedText) {
  // &, <, > and the double quote are escaped, and an existing entity is escaped again. The
  // apostrophe is left as it is in text content.
  EXPECT_EQ(html_escape("<a href=\"x\">&amp;'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;amp;'&lt;/a&gt;");

  const std::string hostile = "<script>alert(\"x&y\")</script>'";
  const std::string escaped = "&lt;script&gt;alert(&quot;x&amp;y&quot;)&lt;/script&gt;'";
  // Inside an attribute, the apostrophe becomes &#39; as well.
  const std::string in_attribute = "&lt;script&gt;alert(&quot;x&amp;y&quot;)&lt;/script&gt;&#39;";

  // Puts the same hostile text into every field the page inserts, including the incident level and
  // the kind, so any field missed by escaping would show raw markup below.
  ReportData data = small_report();
  data.config.event.name = hostile;
  data.config.rooms[0].name = hostile;
  data.config.rooms[0].kind = decltype(data.config.rooms[0].kind)::from_text(hostile);
  data.config.rooms[0].host = hostile;
  data.startedAt = hostile;
  for (Incident& inc : data.incidents) {
    inc.roomName = hostile;
    inc.text = hostile;
    inc.level = hostile;
    inc.detectedAt = hostile;
    inc.closeReason = hostile;
    inc.ackAt = hostile;
    inc.ackBy = hostile;
  }
  data.incidents[1].recoveredAt = hostile;
  for (AuditEntry& a : data.audit) a = AuditEntry{hostile, hostile, hostile, hostile};

  const std::string page = write_html_report(data, report_now());
  EXPECT_EQ(count(page, "<script"), 0u);
  EXPECT_EQ(count(page, "x&y"), 0u);
  // Title, heading, room name, host, started at; per incident: room, text,
  // detected, reason, acknowledgement time and actor; one recovery; four per
  // audit row.
  EXPECT_EQ(count(page, escaped + "<") + count(page, escaped + " "), 5u + 3 * 6 + 1 + 2 * 4) << page;
  // The kind in upper case.
  EXPECT_EQ(count(page, "&lt;SCRIPT&gt;ALERT(&quot;X&amp;Y&quot;)&lt;/SCRIPT&gt;'"), 1u);
  // The class words sit in single quotes: the apostrophe is escaped there.
  EXPECT_EQ(count(page, "<tr class='" + in_attribute + "'>"), 3u);
}

TEST_F(ReportHtmlTest, TablesAndTheirOrders) {
  ReportData data = small_report();
  data.config.mode = tvm::records::Mode::Demo;
  std::string page = write_html_report(data, report_now());
  EXPECT_NE(page.find("<span class=\"badge\">DEMONSTRA\xC3\x87\xC3\x83O \xE2\x80\x94 dados simulados</span>"),
            std::string::npos);
  EXPECT_NE(
      page.find("Gerado em 10/05/2025 14:03:07 \xC2\xB7 Monitor iniciado em 10/05/2025 08:00:00 \xC2\xB7 2 "
                "sala(s) \xC2\xB7 Gerador: TARVO Vondra Monitor 1.1.0"),
      std::string::npos);
  // Incidents oldest first, audit newest first.
  EXPECT_LT(page.find("Sem contato"), page.find("=SUM(A1)"));
  EXPECT_LT(page.find("<td>reconhecer</td>"), page.find("<td>inicio</td>"));
  // Acknowledged: time and actor; unacknowledged: an em dash; open: ATIVA.
  EXPECT_NE(page.find("<td>10/05/2025 13:01:00 \xC2\xB7 -Ana</td></tr>"), std::string::npos);
  // Two incident rows end in an em dash because they were never acknowledged.
  EXPECT_EQ(count(page, "<td>\xE2\x80\x94</td></tr>"), 2u);
  // The open incident shows ATIVA where the recovery time goes, its duration up to the injected
  // now, and an empty reason cell.
  EXPECT_NE(page.find("<td><b>ATIVA</b></td><td>00:01:30</td><td></td>"), std::string::npos);
  // An unreadable detection is shown as stored, with no duration.
  EXPECT_NE(page.find("<tr class='warn'><td>ontem</td><td>Sala B</td><td>ATEN\xC3\x87\xC3\x83O</td>"),
            std::string::npos);
  // This incident has a recovery time but an unreadable detection, so its duration cell is empty.
  EXPECT_NE(page.find("<td>09/05/2025 08:00:00</td><td></td><td>monitor reiniciado</td>"), std::string::npos);

  data.incidents.clear();
  data.audit.clear();
  // With both lists empty, the incident table gets one placeholder row across its 8 columns, and
  // the audit body holds only a line feed.
  page = write_html_report(data, report_now());
  EXPECT_EQ(count(page,
                  "<tr><td colspan=8 style='text-align:center;color:#666'>Nenhuma ocorr\xC3\xAAncia "
                  "registrada</td></tr>"),
            1u);
  EXPECT_NE(page.find("<th>Detalhe</th></tr></thead><tbody>\n</tbody></table>"), std::string::npos);
}

TEST_F(ReportHtmlTest, BuildsFromTheSharedState) {
  testing::TempDir dir;
  CentralState state;
  auto db = testing::open_with_schema(dir.path() / "vondra-ops.db");
  ASSERT_TRUE(db);
  (void)testing::store_incident(*db, "real", 3, "rec");
  state.history.attach(std::move(db));
  // The ampersand in the event name must come out as &amp; in the title.
  state.config.update([](records::Config& c) { c.event.name = "Evento & Cia"; });
  // Room 3 gets a live runtime with Good severity, which the summary shows as class 's good' with
  // OK.
  state.rooms.with_runtimes([](records::RoomRuntimeMap& m) {
    m[3] = records::new_room_runtime(3);
    m[3].severity = records::Severity::Good;
  });
  const std::string page = build_html_report(state, report_now());
  EXPECT_NE(page.find("<title>Relat\xC3\xB3rio \xC2\xB7 Evento &amp; Cia</title>"), std::string::npos);
  EXPECT_NE(page.find("\xC2\xB7 9 sala(s) \xC2\xB7"), std::string::npos);
  // The summary uses the configured room name "Sala 03", and its critical count of 1 comes from
  // the stored danger incident.
  EXPECT_NE(
      summary_row(page, "Sala 03").find("<td class=c>1</td><td class=w>0</td><td class='s good'>OK</td>"),
      std::string::npos)
      << summary_row(page, "Sala 03");
  // The incident row keeps the name stored with the incident ("Sala 3" from new_incident), and the
  // danger level is shown as CRÍTICO.
  EXPECT_NE(
      page.find("<tr class='danger'><td>10/05/2025 14:03:07</td><td>Sala 3</td><td>CR\xC3\x8DTICO</td>"),
      std::string::npos);
}

}  // namespace
}  // namespace tvm::hub
