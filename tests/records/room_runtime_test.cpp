// The engine's per-room records: a fresh room status, and the small operations
// the evaluation runs on conditions and their trackers.
#include "records/room_runtime.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tvm::records {
namespace {

// A fresh status is checked twice: first member by member, then through its written JSON form, so
// that any member added later is covered too.
TEST(RoomRuntime, FreshStatusDefaults) {
  // new_room_runtime takes only the id, and every other member keeps its default.
  const RoomRuntime rt = new_room_runtime(42);
  EXPECT_EQ(rt.id, 42u);
  EXPECT_EQ(rt.conn, Conn::Connecting);
  EXPECT_EQ(rt.software, "");
  EXPECT_EQ(rt.version, "");
  EXPECT_EQ(rt.edition, "");
  EXPECT_EQ(rt.via, "");
  // rec, multi and stream are compared through word(), while srt on the next line is compared as
  // the enum value itself.
  for (const auto* word : {&rt.rec, &rt.multi, &rt.stream}) EXPECT_EQ(word->word(), "unknown");
  EXPECT_EQ(rt.srt, OutputState::Unknown);
  EXPECT_EQ(rt.historyKind, HistoryKind::AudioDb);
  EXPECT_EQ(rt.severity, Severity::Off);
  // inWindow is the one flag that starts true, and every other flag checked here starts false.
  EXPECT_TRUE(rt.inWindow);
  EXPECT_FALSE(rt.demo);
  EXPECT_FALSE(rt.agentConnected);
  EXPECT_FALSE(rt.agentLost);
  EXPECT_EQ(rt.failStreak, 0u);
  EXPECT_EQ(rt.previewRev, 0u);

  // Every optional member holds nothing and every list is empty: seen through
  // the written form, so a member added later without a null default shows up.
  const json::Document doc = json::to_document(rt);
  // clang-format off
  const std::set<std::string> not_optional = {
      "id", "conn", "software", "version", "edition", "failStreak", "rec", "multi", "stream", "srt",
      "historyKind", "severity", "inWindow", "previewRev", "demo", "via", "agentConnected", "agentLost",
      "streamChannels", "history", "destinations", "srtDetail", "conditions"};
  // clang-format on
  for (const auto& [name, value] : doc.items()) {
    // Names in the set are checked in the loop only when they are arrays, and then they must be
    // empty; their scalar defaults were asserted above.
    if (not_optional.contains(name)) {
      if (value.is_array()) {
        EXPECT_TRUE(value.empty()) << name;
      }
    } else {
      // Any written member outside the set must be null, so a new optional member that defaults to
      // a value fails here under its own name.
      EXPECT_TRUE(value.is_null()) << name;
    }
  }
}

// The members in declaration order (the array form), each under its JSON name.
TEST(RoomRuntime, DescribesAllMembersInOrder) {
  // clang-format off
  const std::vector<std::string> expected = {
      "id", "conn", "software", "version", "edition", "lastOk", "lastCheck", "latencyMs", "error",
      "failStreak", "rec", "multi", "stream", "srt", "recDuration", "recFile", "recBytes", "recRateMbps",
      "recFileAgeS", "streamChannels", "streamDuration", "program", "previewInput", "preset", "audioL",
      "audioR", "audioDb", "audioMuted", "masterVolume", "fps", "skippedPct", "skippedTotal", "cpu", "mem",
      "diskFreePct", "diskFreeGb", "diskLabel", "kbps", "congestion", "history", "historyKind",
      "destinations", "srtDetail", "agent", "conditions", "severity", "inWindow", "previewRev", "demo",
      "inputsCount", "via", "agentConnected", "agentLost", "link", "recRemainingMin"};
  // clang-format on
  ASSERT_EQ(expected.size(), 55u);
  // The description lists members in declaration order, which is the array form, so moving a
  // member in the struct breaks this comparison.
  std::vector<std::string> described;
  for (const auto& m : json::RecordDescription<RoomRuntime>::info().members()) described.emplace_back(m.name);
  EXPECT_EQ(described, expected);

  // The written form reads back into the same record (lists, nested records,
  // the optional agent and link included).
  RoomRuntime rt = new_room_runtime(3);
  // Each stream channel is a number paired with a flag.
  rt.streamChannels = {{1, true}, {2, false}};
  rt.history = {-20.5, -19.0};
  rt.inputsCount = 12;
  AgentSummary agent;
  agent.hostname = "SALA3";
  agent.cpu = 10.0;
  agent.disks = {{"C:", 100.0, 50.0, 50.0}};
  rt.agent = agent;
  // LinkRt is filled by position: rttMs 15.5, jitterMs 2.0, lossPct 0.0, as the status golden text
  // shows.
  rt.link = LinkRt{15.5, 2.0, 0.0};
  rt.conditions = {{"rec", Level::Danger, "Gravação parada", "2025-05-10T14:00:00.000-03:00", true}};
  // The round trip covers a set optional agent and link, nested lists and a condition; equality
  // needs every member to read back unchanged.
  auto back = json::read_document<RoomRuntime>(json::to_document(rt));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, rt);
}

// A condition counts only when it is both Danger and confirmed; an unconfirmed Danger or a
// confirmed Warn gives false.
TEST(RoomRuntime, HasDangerCondition) {
  struct Case {
    const char* name;
    std::vector<Condition> conditions;
    bool expected;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"only danger unconfirmed",
       {{"rec", Level::Danger, "t", "s", false}, {"cpu", Level::Warn, "t", "s", true}},
       false},
      {"confirmed warn", {{"cpu", Level::Warn, "t", "s", true}}, false},
      {"confirmed danger",
       {{"cpu", Level::Warn, "t", "s", true}, {"rec", Level::Danger, "t", "s", true}},
       true},
  };
  // Each case name is streamed into the failure message, so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(has_danger_condition(c.conditions), c.expected) << c.name;
}

TEST(RoomRuntime, StaleConditionKeys) {
  std::map<std::string, ConditionTrack> tracks;
  // Four tracked keys, all at Warn, and the map keeps them sorted, which is why the expected lists
  // come out alphabetical.
  for (const char* key : {"rec", "dest:yt", "audio", "srt:SRT 1"}) tracks[key].level = Level::Warn;
  struct Case {
    const char* name;
    std::set<std::string> produced;
    std::vector<std::string> expected;
  };
  // Only tracked keys missing from the produced set are stale; a produced key with no track, such
  // as "disk", never appears in the result.
  const Case cases[] = {
      {"nothing produced", {}, {"audio", "dest:yt", "rec", "srt:SRT 1"}},
      {"every key produced", {"rec", "dest:yt", "audio", "srt:SRT 1"}, {}},
      {"some produced, others new", {"rec", "disk", "audio"}, {"dest:yt", "srt:SRT 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(stale_condition_keys(tracks, c.produced), c.expected) << c.name;
  // With no tracks there is nothing to go stale, whatever was produced.
  EXPECT_TRUE(stale_condition_keys({}, {"rec"}).empty());
}

TEST(RoomRuntime, PushConditionCheckAppendsCopies) {
  std::vector<ConditionCheck> checks;
  // The key is a named string that is changed after the push, to show that the check keeps its own
  // copy.
  std::string key = "dest:yt";
  push_condition_check(checks, key, Level::Danger, "Destino fora do ar", 20);
  key = "changed";
  // This time a string literal is passed directly as the key.
  push_condition_check(checks, "rec", Level::Warn, "Gravação parada", 5);
  ASSERT_EQ(checks.size(), 2u);
  // The first check still holds "dest:yt" after key was set to "changed", and the numbers are
  // stored as passed.
  EXPECT_EQ(checks[0], (ConditionCheck{"dest:yt", Level::Danger, "Destino fora do ar", 20}));
  EXPECT_EQ(checks[1], (ConditionCheck{"rec", Level::Warn, "Gravação parada", 5}));
}

}  // namespace
}  // namespace tvm::records
