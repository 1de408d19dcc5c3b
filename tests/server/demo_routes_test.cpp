// The demonstration scenarios: what each word stages on the room's simulated
// source, the watched aspects it switches on in the configuration, the
// refusals, and the staged states kept for configured rooms only.

#include "server/demo_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/demo_room.h"
#include "hub/config_file.h"
#include "server/api_test_util.h"

namespace tvm::server {
namespace {

using records::DemoRoomState;
using testing::ApiTest;

// Each row pairs a word with its label, its aspect and the one change it should make. Both sides
// start from demo_room_state(3), so comparing whole states also catches any field the stage
// touches beyond that change.
TEST(Scenarios, EachWordStagesItsRowOnly) {
  // The expect function applies only the intended change to a fresh state. If a stage also sets a
  // second field, the two states differ and the test fails.
  struct Case {
    std::string_view word;
    std::string_view label;
    ScenarioAspect aspect;
    // A plain function pointer is enough here because none of the table's lambdas capture
    // anything.
    void (*expect)(DemoRoomState&);
  };
  const Case cases[] = {
      {"recordOff", "Gravação interrompida", ScenarioAspect::kRecord,
       [](DemoRoomState& d) { d.rec = tvm::records::OutputState::Off; }},
      {"recordPause", "Gravação pausada", ScenarioAspect::kRecord,
       [](DemoRoomState& d) { d.rec = tvm::records::OutputState::Paused; }},
      {"multiOff", "MultiCorder interrompido", ScenarioAspect::kMulti,
       [](DemoRoomState& d) { d.multi = tvm::records::OutputState::Off; }},
      {"streamOff", "Transmissão parada", ScenarioAspect::kStream,
       [](DemoRoomState& d) { d.stream = tvm::records::OutputState::Off; }},
      {"streamBad", "Falha em destino de TX", ScenarioAspect::kStream,
       [](DemoRoomState& d) { d.destinationFailure = true; }},
      {"srtOff", "SRT desconectado", ScenarioAspect::kSrt,
       [](DemoRoomState& d) { d.srt = tvm::records::OutputState::Off; }},
      {"srtBad", "SRT instável", ScenarioAspect::kSrt,
       [](DemoRoomState& d) { d.srt = tvm::records::OutputState::Warn; }},
      {"audioSilent", "Silêncio no áudio", ScenarioAspect::kAudio, [](DemoRoomState& d) { d.silent = true; }},
      {"diskLow", "Disco quase cheio", ScenarioAspect::kNone, [](DemoRoomState& d) { d.diskPct = 3.2; }},
      {"offline", "Máquina sem comunicação", ScenarioAspect::kNone,
       [](DemoRoomState& d) { d.online = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word));
    // find_scenario gives a pointer into the scenario table, or null for an unknown word.
    // ASSERT_NE stops this row before the null is dereferenced.
    const Scenario* scenario = find_scenario(c.word);
    ASSERT_NE(scenario, nullptr);
    EXPECT_EQ(scenario->label, c.label);
    EXPECT_EQ(scenario->aspect, c.aspect);
    DemoRoomState staged = engine::demo_room_state(3);
    scenario->stage(staged);
    DemoRoomState expected = engine::demo_room_state(3);
    c.expect(expected);
    EXPECT_EQ(staged, expected);
  }
  // Lookup is case-sensitive: "RecordOff" differs from "recordOff" only in its first letter and is
  // not found. The empty word is not found either.
  EXPECT_EQ(find_scenario("RecordOff"), nullptr);
  EXPECT_EQ(find_scenario(""), nullptr);
}

// Stages three faults, then recover. Recover brings the state back to the base values while
// keeping the elapsed recording time.
TEST(Scenarios, StreamBadTurnsTheStreamBackOnAndRecoverRestoresAllButTheTime) {
  DemoRoomState demo = engine::demo_room_state(4);
  find_scenario("streamOff")->stage(demo);
  find_scenario("streamBad")->stage(demo);
  // "on" shows that streamBad switched the stream back on after the earlier streamOff, not just
  // set destinationFailure.
  EXPECT_EQ(tvm::records::word_of(demo.stream), "on");

  find_scenario("offline")->stage(demo);
  find_scenario("diskLow")->stage(demo);
  // recSeconds is set by hand after the faults, so the check below can tell whether recover keeps
  // it or resets it.
  demo.recSeconds = 4242;
  find_scenario("recover")->stage(demo);
  // The expected state is built from demo_room_state(0), with recSeconds kept at 4242 and diskPct
  // at 72.0. Recover on a state first built for index 4 therefore lands on these values.
  DemoRoomState expected = engine::demo_room_state(0);
  expected.recSeconds = 4242;
  expected.diskPct = 72.0;
  EXPECT_EQ(demo, expected);
  EXPECT_EQ(tvm::records::word_of(demo.rec), "on");
  EXPECT_TRUE(demo.online);
  EXPECT_FALSE(demo.destinationFailure);
}

// The configuration is in demo mode, with three rooms and every watched flag off, both per room
// and event-wide. A test can then see exactly which flag a scenario switched on.
class DemoRoutesTest : public ApiTest {
 protected:
  DemoRoutesTest() {
    state_->config.update([](records::Config& config) {
      config.mode = tvm::records::Mode::Demo;
      // The tests below pair roomId 1 with rooms[0], roomId 2 with rooms[1] and roomId 3 with
      // rooms[2].
      config.rooms.resize(3);
      for (records::Room& room : config.rooms) {
        room.expect = records::Monitor{false, false, false, false, false};
      }
      config.event.monitor = records::Monitor{false, false, false, false, false};
      // This existing destination on the third room lets the streamBad test show that a room which
      // already has one is left with only that one.
      config.rooms[2].destinations.push_back(records::Destination{"d1", "Canal", "manual", 1, "", true});
    });
  }
  // serve_table runs only after the base SetUp, so the routes see the configuration the
  // constructor already wrote into state_.
  void SetUp() override {
    ApiTest::SetUp();
    serve_table();
  }

  // fmt doubles the braces to emit literal ones. Room 2 and "recordOff" give the body
  // {"roomId":2,"scenario":"recordOff"}.
  std::optional<net::testing::RawResponse> stage(std::uint32_t room, std::string_view scenario) {
    return post_json("/api/demo/scenario", fmt::format(R"({{"roomId":{},"scenario":"{}"}})", room, scenario));
  }
  // Copies the room's state out of the with_demo_rooms callback, so the caller holds no reference
  // into the map. It gives nullopt when the id has no entry, which is how the tests tell that a
  // room kept no state.
  std::optional<DemoRoomState> staged(std::uint32_t room) {
    return state_->rooms.with_demo_rooms([room](hub::DemoRoomMap& rooms) -> std::optional<DemoRoomState> {
      const auto it = rooms.find(room);
      if (it == rooms.end()) return std::nullopt;
      return *it->second;
    });
  }
  // Counts the rooms that hold a staged state. The tests use it to show that unknown ids and
  // refusals add none.
  std::size_t staged_rooms() {
    return state_->rooms.with_demo_rooms([](hub::DemoRoomMap& rooms) { return rooms.size(); });
  }
  // Reads the saved file back and fails the test if it cannot be loaded. It then returns a default
  // Config so the caller can go on.
  records::Config saved_config() {
    auto loaded = config_on_disk();
    EXPECT_TRUE(loaded.ok());
    return loaded.ok() ? *loaded : records::Config();
  }
};

// The answer carries the scenario's label. Room 2's staged state gets recording off, and the
// record flag is saved both event-wide and on that room only, never on rooms[0].
TEST_F(DemoRoutesTest, RecordOffStagesTheRoomAndWatchesRecording) {
  const auto answer = stage(2, "recordOff");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"label":"Gravação interrompida","ok":true})");
  ASSERT_TRUE(staged(2));
  EXPECT_EQ(tvm::records::word_of(staged(2)->rec), "off");
  // recSeconds matches demo_room_state(2), so a room's first staged state starts from the base for
  // its own id.
  EXPECT_EQ(staged(2)->recSeconds, engine::demo_room_state(2).recSeconds);
  const records::Config saved = saved_config();
  EXPECT_TRUE(saved.event.monitor.record);
  EXPECT_TRUE(saved.rooms[1].expect.record);
  EXPECT_FALSE(saved.rooms[0].expect.record);
  EXPECT_FALSE(saved.event.monitor.stream);
  // take_dirty is true here because staging the scenario marked the feed changed.
  EXPECT_TRUE(state_->feed.take_dirty());
  // No audit row for a staged scenario.
  EXPECT_TRUE(audit().empty());
}

// Staging streamBad twice on room 1 adds exactly one destination. Room 3, which already had "d1",
// gets none added.
TEST_F(DemoRoutesTest, StreamBadGivesARoomWithoutDestinationsOne) {
  ASSERT_TRUE(stage(1, "streamBad"));
  ASSERT_TRUE(stage(1, "streamBad"));
  ASSERT_TRUE(stage(3, "streamBad"));
  const records::Config config = state_->config.copy();
  ASSERT_EQ(config.rooms[0].destinations.size(), 1u);
  const records::Destination& added = config.rooms[0].destinations[0];
  EXPECT_EQ(added.name, "YouTube Principal");
  EXPECT_EQ(added.kind, "manual");
  EXPECT_EQ(added.channel, 1);
  EXPECT_EQ(added.url, "");
  EXPECT_TRUE(added.required);
  // Only the generated id's length of seven and its leading 'd' are fixed. The remaining
  // characters are not checked.
  ASSERT_EQ(added.id.size(), 7u);
  EXPECT_EQ(added.id[0], 'd');
  EXPECT_TRUE(config.rooms[0].expect.stream);
  ASSERT_EQ(config.rooms[2].destinations.size(), 1u);
  EXPECT_EQ(config.rooms[2].destinations[0].id, "d1");
  // Dereferenced without a check, since the stages above must have kept a state for room 1.
  EXPECT_TRUE(staged(1)->destinationFailure);
}

// offline, diskLow and recover all have aspect kNone. Once the earlier flag is cleared, none of
// them marks the feed changed, yet recover still resets the staged room.
TEST_F(DemoRoutesTest, RowsWithoutAnAspectLeaveTheConfigurationAlone) {
  ASSERT_TRUE(stage(1, "recordOff"));
  (void)state_->feed.take_dirty();
  // Taken after clearing the flag that recordOff left. The event name read from disk is compared
  // again at the end as a sign that the saved configuration stayed the same.
  const std::string before = saved_config().event.name;
  for (const std::string_view word : {"offline", "diskLow", "recover"}) {
    const auto answer = stage(1, word);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << word;
  }
  EXPECT_FALSE(state_->feed.take_dirty());
  EXPECT_TRUE(staged(1)->online);
  EXPECT_EQ(staged(1)->diskPct, 72.0);
  EXPECT_EQ(tvm::records::word_of(staged(1)->rec), "on");
  // Flags switched on by an earlier scenario stay on.
  EXPECT_TRUE(state_->config.copy().rooms[0].expect.record);
  EXPECT_EQ(saved_config().event.name, before);
}

// Id 999 names no configured room. The route still answers ok with the label and switches on the
// event-wide audio flag, but keeps no staged state.
TEST_F(DemoRoutesTest, AnIdOfNoRoomGetsItsAnswerButKeepsNoState) {
  const auto answer = stage(999, "audioSilent");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"label":"Silêncio no áudio","ok":true})");
  EXPECT_EQ(staged_rooms(), 0u);
  // Only the event-wide flag changes.
  const records::Config config = state_->config.copy();
  EXPECT_TRUE(config.event.monitor.audio);
  for (const records::Room& room : config.rooms) EXPECT_FALSE(room.expect.audio);
  // A hundred more unknown ids, each answered, still add no entries, so the demo map cannot grow
  // from ids outside the configuration.
  for (std::uint32_t id = 100; id < 200; ++id) ASSERT_TRUE(stage(id, "diskLow"));
  EXPECT_EQ(staged_rooms(), 0u);
}

// An unknown word gives 400, a bad or incomplete body gives 422, and real mode gives 400. None of
// them stages a room, flips a flag or writes the configuration file.
TEST_F(DemoRoutesTest, RefusalsStageNothing) {
  const auto unknown = stage(1, "RecordOff");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(unknown->body, R"({"error":"cenário desconhecido","ok":false})");

  // A roomId of -1 is refused with 422 rather than the scenario's 400. A body lacking "scenario"
  // is refused the same way, with a message naming the missing field.
  const auto bad = post_json("/api/demo/scenario", R"({"roomId":-1,"scenario":"recordOff"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 422);
  const auto missing = post_json("/api/demo/scenario", R"({"roomId":1})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 422);
  EXPECT_NE(missing->body.find("missing field `scenario`"), std::string::npos) << missing->body;

  // The mode is changed in memory only. Since "recordOff" is a valid word, real mode alone
  // accounts for the 400 and its message.
  state_->config.update([](records::Config& config) { config.mode = tvm::records::Mode::Real; });
  const auto real = stage(1, "recordOff");
  ASSERT_TRUE(real);
  EXPECT_EQ(real->status, 400);
  EXPECT_EQ(real->body, R"({"error":"cenários só funcionam no modo demonstração","ok":false})");

  EXPECT_EQ(staged_rooms(), 0u);
  EXPECT_FALSE(state_->config.copy().event.monitor.record);
  // No file exists at the end, so neither the refusals nor the mode change through config.update
  // saved anything.
  EXPECT_FALSE(std::filesystem::exists(config_path()));
}

}  // namespace
}  // namespace tvm::server
