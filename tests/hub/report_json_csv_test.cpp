// The JSON report and the incidents CSV: the shared timestamp and duration
// operations, the CSV's exact bytes, the JSON report's member order at every
// depth, and the builders reading a real history database.
#include "hub/report_json_csv.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "history_test_util.h"
#include "hub/config_file.h"
#include "hub/incidents.h"
#include "hub/report_html.h"
#include "records/json/json.h"
#include "records/room_status.h"
#include "report_test_util.h"

namespace tvm::hub {
namespace {

namespace json = records::json;
using testing::at;
using testing::report_now;
using testing::small_report;

// Each test calls testing::use_test_time_zone first, so no expected text depends on the zone of
// the machine.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_test_time_zone(); }
};

// Each timestamp is shown in its own offset, with the fraction dropped. A lower-case t or z, or a
// blank in place of the T, is still read. A text that does not parse is returned exactly as given:
// an impossible date, a missing offset, an offset without a colon, a trailing blank, or hour 24.
TEST_F(ReportTest, FormatsStoredAndRfc3339TimestampsInTheirOwnOffset) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2025-05-10T14:03:07.042-03:00", "10/05/2025 14:03:07"},
      {"2025-05-10T14:03:07-03:00", "10/05/2025 14:03:07"},
      {"2025-12-31T23:59:59.999+05:30", "31/12/2025 23:59:59"},  // no conversion to the machine's zone
      {"2025-05-10T16:00:05Z", "10/05/2025 16:00:05"},
      {"2025-05-10t16:00:05.5z", "10/05/2025 16:00:05"},
      {"2025-05-10 16:00:05+00:00", "10/05/2025 16:00:05"},
      {"0999-01-02T03:04:05Z", "02/01/0999 03:04:05"},
      // Unreadable texts are shown as stored.
      {"ontem", "ontem"},
      {"", ""},
      {"2025-02-30T10:00:00Z", "2025-02-30T10:00:00Z"},
      {"2025-05-10T14:03:07", "2025-05-10T14:03:07"},
      {"2025-05-10T14:03:07+0300", "2025-05-10T14:03:07+0300"},
      {"2025-05-10T14:03:07Z ", "2025-05-10T14:03:07Z "},
      {"2025-05-10T24:00:00Z", "2025-05-10T24:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_local_timestamp(c.in), c.out) << c.in;
}

// report_now is 14:03:07.042-03:00. So 14:01:37.042 gives 90 s, and one millisecond later gives
// 89.958 s, floored to 89. The closed case, 600.999 s, becomes 600. 13:00-03:00 is 16:00Z, so a
// recovery at 16:00:30Z gives 30 s. A negative span is clamped to 0, and any unreadable end gives
// no value.
TEST_F(ReportTest, DurationRunsToRecoveryOrToTheInjectedNow) {
  struct Case {
    const char* what;
    const char* detected;
    std::optional<const char*> recovered;
    std::optional<std::int64_t> secs;
  } cases[] = {
      {"open, detected 90 s ago", "2025-05-10T14:01:37.042-03:00", std::nullopt, 90},
      {"open, fraction dropped", "2025-05-10T14:01:37.043-03:00", std::nullopt, 89},
      {"closed", "2025-05-10T13:00:00.000-03:00", "2025-05-10T13:10:00.999-03:00", 600},
      {"offsets taken into account", "2025-05-10T13:00:00.000-03:00", "2025-05-10T16:00:30Z", 30},
      {"recovered before detected", "2025-05-10T13:00:00.000-03:00", "2025-05-10T12:00:00.000-03:00", 0},
      {"detected in the future, open", "2025-05-10T15:00:00.000-03:00", std::nullopt, 0},
      {"unreadable detection", "ontem", "2025-05-10T12:00:00.000-03:00", std::nullopt},
      {"unreadable recovery", "2025-05-10T13:00:00.000-03:00", "hoje", std::nullopt},
      {"100 hours", "2025-05-06T10:03:07.042-03:00", std::nullopt, 360000},
  };
  for (const Case& c : cases) {
    Incident inc;
    inc.detectedAt = c.detected;
    if (c.recovered) inc.recoveredAt = *c.recovered;
    EXPECT_EQ(incident_duration_secs(inc, report_now()), c.secs) << c.what;
  }
  EXPECT_EQ(format_duration_hms(0), "00:00:00");
  EXPECT_EQ(format_duration_hms(90), "00:01:30");
  // Hours are not wrapped at 24 and may grow past two digits.
  EXPECT_EQ(format_duration_hms(360000), "100:00:00");
  EXPECT_EQ(format_duration_hms(359999), "99:59:59");
}

TEST_F(ReportTest, CsvMatchesGoldenBytes) {
  const std::string csv = write_incidents_csv(small_report().incidents, report_now());
  testing::expect_golden("incidents.csv", csv);
  // What the golden file must show, spelled out.
  EXPECT_EQ(csv.rfind("\xEF\xBB\xBFid;modo;", 0), 0u);
  // A field that starts like a formula gets a leading apostrophe inside its quotes.
  EXPECT_NE(csv.find("\"'=SUM(A1)\""), std::string::npos);
  // Inner quotes are doubled, and the semicolon stays inside the quoted field.
  EXPECT_NE(csv.find("\"\xC3\x81udio \"\"mudo\"\"; verificar\""), std::string::npos);
  EXPECT_NE(csv.find("\"'-Ana\"\r\n"), std::string::npos);
  // The open incident's row ends with its duration and then three empty fields: close reason,
  // acknowledgement time and acknowledging actor.
  EXPECT_NE(csv.find("\"ATIVA\";\"00:01:30\";\"\";\"\";\"\"\r\n"), std::string::npos);
  EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n");
  // Oldest first.
  EXPECT_LT(csv.find("\r\n\"1\";"), csv.find("\r\n\"2\";"));
  EXPECT_LT(csv.find("\r\n\"2\";"), csv.find("\r\n\"3\";"));
}

// The description sits between two other columns, so each expected field is searched with a
// semicolon on both sides. Only a leading =, +, - or @ is guarded: "a=b" is not. The quotes are
// doubled after the apostrophe is added, and a CRLF is kept inside the quotes.
TEST_F(ReportTest, CsvQuotesEveryFieldAndGuardsFormulas) {
  struct Case {
    const char* text;
    const char* field;
  } cases[] = {
      {"=SUM(A1)", "\"'=SUM(A1)\""},
      {"+55 11", "\"'+55 11\""},
      {"-1", "\"'-1\""},
      {"@cmd", "\"'@cmd\""},
      {"a=b", "\"a=b\""},
      {"", "\"\""},
      {"x;y", "\"x;y\""},
      {"\"q\"", "\"\"\"q\"\"\""},
      {"=\"x\"", "\"'=\"\"x\"\"\""},
      {"linha\r\nnova", "\"linha\r\nnova\""},
  };
  for (const Case& c : cases) {
    Incident inc;
    inc.id = 7;
    inc.text = c.text;
    const std::string csv = write_incidents_csv({inc}, report_now());
    EXPECT_NE(csv.find(std::string(";") + c.field + ";"), std::string::npos) << c.text << "\n" << csv;
  }
}

TEST_F(ReportTest, EmptyCsvIsTheMarkAndTheHeader) {
  // With no incidents, the CSV holds the mark and the 13-column header line, ended by CRLF.
  EXPECT_EQ(write_incidents_csv({}, report_now()),
            "\xEF\xBB\xBFid;modo;sala;chave;nivel;descricao;detectado_em;confirmado_em;recuperado_em;duracao;"
            "motivo_encerramento;reconhecido_em;reconhecido_por\r\n");
}

// Records the keys of every object, in text order, and fails on the first
// object whose keys are not in ascending byte order.
class KeyOrderChecker : public nlohmann::json_sax<nlohmann::json> {
 public:
  // One message for each key found out of order, or the parser's error text.
  std::vector<std::string> errors;
  // Only the keys of the outermost object, where the stack has a single level.
  std::vector<std::string> top_level_keys;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Every object and every array pushes a level, so the back of the stack is always the innermost
  // open container.
  bool start_object(std::size_t) override {
    stack_.push_back({true, ""});
    return true;
  }
  bool key(string_t& k) override {
    Level& level = stack_.back();
    // std::string's < compares bytes, so the check is byte order. The first key of a level has no
    // previous key to compare with.
    if (!level.last.empty() && !(level.last < k))
      errors.push_back("\"" + k + "\" after \"" + level.last + "\"");
    level.last = k;
    if (stack_.size() == 1) top_level_keys.push_back(k);
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  // Arrays get a level of their own, so keys of objects in an array never meet the keys of the
  // object around the array.
  bool start_array(std::size_t) override {
    stack_.push_back({false, ""});
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    errors.push_back(e.what());
    // Returning false stops the parse, and sax_parse then returns false, which fails the test
    // below.
    return false;
  }

 private:
  struct Level {
    bool object;
    std::string last;
  };
  std::vector<Level> stack_;
};

TEST_F(ReportTest, JsonReportIsSortedAtEveryDepth) {
  const std::string text = write_json_report(small_report(), report_now());
  KeyOrderChecker checker;
  // sax_parse returns true only when the whole text parses.
  EXPECT_TRUE(nlohmann::json::sax_parse(text, &checker));
  EXPECT_TRUE(checker.errors.empty()) << ::testing::PrintToString(checker.errors);
  EXPECT_EQ(checker.top_level_keys,
            (std::vector<std::string>{"audit", "event", "generatedAt", "generator", "incidents", "mode",
                                      "monitorStartedAt", "notes", "rooms"}));
  // Indented by two, a blank after each colon, no line feed at the end.
  EXPECT_EQ(text.rfind("{\n  \"audit\": [\n    {\n      \"action\": \"reconhecer\",", 0), 0u)
      << text.substr(0, 80);
  EXPECT_EQ(text.back(), '}');
  // A counter that is a whole number is still written with ".0", as a double.
  EXPECT_NE(text.find("\"monitoredS\": 3600.0,"), std::string::npos);
  EXPECT_NE(text.find("\"failS\": 90.5,"), std::string::npos);
  // Non-ASCII written as UTF-8.
  EXPECT_NE(text.find("\"Audit\xC3\xB3rio A\""), std::string::npos);
}

TEST_F(ReportTest, JsonReportContent) {
  ReportData data = small_report();
  const auto parsed = json::parse_document(write_json_report(data, report_now()));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const json::Document& doc = *parsed;

  EXPECT_EQ(doc["generatedAt"], "2025-05-10T14:03:07.042-03:00");
  EXPECT_EQ(doc["generator"], "TARVO Vondra Monitor 1.1.0");
  EXPECT_EQ(doc["mode"], "LEITURA REAL (somente leitura)");
  EXPECT_EQ(doc["monitorStartedAt"], data.startedAt);
  // The event member must equal what public_config_json writes for the same configuration.
  EXPECT_EQ(doc["event"], public_config_json(data.config)["event"]);
  ASSERT_EQ(doc["notes"].size(), 3u);
  EXPECT_EQ(doc["notes"][1], "O monitor \xC3\xA9 somente leitura: n\xC3\xA3o envia comandos ao vMix/OBS.");

  // Each incident is its stored JSON form plus its duration, newest first.
  ASSERT_EQ(doc["incidents"].size(), 3u);
  // In data.incidents order: the open incident is 90 s old at report_now, the closed one lasted
  // 600 s, and the one detected "ontem" has a null duration.
  const json::Document durations[] = {90, 600, nullptr};
  for (std::size_t i = 0; i < 3; ++i) {
    json::Document inc = doc["incidents"][i];
    EXPECT_EQ(inc["durationS"], durations[i]) << i;
    // With durationS removed, what remains must equal write_incident_json for the same incident.
    inc.erase("durationS");
    EXPECT_EQ(inc, write_incident_json(data.incidents[i])) << i;
  }

  ASSERT_EQ(doc["audit"].size(), 2u);
  // Index 1 is the start entry, because the audit comes newest first.
  EXPECT_EQ(doc["audit"][1], (json::Document{{"at", "2025-05-10T08:00:00.000-03:00"},
                                             {"actor", "sistema"},
                                             {"action", "inicio"},
                                             {"detail", "TARVO Vondra Monitor 1.1.0 iniciado"}}));

  // A room with live status and counters, then one with neither.
  ASSERT_EQ(doc["rooms"].size(), 2u);
  const json::Document& a = doc["rooms"][0];
  EXPECT_EQ(a["id"], 1);
  EXPECT_EQ(a["source"], "vmix");
  EXPECT_EQ(a["port"], 8088);
  EXPECT_EQ(a["expect"], records::write_monitor(data.config.rooms[0].expect));
  EXPECT_EQ(a["status"], "danger");
  EXPECT_EQ(a["connection"], "online");
  EXPECT_EQ(a["recording"], "on");
  EXPECT_EQ(a["multiCorder"], "off");
  EXPECT_EQ(a["streaming"], "unknown");
  EXPECT_EQ(a["lastOk"], "2025-05-10T14:03:06.500-03:00");
  EXPECT_EQ(a["conditions"], records::write_conditions(data.runtimes[1].conditions));
  EXPECT_EQ(a["stats"], (json::Document{{"roomId", 1},
                                        {"roomName", "Audit\xC3\xB3rio A"},
                                        {"monitoredS", 3600.0},
                                        {"onlineS", 1800.0},
                                        {"recS", 3240.0},
                                        {"multiS", 900.0},
                                        {"failS", 90.5}}));
  // The second room has no runtime and no counters, so each live member and its stats are null,
  // yet all 14 members are still present.
  const json::Document& b = doc["rooms"][1];
  for (const char* member :
       {"status", "connection", "recording", "multiCorder", "streaming", "conditions", "lastOk", "stats"}) {
    EXPECT_TRUE(b[member].is_null()) << member;
  }
  EXPECT_EQ(b["host"], "");
  EXPECT_EQ(b["source"], "obs");
  EXPECT_EQ(b.size(), 14u);
}

TEST_F(ReportTest, JsonReportModeTextAndNonFiniteCounters) {
  ReportData data = small_report();
  data.config.mode = tvm::records::Mode::Demo;
  data.stats[0].second.onlineS = std::numeric_limits<double>::quiet_NaN();
  data.stats[0].second.failS = std::numeric_limits<double>::infinity();
  data.incidents.clear();
  data.audit.clear();
  const std::string text = write_json_report(data, report_now());
  // An empty array is written as "[]" on the same line as its key.
  EXPECT_NE(text.find("\"audit\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"incidents\": [],"), std::string::npos);
  const auto doc = json::parse_document(text);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["mode"], "DEMONSTRACAO (dados simulados)");
  // NaN and infinite counters are written as JSON null.
  EXPECT_TRUE((*doc)["rooms"][0]["stats"]["onlineS"].is_null());
  EXPECT_TRUE((*doc)["rooms"][0]["stats"]["failS"].is_null());

  // A mode made from the text "Demo" is reported with the real-mode label, unlike Mode::Demo.
  data.config.mode = decltype(data.config.mode)::from_text("Demo");
  const auto other = json::parse_document(write_json_report(data, report_now()));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)["mode"], "LEITURA REAL (somente leitura)");
}

// The builders over a real database: the configuration's mode only, archived
// rows included, the audit rows newest first.
TEST_F(ReportTest, BuildersReadTheSharedState) {
  testing::TempDir dir;
  CentralState state;
  auto conn = testing::open_with_schema(dir.path() / "vondra-ops.db");
  ASSERT_TRUE(conn);
  HistoryDb& db = *conn;
  const std::int64_t demo1 = testing::store_incident(db, "demo", 1, "rec");
  (void)testing::store_incident(db, "real", 1, "rec");
  const std::int64_t demo2 = testing::store_incident(db, "demo", 2, "offline");
  // Archives demo1 and closes it 60 s after its detection at 14:03:07.042, which gives the
  // durationS of 60 checked below.
  testing::exec_sql(
      db, "UPDATE incidents SET archived=1, recovered_at='2025-05-10T14:04:07.042-03:00' WHERE id=" +
              std::to_string(demo1));
  ASSERT_TRUE(insert_audit(db, "2025-05-10T14:00:00.000-03:00", "sistema", "inicio", "primeiro"));
  ASSERT_TRUE(insert_audit(db, "2025-05-10T14:05:00.000-03:00", "Ana", "modo", "segundo"));
  state.history.attach(std::move(conn));
  state.config.update([](records::Config& c) { c.mode = tvm::records::Mode::Demo; });
  state.startedAt = "2025-05-10T14:00:00.000-03:00";
  // Only room 2 gets counters, so the first room's stats stay null.
  state.history.update_stats([](RoomStatsTable& t) { t.rooms[2].monitoredS = 60; });

  // At 14:03:17.042 the still-open demo2 is 10 s old.
  const auto doc = json::parse_document(build_json_report(state, at("2025-05-10T14:03:17.042-03:00")));
  ASSERT_TRUE(doc.ok());
  const json::Document& incidents = (*doc)["incidents"];
  // The configuration is in demo mode, so the real incident is left out and the archived demo1 is
  // kept, with newest first.
  ASSERT_EQ(incidents.size(), 2u);
  EXPECT_EQ(incidents[0]["id"], demo2);
  EXPECT_EQ(incidents[0]["durationS"], 10);  // open: up to the injected now
  EXPECT_EQ(incidents[1]["id"], demo1);
  EXPECT_EQ(incidents[1]["archived"], true);
  EXPECT_EQ(incidents[1]["durationS"], 60);
  ASSERT_EQ((*doc)["audit"].size(), 2u);
  EXPECT_EQ((*doc)["audit"][0]["detail"], "segundo");
  EXPECT_EQ((*doc)["mode"], "DEMONSTRACAO (dados simulados)");
  EXPECT_EQ((*doc)["monitorStartedAt"], "2025-05-10T14:00:00.000-03:00");
  EXPECT_TRUE((*doc)["rooms"][0]["stats"].is_null());
  EXPECT_EQ((*doc)["rooms"][1]["stats"]["monitoredS"], 60.0);

  const std::string csv = build_incidents_csv(state, at("2025-05-10T14:03:17.042-03:00"));
  EXPECT_NE(csv.find("\r\n\"" + std::to_string(demo1) + "\";\"demo\";"), std::string::npos);
  EXPECT_NE(csv.find("\r\n\"" + std::to_string(demo2) + "\";\"demo\";"), std::string::npos);
  // No field reads "real", so no row of the other mode reaches the CSV.
  EXPECT_EQ(csv.find("\"real\""), std::string::npos);
  // The CSV runs oldest first, the reverse of the JSON.
  EXPECT_LT(csv.find("\r\n\"" + std::to_string(demo1) + "\";"),
            csv.find("\r\n\"" + std::to_string(demo2) + "\";"));
}

// Every report walks its incidents from the database a page at a time: over
// several pages, with the other mode's rows in between, they come out byte
// for byte as from the whole list in memory.
TEST_F(ReportTest, StreamedReportsMatchTheCopiedOnes) {
  testing::TempDir dir;
  CentralState state;
  auto conn = testing::open_with_schema(dir.path() / "vondra-ops.db");
  ASSERT_TRUE(conn);
  HistoryDb& db = *conn;
  // One transaction holds the 2600 inserts and updates, so they are not committed one by one.
  testing::exec_sql(db, "BEGIN");
  // i % 3 == 0 marks 867 rows as demo, leaving 1733 real rows spread among them over four rooms.
  // Every fifth row becomes a warning acknowledged by Ana, and every seventh is archived.
  for (int i = 0; i < 2600; ++i) {
    const std::int64_t id = testing::store_incident(
        db, i % 3 == 0 ? "demo" : "real", static_cast<std::uint32_t>(i % 4 + 1), i % 2 ? "rec" : "audio");
    if (i % 5 == 0)
      testing::exec_sql(db, "UPDATE incidents SET level='warn', ack_by='Ana' WHERE id=" + std::to_string(id));
    if (i % 7 == 0) testing::exec_sql(db, "UPDATE incidents SET archived=1 WHERE id=" + std::to_string(id));
  }
  testing::exec_sql(db, "COMMIT");
  state.history.attach(std::move(conn));
  state.startedAt = "2025-05-10T14:00:00.000-03:00";

  const ReportTime now = at("2025-05-10T14:03:17.042-03:00");
  // Builds the in-memory form the streamed builders must equal: gather_report_data, then the
  // real-mode incident list read in one call up to kReportIncidentLimit.
  const auto copied = [&](std::int64_t audit_limit) {
    ReportData data = gather_report_data(state, audit_limit);
    data.incidents = state.history.with_db(
        [](HistoryDb& conn) { return list_incidents(conn, "real", kReportIncidentLimit, true); });
    return data;
  };
  const ReportData json_data = copied(kJsonReportAuditLimit);
  ASSERT_GT(json_data.incidents.size(), 1000u);
  EXPECT_EQ(build_json_report(state, now), write_json_report(json_data, now));
  EXPECT_EQ(build_incidents_csv(state, now), write_incidents_csv(json_data.incidents, now));
  // The HTML page is compared with data gathered under its own audit limit, not the JSON one.
  EXPECT_EQ(build_html_report(state, now), write_html_report(copied(kHtmlReportAuditLimit), now));
}

}  // namespace
}  // namespace tvm::hub
