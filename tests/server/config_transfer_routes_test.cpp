// Export and import of the configuration: the export without secrets, the
// import that takes the event, the rooms, the scan ranges and the polling
// period and keeps the rest of the central; rooms sharing an id; rule values
// no route would store, carried through the engine and the reports; and
// changes that stay live when config.json cannot be written.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/clock.h"
#include "engine/engine_test_util.h"
#include "engine/evaluate.h"
#include "engine/snapshot.h"
#include "records/config.h"
#include "records/json/json.h"
#include "reports/report_html.h"
#include "reports/report_json_csv.h"
#include "server/api_test_util.h"
#include "server/config_transfer_routes.h"

namespace tvm::server {
namespace {

namespace json = records::json;
using testing::ApiTest;

// The whole body the import route sends for a document that parses as JSON but cannot be read as a
// configuration. The refusal test compares the start of each answer against it, and that start is
// this entire string.
constexpr std::string_view kInvalidFile = R"({"error":"arquivo de configuração inválido","ok":false})";

// A configuration with every member away from its default.
records::Config busy_config() {
  // Starts from the default Config and moves every member off its default. A member that export or
  // import drops then shows up as an inequality in the round-trip test.
  records::Config config;
  config.mode = tvm::records::Mode::Demo;
  records::EventCfg& e = config.event;
  e.name = "Semana Cient\u00edfica";
  e.profile = "hybrid";
  e.monitor = {false, true, true, true, false};
  e.cols = 4;
  e.confirmSeconds = 7;
  e.criticalSeconds = 30;
  e.offlineSeconds = 9;
  e.silenceSeconds = 40;
  e.silenceDb = -60.5;
  e.recStallSeconds = 45;
  e.diskWarnPct = 20;
  e.diskCritPct = 8;
  e.dropWarnPct = 2.5;
  e.armed = false;
  e.scheduleStart = "2026-03-01T08:00";
  e.scheduleEnd = "2026-03-03T18:30";

  // Only the three numbered rooms remain. Their ids 4, 9, 2 are out of ascending order, so any
  // reordering on import breaks the equality checks.
  config.rooms.clear();
  for (const std::uint32_t id : {4u, 9u, 2u}) {
    records::Room room = records::new_numbered_room(id);
    room.name = fmt::format("Audit\u00f3rio {}", id);
    // Room 9 is the only Obs room and room 4 the only https one. Room 2 is the only disabled room
    // and the only one reached through an agent with an agent id.
    room.kind = id == 9 ? records::SourceKind::Obs : records::SourceKind::Vmix;
    room.host = fmt::format("10.0.0.{}", id);
    room.port = static_cast<std::uint16_t>(9000 + id);
    room.https = id == 4;
    room.username = "produtor";
    // The per-room secrets "senha-<id>" and "token-<id>" are the strings the export test searches
    // the body for.
    room.password = fmt::format("senha-{}", id);
    room.agentPort = 8800;
    room.agentToken = fmt::format("token-{}", id);
    room.expect = {true, false, true, true, false};
    room.srtInputs = {"SRT A", "SRT B"};
    room.preview = {"iframe", "http://10.0.0.1/p", 3000};
    room.audioUrl = "http://10.0.0.1/a";
    room.destinations = {{"d12345678", "YouTube", "youtube", 2, "https://youtu.be/x", false}};
    room.enabled = id != 2;
    room.windowStart = "08:00";
    room.windowEnd = "18:00";
    room.notes = "mesa 3";
    room.via = id == 2 ? records::Via::Agent : records::Via::Direct;
    room.agentId = id == 2 ? "AGENTE1234" : "";
    config.rooms.push_back(room);
  }

  records::Settings& s = config.settings;
  s.port = 9100;
  s.remoteAccess = true;
  // The export test looks for the leading "pbkdf2" of this hash, so the hash must keep that
  // prefix.
  s.remotePasswordHash = "pbkdf2-sha256$1$00$00";
  s.pollMs = 2500;
  s.sound = false;
  s.webhookUrl = "http://127.0.0.1:9/hook";
  s.telegramToken = "123:segredo";
  s.telegramChat = "-100";
  s.scanRanges = "10.0.0.0/24";
  s.operator_ = "Ana";
  s.previewMs = 4000;
  s.firstRunDone = true;
  s.acceptAgents = false;
  // The pairing key is the one secret-looking member the export is expected to carry unchanged.
  s.agentKey = "PAREAMENTO";
  s.autoAcceptAgents = true;
  return config;
}

// Serves the real route table on top of ApiTest and adds helpers that replace, copy and import the
// live configuration.
class TransferApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    serve_table();
  }

  void set_config(records::Config config) {
    // Replaces the whole live configuration in one update call, so routes never see a half-written
    // mix of old and new members.
    state_->config.update([&](records::Config& live) { live = std::move(config); });
  }
  // Returns a copy, so later route calls cannot change a configuration already taken for
  // comparison.
  records::Config live() const { return state_->config.copy(); }
  std::optional<net::testing::RawResponse> import(std::string_view body) {
    return post_json("/api/config/import", body);
  }
  static std::string rooms_document(const std::vector<std::uint32_t>& ids) {
    std::string rooms;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // A comma goes before every element but the first; the doubled braces are fmt escapes for
      // literal braces.
      rooms += fmt::format(R"({}{{"id":{},"host":"10.9.0.{}"}})", i == 0 ? "" : ",", ids[i], i);
    }
    return R"({"rooms":[)" + rooms + "]}";
  }
};

TEST_F(TransferApiTest, ExportCarriesNoSecretButThePairingKey) {
  set_config(busy_config());
  const auto answer = exchange("GET", "/api/config/export");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("Content-Type"), "application/json; charset=utf-8");
  const std::string disposition = "attachment; filename=\"vondra-ops-config.json\"";
  // Checks the literal itself: each escaped quote counts as one byte, and the header value is 45
  // bytes long.
  EXPECT_EQ(disposition.size(), 45u);
  EXPECT_EQ(answer->header("Content-Disposition"), disposition);

  // These are room 4's password, room 9's agent token, the Telegram token and the prefix of the
  // remote password hash. None may appear anywhere in the exported body.
  for (const std::string_view secret : {"senha-4", "token-9", "123:segredo", "pbkdf2"}) {
    EXPECT_EQ(answer->body.find(secret), std::string::npos) << secret;
  }
  // Indented by two spaces, top-level members in byte order of their names.
  std::vector<std::string> top;
  // Matches a newline, exactly two spaces and then a quoted name, so only top-level members match.
  // Nested members have deeper indentation and put a space where the quote must be.
  const std::regex member("\n  \"([A-Za-z]+)\":");
  for (auto it = std::sregex_iterator(answer->body.begin(), answer->body.end(), member);
       it != std::sregex_iterator(); ++it) {
    top.push_back((*it)[1]);
  }
  EXPECT_EQ(top, (std::vector<std::string>{"event", "exportedAt", "mode", "rooms", "settings", "version"}));

  const json::Document doc = body_of(*answer);
  // The time carries milliseconds and a numeric UTC offset of the form +hh:mm or -hh:mm rather
  // than a trailing Z.
  EXPECT_TRUE(std::regex_match(doc["exportedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)")));
  const json::Document& room = doc["rooms"][0];
  // Secrets are blanked, but the has* flags still report that each one is set.
  EXPECT_EQ(room["password"], "");
  EXPECT_EQ(room["agentToken"], "");
  EXPECT_EQ(room["hasPassword"], true);
  EXPECT_EQ(room["hasAgentToken"], true);
  const json::Document& settings = doc["settings"];
  EXPECT_EQ(settings["remotePasswordHash"], "");
  EXPECT_EQ(settings["telegramToken"], "");
  EXPECT_EQ(settings["hasRemotePassword"], true);
  EXPECT_EQ(settings["hasTelegram"], true);
  EXPECT_EQ(settings["agentKey"], "PAREAMENTO");
  // Reading the export writes no audit row.
  EXPECT_TRUE(audit().empty());
}

// The file just exported, imported again: every member comes back, the room
// passwords through their host and port, the agent tokens emptied.
TEST_F(TransferApiTest, ExportThenImportKeepsEveryMember) {
  const records::Config before = busy_config();
  set_config(before);
  const auto exported = exchange("GET", "/api/config/export");
  ASSERT_TRUE(exported);
  const auto imported = import(exported->body);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->status, 200);
  EXPECT_EQ(imported->body, R"({"ok":true})");

  records::Config expected = before;
  for (records::Room& room : expected.rooms) room.agentToken.clear();
  EXPECT_EQ(live(), expected);

  // One import writes exactly one audit row, credited to the operator named in the configuration's
  // settings.
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].actor, "Ana");
  EXPECT_EQ(rows[0].action, "config");
  EXPECT_EQ(rows[0].detail, "configura\u00e7\u00e3o importada");

  // What is written to config.json equals the live configuration, tokens emptied included.
  const auto saved = config_on_disk();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(*saved, expected);
}

TEST_F(TransferApiTest, ImportTakesRulesRoomsScanRangesAndPollingOnly) {
  const records::Config central = busy_config();
  set_config(central);
  // The file asks for a new version, a new mode, a new port, a new operator and new secrets. Only
  // the event, the rooms, the scan ranges and the polling period may be taken from it.
  const auto answer = import(R"({
      "version": 7, "mode": "real",
      "event": {"name": "", "confirmSeconds": 0},
      "rooms": [{"id": 4, "host": "HTTPS://10.0.0.4:9004/x", "password": ""},
                {"id": 5, "host": "10.0.0.99", "port": 9009, "password": ""},
                {"id": 6, "host": "10.0.0.9", "port": 9009, "password": "propria"}],
      "settings": {"pollMs": 50, "scanRanges": "10.1.0.0/16", "port": 1, "operator": "X",
                   "agentKey": "OUTRA", "remotePasswordHash": "x", "telegramToken": "y"}})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  const records::Config after = live();
  // The file's version 7 is ignored, and its "real" mode is ignored too.
  EXPECT_EQ(after.version, central.version);
  EXPECT_EQ(after.mode.word(), "demo");
  EXPECT_EQ(after.event.name, "");  // as read: only the event route fixes it
  EXPECT_EQ(after.event.confirmSeconds, 0u);
  ASSERT_EQ(after.rooms.size(), 3u);
  EXPECT_EQ(after.rooms[0].host, "10.0.0.4");  // normalized
  EXPECT_EQ(after.rooms[0].port, 9004);
  EXPECT_TRUE(after.rooms[0].https);
  EXPECT_EQ(after.rooms[0].password, "senha-4");  // found by host and port
  EXPECT_EQ(after.rooms[1].password, "");         // no room of that host
  // Room 6 has the host and port of the stored room 9, yet its typed password stays, so a typed
  // password is never replaced by a stored one.
  EXPECT_EQ(after.rooms[2].password, "propria");

  records::Settings settings = central.settings;
  // The file's pollMs of 50 comes back as 500. Every setting besides pollMs and scanRanges stays
  // exactly as the central had it.
  settings.pollMs = 500;
  settings.scanRanges = "10.1.0.0/16";
  EXPECT_EQ(after.settings, settings);
}

TEST_F(TransferApiTest, EmptyDocumentBringsTheDefaults) {
  set_config(busy_config());
  const auto answer = import("{}");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  const records::Config after = live();
  // Missing members are read as defaults for the event, the rooms, scanRanges and pollMs. The mode
  // and the other settings keep the central's values.
  EXPECT_EQ(after.event, records::EventCfg());
  EXPECT_EQ(after.rooms, records::default_rooms());
  EXPECT_EQ(after.settings.scanRanges, "auto");
  EXPECT_EQ(after.settings.pollMs, 1500u);
  EXPECT_EQ(after.settings.port, 9100);
  EXPECT_EQ(after.mode.word(), "demo");
}

TEST_F(TransferApiTest, UnreadableDocumentsAreRefused) {
  struct Case {
    std::string_view headers;
    std::string_view body;
    int status;
    std::string_view answer;  // the whole JSON answer, or the beginning of a plain one
  };
  constexpr std::string_view kJson = "Content-Type: application/json\r\n";
  // A four-element array gets the same no-rooms answer as an object with an empty room list, while
  // a six-element array is refused as an invalid file. Malformed JSON and a missing or wrong
  // Content-Type are refused with plain-text answers whose start is fixed and whose detail varies.
  const Case cases[] = {
      {kJson, R"({"rooms":[]})", 400, R"({"error":"configuração sem salas","ok":false})"},
      {kJson, R"([1,"real",{},[]])", 400, R"({"error":"configuração sem salas","ok":false})"},
      {kJson, R"({"rooms":"sala"})", 400, kInvalidFile},
      {kJson, "5", 400, kInvalidFile},
      {kJson, R"("config")", 400, kInvalidFile},
      {kJson, R"({"event":{"cols":300}})", 400, kInvalidFile},
      {kJson, R"({"rooms":[{"id":-1}]})", 400, kInvalidFile},
      {kJson, R"([1,"real",{},[],{},6])", 400, kInvalidFile},
      {kJson, "{", 400, "Failed to parse the request body as JSON: "},
      {"", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"Content-Type: text/plain\r\n", "{}", 415, "Expected request with `Content-Type: application/json`"},
  };
  const records::Config before = live();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto answer = exchange("POST", "/api/config/import", c.headers, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    // Only the start of each answer is compared, because plain-text refusals append detail about
    // the parse failure.
    EXPECT_EQ(answer->body.substr(0, c.answer.size()), c.answer);
  }
  // No refused document changes the live configuration or writes an audit row.
  EXPECT_EQ(live(), before);
  EXPECT_TRUE(audit().empty());
}

TEST_F(TransferApiTest, ImportKeepsTheFirstSixtyFourRooms) {
  std::vector<std::uint32_t> ids;
  // Seventy rooms are imported and the answer is still 200. Rooms 65 to 70 are dropped, and the
  // first 64 stay in file order.
  for (std::uint32_t id = 1; id <= 70; ++id) ids.push_back(id);
  const auto answer = import(rooms_document(ids));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  ids.resize(64);
  EXPECT_EQ(testing::ids_of(live().rooms), ids);
}

// Rooms sharing an id: the first keeps it, each later one takes one past the
// highest id of the list (never wrapping); other rooms keep theirs.
TEST_F(TransferApiTest, RoomsSharingAnIdGetIdsOfTheirOwn) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::vector<std::uint32_t> file;
    std::vector<std::uint32_t> stored;
  };
  // In {3,3,5,3} the highest id is 5, so the second 3 becomes 6 and the fourth becomes 7. In
  // {kMax,kMax,1}, one past kMax would wrap to 0; the second room gets 2 instead, an id no other
  // room in the list holds.
  const Case cases[] = {
      {{9, 2, 5}, {9, 2, 5}},
      {{3, 3, 5, 3}, {3, 6, 5, 7}},
      {{1, 1, 2}, {1, 3, 2}},
      {{kMax, kMax, 1}, {kMax, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.file));
    const auto answer = import(rooms_document(c.file));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    const std::vector<records::Room> rooms = live().rooms;
    EXPECT_EQ(testing::ids_of(rooms), c.stored);
    // The rooms themselves stay in the file's order.
    for (std::size_t i = 0; i < rooms.size(); ++i) EXPECT_EQ(rooms[i].host, fmt::format("10.9.0.{}", i));
  }
}

// Rule values the event route would hold in range, imported as they are:
// the evaluation, the snapshot and the reports work with them.
TEST_F(TransferApiTest, ExtremeRulesFromAFileKeepTheEngineAndReportsSound) {
  // Every duration is zero, and the doubles sit near the largest finite values with mixed signs.
  constexpr std::string_view kZeros = R"({"name":"","cols":255,"confirmSeconds":0,"criticalSeconds":0,
      "offlineSeconds":0,"silenceSeconds":0,"recStallSeconds":0,"silenceDb":1.7e308,
      "diskWarnPct":1e308,"diskCritPct":-1e308,"dropWarnPct":-1})";
  // Every duration is the largest 32-bit value, 4294967295, and the doubles have their signs
  // swapped relative to kZeros.
  constexpr std::string_view kHighest = R"({"name":"x","cols":255,"confirmSeconds":4294967295,
      "criticalSeconds":4294967295,"offlineSeconds":4294967295,"silenceSeconds":4294967295,
      "recStallSeconds":4294967295,"silenceDb":-1.7e308,"diskWarnPct":-1e308,"diskCritPct":1e308,
      "dropWarnPct":1e308})";
  for (const std::string_view event : {kZeros, kHighest}) {
    SCOPED_TRACE(event);
    const auto answer = import(fmt::format(
        R"({{"event":{},"rooms":[{{"id":1,"host":"10.0.0.1","enabled":true}}],
            "settings":{{"pollMs":0}}}})",
        event));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    // Parses the same event text directly, so equality shows the import stored these values
    // without clamping them.
    const auto read = records::read_event_cfg_body(event);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(live().event, *read);

    engine::testing::FakeClock clock;
    engine::testing::CollectingSink sink;
    records::Sample offline;
    offline.error = "sem resposta";
    records::Sample failing;
    failing.ok = true;
    failing.software = "vMix";
    failing.rec = records::OutputState::Off;
    failing.multi = records::OutputState::Off;
    failing.stream = records::OutputState::Off;
    failing.audioL = 0.0;
    failing.audioR = 0.0;
    failing.skippedPct = 100.0;
    failing.diskFreeGb = 0.5;
    records::Sample healthy = failing;
    healthy.rec = records::OutputState::On;
    healthy.multi = records::OutputState::On;
    healthy.recDuration = 10;
    healthy.audioL = 0.5;
    healthy.audioR = 0.5;
    healthy.skippedPct = 0.0;
    healthy.diskFreeGb = 500.0;
    // Times are in seconds. The room goes offline, then fails every check, recovers, drops offline
    // again and recovers. Under zero or maximal thresholds this can open and close incidents at
    // once or never.
    const std::pair<int, const records::Sample*> steps[] = {
        {0, &offline},   {1, &offline},    {2, &failing},    {3, &failing},   {700, &failing},
        {701, &healthy}, {1500, &offline}, {3000, &healthy}, {3599, &healthy}};
    for (const auto& [at, sample] : steps) {
      clock.set(std::chrono::seconds(at));
      engine::evaluate_room(*state_, 1, *sample, clock.clock(), sink);
    }
    // After the steps the engine holds runtime state for room 1.
    EXPECT_TRUE(state_->rooms.runtime(1));

    const auto snapshot = engine::publish_state_snapshot(*state_, clock.clock());
    const auto doc = json::parse_document(*snapshot);
    ASSERT_TRUE(doc.ok());
    // The snapshot publishes confirmSeconds exactly as imported, either 0 or 4294967295.
    EXPECT_EQ((*doc)["event"]["confirmSeconds"], read->confirmSeconds);

    const auto now = std::chrono::system_clock::now();
    const auto report = json::parse_document(reports::build_json_report(*state_, now));
    ASSERT_TRUE(report.ok());
    // Held in a std::function so the lambda can call itself on nested objects and arrays. It
    // checks every "durationS" number at any depth of the report.
    std::function<void(const json::Document&)> durations_not_negative = [&](const json::Document& d) {
      if (d.is_object()) {
        for (const auto& [key, value] : d.items()) {
          if (key == "durationS" && value.is_number()) {
            EXPECT_GE(value.get<double>(), 0) << value;
          }
          durations_not_negative(value);
        }
      } else if (d.is_array()) {
        for (const auto& value : d) durations_not_negative(value);
      }
    };
    durations_not_negative(*report);
    // The CSV and HTML reports must still produce output under these extreme rules.
    EXPECT_FALSE(reports::build_incidents_csv(state_->config, state_->history, now).empty());
    EXPECT_FALSE(reports::build_html_report(*state_, now).empty());
  }
}

// config.json cannot be written (a regular file stands where its folder
// should be): each change still answers ok, stays live and logs the WARN.
class UnsavableTransferTest : public TransferApiTest {
 protected:
  void SetUp() override {
    const auto file = dir_.path() / "arquivo";
    std::ofstream(file) << "x";
    // The config path lies inside a regular file, so writing config.json fails. It is set before
    // TransferApiTest::SetUp runs.
    use_config_path(file / "config.json");
    TransferApiTest::SetUp();
  }
};

TEST_F(UnsavableTransferTest, EveryChangeAnswersOkAndStaysLive) {
  struct Case {
    std::string_view method;
    std::string_view target;
    std::string_view body;
    std::function<bool(const records::Config&)> changed;
  };
  // The cases run in order against the same live configuration, so later predicates, such as the
  // room counts, depend on the changes made before them.
  const Case cases[] = {
      {"POST", "/api/event", R"({"name":"Novo"})",
       [](const records::Config& c) { return c.event.name == "Novo"; }},
      {"POST", "/api/rooms", R"({"room":{"id":0,"name":"Nova"}})",
       [](const records::Config& c) { return c.rooms.back().name == "Nova"; }},
      {"POST", "/api/rooms/bulk", R"({"items":[{"kind":"obs","host":"10.0.0.1","port":4455}]})",
       [](const records::Config& c) { return c.rooms.front().host == "10.0.0.1"; }},
      {"DELETE", "/api/rooms/10", "", [](const records::Config& c) { return c.rooms.size() == 9; }},
      {"POST", "/api/rooms/move", R"({"id":1,"dir":1})",
       [](const records::Config& c) { return c.rooms[1].id == 1; }},
      {"POST", "/api/settings", R"({"settings":{"operator":"Rui"}})",
       [](const records::Config& c) { return c.settings.operator_ == "Rui"; }},
      {"POST", "/api/config/import", R"({"rooms":[{"id":5}]})",
       [](const records::Config& c) { return c.rooms.size() == 1 && c.rooms[0].id == 5; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Each change must raise the change counter by exactly one, mark the feed dirty and print the
    // save-failure warning to stderr. The response still reports ok.
    const std::uint64_t announced = state_->config.change_count();
    ::testing::internal::CaptureStderr();
    const auto answer = c.body.empty() ? exchange(c.method, c.target) : send_json(c.method, c.target, c.body);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(body_of(*answer)["ok"] == true) << answer->body;
    EXPECT_TRUE(c.changed(live()));
    EXPECT_EQ(state_->config.change_count(), announced + 1);
    EXPECT_TRUE(state_->feed.take_dirty());
    EXPECT_NE(log.find("[WARN] falha ao salvar config: "), std::string::npos) << log;
  }
  // Six cases are audited, and the room move writes no audit row.
  EXPECT_EQ(audit().size(), 6u);  // every change but the move
}

}  // namespace
}  // namespace tvm::server
