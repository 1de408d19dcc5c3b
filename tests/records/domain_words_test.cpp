// The domain's fixed words: members holding them read and write exactly the
// words the dashboard and the reports already use, and refuse any other text.
#include "records/domain.h"

#include <gtest/gtest.h>

#include <string>

#include "records/room_runtime.h"

namespace tvm::records {
namespace {

TEST(DomainWords, ConditionLevelReadsOnlyItsWords) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads as Danger
  };
  const Case cases[] = {
      {R"({"level": "danger"})", nullptr},
      {R"({"level": "Danger"})",
       "invalid value: string \"Danger\", expected one of `warn`, `danger` at line 1 column 18"},
      {R"({"level": "danger "})",
       "invalid value: string \"danger \", expected one of `warn`, `danger` at line 1 column 19"},
      {R"({"level": 1})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"level": null})", "invalid type: null, expected a string at line 1 column 14"},
  };
  for (const auto& c : cases) {
    const auto read = json::read_text<Condition>(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().text();
      EXPECT_EQ(read->level, Level::Danger);
    } else {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_EQ(read.error().text(), c.error) << c.text;
    }
  }
  // A parsed document gives the same texts, without a position.
  const auto doc = json::read_document<Condition>(json::Document{{"level", "DANGER"}});
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().text(), "invalid value: string \"DANGER\", expected one of `warn`, `danger`");
}

// Every word of the room status goes out exactly as the dashboard reads it.
TEST(DomainWords, RoomStatusWritesTheWords) {
  RoomRuntime rt = new_room_runtime(7);
  rt.conn = Conn::Unconfigured;
  rt.srt = OutputState::Na;
  rt.historyKind = HistoryKind::Kbps;
  rt.severity = Severity::Idle;
  rt.conditions = {{"rec", Level::Warn, "t", "s", true}};
  const json::Document doc = json::to_document(rt);
  EXPECT_EQ(doc["conn"], "unconfigured");
  EXPECT_EQ(doc["srt"], "na");
  EXPECT_EQ(doc["historyKind"], "kbps");
  EXPECT_EQ(doc["severity"], "idle");
  EXPECT_EQ(doc["conditions"][0]["level"], "warn");
  const auto back = json::read_document<RoomRuntime>(doc);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, rt);
}

// Texts kept as read are tested through parse_word: bytes compared, no case
// folding, no trimming.
TEST(DomainWords, ParseWordIsExact) {
  EXPECT_EQ(parse_word<Mode>("demo"), Mode::Demo);
  EXPECT_EQ(parse_word<Mode>("real"), Mode::Real);
  EXPECT_EQ(parse_word<Mode>("Demo"), std::nullopt);
  EXPECT_EQ(parse_word<Mode>(""), std::nullopt);
  EXPECT_EQ(parse_word<SourceKind>("obs"), SourceKind::Obs);
  EXPECT_EQ(parse_word<SourceKind>("vmix "), std::nullopt);
  EXPECT_EQ(parse_word<Via>("agent"), Via::Agent);
  EXPECT_EQ(parse_word<OutputState>("reconnecting"), OutputState::Reconnecting);
  EXPECT_EQ(parse_word<DestState>("manual"), DestState::Manual);
  EXPECT_EQ(parse_word<Conn>("unsupported"), Conn::Unsupported);
}

}  // namespace
}  // namespace tvm::records
