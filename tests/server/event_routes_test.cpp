// POST /api/event: the event replaced whole, its name fixed and its rules
// held in their ranges, one "evento" audit row per change.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "hub/config_file.h"
#include "records/config.h"
#include "server/api_test_util.h"
#include "server/event_routes.h"

namespace tvm::server {
namespace {

using testing::ApiTest;

// Each test starts from ApiTest's state with the route table served, so post_json reaches the real
// /api/event handler and its audit and save steps.
class EventApiTest : public ApiTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first because serve_table mounts the routes over the state_ it builds.
    ApiTest::SetUp();
    serve_table();
  }
  // Reads the event from the live configuration through copy(), so the check sees what the route
  // left in memory, whether or not it reached the disk.
  records::EventCfg stored_event() const { return state_->config.copy().event; }
};

// Joins piece times times; zero or a negative count gives an empty string.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Each body against the defaults with the one change the route makes.
TEST_F(EventApiTest, RulesAreHeldInTheirRanges) {
  // A body and a function that applies, to a default EventCfg, only the fields the route should
  // change; comparing against defaults also proves every field left out of the body was reset.
  struct Case {
    std::string body;
    std::function<void(records::EventCfg&)> expect;
  };
  // The expected name keeps 120 of these two-byte pieces, 240 bytes, so the 120 limit counts
  // characters, not bytes.
  const std::string long_name = repeated("\xC3\xA7", 130);  // 130 characters, 260 bytes
  // The cases trace each rule: confirmSeconds 0 becomes 1 and 601 or 4294967295 becomes 600;
  // criticalSeconds lies in 3..600, offlineSeconds in 2..600, silenceSeconds in 3..3600,
  // recStallSeconds in 5..3600 and silenceDb in -90..-10, with fractions kept. The percentages
  // pass unclamped, even 150 and -3. cols of 9 is stored as 6, while 0 and 6 are kept. Names are
  // trimmed, even of a no-break space and a tab, and a blank name becomes "Evento sem nome".
  const Case cases[] = {
      {R"({})", [](records::EventCfg&) {}},
      {R"({"confirmSeconds":0})", [](records::EventCfg& e) { e.confirmSeconds = 1; }},
      {R"({"confirmSeconds":601})", [](records::EventCfg& e) { e.confirmSeconds = 600; }},
      {R"({"confirmSeconds":4294967295})", [](records::EventCfg& e) { e.confirmSeconds = 600; }},
      {R"({"criticalSeconds":1})", [](records::EventCfg& e) { e.criticalSeconds = 3; }},
      {R"({"criticalSeconds":900})", [](records::EventCfg& e) { e.criticalSeconds = 600; }},
      {R"({"offlineSeconds":1})", [](records::EventCfg& e) { e.offlineSeconds = 2; }},
      {R"({"offlineSeconds":601})", [](records::EventCfg& e) { e.offlineSeconds = 600; }},
      {R"({"silenceSeconds":2})", [](records::EventCfg& e) { e.silenceSeconds = 3; }},
      {R"({"silenceSeconds":4000})", [](records::EventCfg& e) { e.silenceSeconds = 3600; }},
      {R"({"recStallSeconds":2})", [](records::EventCfg& e) { e.recStallSeconds = 5; }},
      {R"({"recStallSeconds":3601})", [](records::EventCfg& e) { e.recStallSeconds = 3600; }},
      {R"({"silenceDb":-120})", [](records::EventCfg& e) { e.silenceDb = -90; }},
      {R"({"silenceDb":0})", [](records::EventCfg& e) { e.silenceDb = -10; }},
      {R"({"silenceDb":-40.5})", [](records::EventCfg& e) { e.silenceDb = -40.5; }},
      {R"({"diskWarnPct":150})", [](records::EventCfg& e) { e.diskWarnPct = 150; }},
      {R"({"diskCritPct":-3})", [](records::EventCfg& e) { e.diskCritPct = -3; }},
      {R"({"dropWarnPct":99.5})", [](records::EventCfg& e) { e.dropWarnPct = 99.5; }},
      {R"({"cols":9})", [](records::EventCfg& e) { e.cols = 6; }},
      {R"({"cols":0})", [](records::EventCfg& e) { e.cols = 0; }},
      {R"({"cols":6})", [](records::EventCfg& e) { e.cols = 6; }},
      {R"({"name":")" + long_name + R"("})",
       [&](records::EventCfg& e) { e.name = repeated("\xC3\xA7", 120); }},
      {R"({"name":"   "})", [](records::EventCfg& e) { e.name = "Evento sem nome"; }},
      {R"({"name":""})", [](records::EventCfg& e) { e.name = "Evento sem nome"; }},
      {R"({"name":" \u00a0Semana X\t"})", [](records::EventCfg& e) { e.name = "Semana X"; }},
      {R"({"profile":"qualquer","scheduleStart":"2026-01-02T08:00","scheduleEnd":"x"})",
       [](records::EventCfg& e) {
         // Profile and schedule strings are stored as sent, so even "x" passes as an end time.
         e.profile = "qualquer";
         e.scheduleStart = "2026-01-02T08:00";
         e.scheduleEnd = "x";
       }},
      {R"({"armed":false})", [](records::EventCfg& e) { e.armed = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Another event in place first: the body replaces it whole.
    state_->config.update([](records::Config& config) { config.event.name = "antes"; });
    const auto answer = post_json("/api/event", c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"ok":true})");
    // A fresh EventCfg holds the defaults; c.expect applies the one change the case makes.
    records::EventCfg expected;
    c.expect(expected);
    EXPECT_EQ(stored_event(), expected);
  }
}

// The actor is settings.operator_ as stored, spaces and all. Each output flag gets a label: record
// is REC, multi is MULTI, stream is TX, srt is SRT and audio is ÁUDIO.
TEST_F(EventApiTest, AuditRowNamesProfileAndWatchedOutputs) {
  state_->config.update([](records::Config& config) { config.settings.operator_ = " Ana "; });
  const auto answer = post_json(
      "/api/event",
      R"({"profile":"hybrid","monitor":{"record":true,"multi":true,"stream":true,"srt":false,"audio":true}})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // An empty body resets every field to its default, which is still a change, so it writes a
  // second row.
  ASSERT_TRUE(post_json("/api/event", "{}"));

  const auto rows = audit();
  // Rows come newest first: rows[0] is the "{}" post, whose defaults give profile record and
  // stream false, shown as TX false. rows[1] is the hybrid post, with TX true.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].actor, " Ana ");  // the operator name as stored
  EXPECT_EQ(rows[0].action, "evento");
  EXPECT_EQ(rows[0].detail,
            "perfil record \u00b7 REC true \u00b7 MULTI true \u00b7 TX false \u00b7 SRT false \u00b7 "
            "\u00c1UDIO true");
  EXPECT_EQ(rows[1].detail,
            "perfil hybrid \u00b7 REC true \u00b7 MULTI true \u00b7 TX true \u00b7 SRT false \u00b7 "
            "\u00c1UDIO true");
}

TEST_F(EventApiTest, ChangeIsSavedAnnouncedAndMarkedDirty) {
  // The count is read before the post, so exactly one announced change per accepted post is
  // checked.
  const std::uint64_t announced = state_->config.change_count();
  ASSERT_TRUE(post_json("/api/event", R"({"name":"Salvo","armed":false})"));
  EXPECT_EQ(state_->config.change_count(), announced + 1);
  // The feed is flagged for a fresh snapshot.
  EXPECT_TRUE(state_->feed.take_dirty());
  // The file is read back, which shows the change was written and not only left live.
  const auto saved = config_on_disk();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->event.name, "Salvo");
  EXPECT_FALSE(saved->event.armed);
}

TEST_F(EventApiTest, UnreadableBodiesChangeNothing) {
  struct Case {
    // Raw header lines ending in CRLF; an empty string sends no Content-Type at all.
    std::string_view headers;
    std::string_view body;
    int status;
    std::string_view begins;
  };
  // A missing Content-Type gives 415 and broken JSON gives 400. A cols of 300 fails
  // deserialization with 422, unlike 9, which is accepted and stored as 6. A name that is a number
  // also gives 422.
  const Case cases[] = {
      {"", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"Content-Type: application/json\r\n", "{", 400, "Failed to parse the request body as JSON: "},
      {"Content-Type: application/json\r\n", R"({"cols":300})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"Content-Type: application/json\r\n", R"({"name":1})", 422,
       "Failed to deserialize the JSON body into the target type: "},
  };
  // Taken once, so all four refusals together must leave the event unchanged.
  const records::EventCfg before = stored_event();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto answer = exchange("POST", "/api/event", c.headers, c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    // Only the prefix is compared, since the rest of the message carries the parser's own detail.
    EXPECT_EQ(answer->body.substr(0, c.begins.size()), c.begins);
  }
  EXPECT_EQ(stored_event(), before);
  EXPECT_TRUE(audit().empty());
  // No config file exists afterwards, so none of the refused requests reached the save step.
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

}  // namespace
}  // namespace tvm::server
