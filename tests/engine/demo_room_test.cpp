// The demonstration rooms: staged states, the readings built from them, the
// counters a cycle moves on, and the loop handing readings to the evaluation.

#include "engine/demo_room.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hub/central_state.h"
#include "runtime/runtime_test_util.h"
#include "runtime/unbounded_queue.h"

namespace tvm::engine {
namespace {

using namespace std::chrono_literals;
using records::DemoRoomState;
using records::Room;
using records::Sample;

// The largest draw, used to reach the top end of each drawn range.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const std::string kDemoNow = "2025-05-10T14:00:00.000-03:00";

// Hands out the given draws in turn, starting over at the end, and counts them.
struct Draws {
  // Must hold at least one value: the draw lambda takes taken modulo the size, so an empty list
  // would divide by zero.
  std::vector<std::uint64_t> values;
  // Counts every draw made so far, so a test can check how many figures a reading drew.
  std::size_t taken = 0;
};

// The lambda holds the shared Draws, so every copy of the sources advances one counter that the
// test can still read. The clock source always returns kDemoNow.
DemoSources fixed_sources(std::shared_ptr<Draws> draws) {
  return DemoSources{[draws] { return draws->values[draws->taken++ % draws->values.size()]; },
                     [] { return kDemoNow; }};
}

// Builds a numbered room and sets its kind from the given text, so tests can try "obs" against
// other spellings.
Room demo_room(std::uint32_t id, std::string kind = "vmix") {
  Room room = records::new_numbered_room(id);
  room.kind = decltype(room.kind)::from_text(std::move(kind));
  return room;
}

// The expected figures fit recSeconds = id * 97 + 1800 and file bytes = id * 900'000'000 +
// 3'500'000'000. For example, room 4 gives 2188 s and 7'100'000'000 bytes. The last row's
// expectations use 64-bit arithmetic, so only the disk figure wraps.
TEST(DemoRoomState, StagedStatesOfTheDefaultRoomsAndTheFileSize) {
  struct Case {
    std::uint32_t id;
    const char* rec;
    const char* multi;
    const char* srt;
    bool silent;
    std::uint64_t recSeconds;
    double diskPct;
    std::uint64_t fileBytes;
  };
  // Each room after the first differs in one staged state: 4 does not record, 6 has a warning
  // link, 7 has its multicorder off and 8 is silent.
  const Case cases[] = {
      {1, "on", "on", "on", false, 1897, 77, 4'400'000'000},
      {4, "off", "on", "on", false, 2188, 53, 7'100'000'000},
      {5, "on", "on", "on", false, 2285, 45, 8'000'000'000},
      {6, "on", "on", "warn", false, 2382, 82, 8'900'000'000},
      {7, "on", "off", "on", false, 2479, 74, 9'800'000'000},
      {8, "on", "on", "on", true, 2576, 66, 10'700'000'000},
      // The disk figure is worked out in 32 bits: the largest id wraps.
      {0xFFFFFFFF, "on", "on", "on", false, 0xFFFFFFFFULL * 97 + 1800, 79,
       0xFFFFFFFFULL * 900'000'000 + 3'500'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const DemoRoomState demo = demo_room_state(c.id);
    EXPECT_EQ(tvm::records::word_of(demo.rec), c.rec);
    EXPECT_EQ(tvm::records::word_of(demo.multi), c.multi);
    // Streaming is staged on for every room in the table, as are online and a working destination.
    EXPECT_EQ(tvm::records::word_of(demo.stream), "on");
    EXPECT_EQ(tvm::records::word_of(demo.srt), c.srt);
    EXPECT_EQ(demo.silent, c.silent);
    EXPECT_EQ(demo.recSeconds, c.recSeconds);
    EXPECT_EQ(demo.diskPct, c.diskPct);
    EXPECT_TRUE(demo.online);
    EXPECT_FALSE(demo.destinationFailure);
    EXPECT_EQ(initial_demo_file_bytes(c.id), c.fileBytes);
  }
}

// The draws map linearly onto their ranges. Zero gives the bottom, kMax comes just under the top
// and 1 << 63 gives the midpoint. Kbps spans 12000 to 17500, so the midpoint is 14750. Latency is
// 2 plus the top four bits of its draw, so 0xF << 60 gives 17.
TEST(DemoReading, ASoundVmixRoomReadsEveryFigureInDrawOrder) {
  // latency, left level, right factor, kbps, cpu
  auto draws = std::make_shared<Draws>(Draws{{0xFULL << 60, 0, kMax, 1ULL << 63, 0}});
  // The counter is passed by reference: a recording reading adds 2000 bytes per millisecond to it,
  // so 1500 ms adds 3'000'000.
  std::uint64_t file_bytes = initial_demo_file_bytes(1);
  const Sample s =
      simulate_demo_reading(demo_room(1), demo_room_state(1), 1500ms, file_bytes, fixed_sources(draws));

  // One draw for each random figure, in the order listed above.
  EXPECT_EQ(draws->taken, 5U);
  EXPECT_TRUE(s.ok);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.software, "vMix");
  EXPECT_EQ(s.version, "28.0.0.42");
  EXPECT_EQ(s.edition, "DEMO");
  EXPECT_EQ(s.latencyMs, 17U);
  EXPECT_EQ(s.rec.word(), "on");
  EXPECT_EQ(s.multi.word(), "on");
  EXPECT_EQ(s.stream.word(), "on");
  // The reading reports the staged seconds as they stand and does not advance them itself.
  EXPECT_EQ(s.recDuration, 1897U);
  EXPECT_EQ(s.program, "CAM A · Palco");
  EXPECT_EQ(s.previewInput, "CAM B · Plateia");
  EXPECT_DOUBLE_EQ(*s.audioL, 0.12);
  // The right level is the left level times a factor drawn just below 1.1, so it stays strictly
  // under 0.132.
  EXPECT_NEAR(*s.audioR, 0.12 * 1.1, 1e-12);
  EXPECT_LT(*s.audioR, 0.12 * 1.1);
  EXPECT_EQ(s.audioMuted, false);
  EXPECT_EQ(s.fps, 59.94);
  EXPECT_DOUBLE_EQ(*s.kbps, 14750.0);
  EXPECT_DOUBLE_EQ(*s.cpu, 18.0);
  // The disk figure comes straight from the staged diskPct.
  EXPECT_EQ(s.demoDisk, 77.0);
  EXPECT_EQ(s.demoFile, 4'403'000'000U);
  EXPECT_EQ(file_bytes, 4'403'000'000U);
  // Streaming on yields a single entry for channel 1, marked on while destinations do not fail.
  EXPECT_EQ(s.streamChannels, (std::vector<std::pair<std::uint8_t, bool>>{{1, true}}));
  EXPECT_TRUE(s.destinationStates.empty());  // the numbered room has no destinations
  // Nothing a real source adds on its own.
  EXPECT_FALSE(s.recFile || s.streamDuration || s.preset || s.masterVolume || s.inputsCount || s.agent ||
               s.agentFile || s.link || s.warning || s.previewImage);
  EXPECT_FALSE(s.agentChecked || s.agentLost);
}

// Each case repeats one draw for every figure, so both extremes and the midpoint of the draw space
// are tried.
TEST(DemoReading, RandomFiguresStayInsideTheirRanges) {
  struct Case {
    std::uint64_t draw;
    std::uint64_t latency;
  };
  // The latency values show the top-four-bits rule: 0x7FFF... gives 2 + 7 = 9 and 0x8000... gives
  // 2 + 8 = 10.
  for (const Case c :
       {Case{0, 2}, Case{kMax, 17}, Case{0x7FFFFFFFFFFFFFFF, 9}, Case{0x8000000000000000, 10}}) {
    SCOPED_TRACE(c.draw);
    auto draws = std::make_shared<Draws>(Draws{{c.draw}});
    std::uint64_t file_bytes = 0;
    const Sample s =
        simulate_demo_reading(demo_room(2), demo_room_state(2), 1000ms, file_bytes, fixed_sources(draws));
    EXPECT_EQ(s.latencyMs, c.latency);
    EXPECT_GE(*s.audioL, 0.12);
    EXPECT_LT(*s.audioL, 0.75);
    EXPECT_LE(*s.audioR, 1.0);
    EXPECT_LE(*s.audioR, *s.audioL * 1.1);
    EXPECT_GE(*s.kbps, 12000.0);
    EXPECT_LT(*s.kbps, 17500.0);
    EXPECT_GE(*s.cpu, 18.0);
    EXPECT_LT(*s.cpu, 46.0);
  }
}

TEST(DemoReading, StagedStatesShapeTheReading) {
  // All blocks share this one draw and one file counter, so each block sees the counter as the
  // previous block left it.
  auto draws = std::make_shared<Draws>(Draws{{0}});
  const DemoSources sources = fixed_sources(draws);
  // Room 4 is read first, so the counter must still be 100 afterwards, proving a non-recording
  // room adds nothing.
  std::uint64_t file_bytes = 100;

  {
    SCOPED_TRACE("room 4 does not record: no duration, no file, the counter stays");
    const Sample s = simulate_demo_reading(demo_room(4), demo_room_state(4), 1500ms, file_bytes, sources);
    EXPECT_EQ(s.rec.word(), "off");
    EXPECT_FALSE(s.recDuration);
    EXPECT_FALSE(s.demoFile);
    EXPECT_EQ(file_bytes, 100U);
  }
  {
    SCOPED_TRACE("room 8 is silent: two constant levels, nothing drawn for them");
    // Resetting the count isolates the draws made by this reading alone.
    draws->taken = 0;
    const Sample s = simulate_demo_reading(demo_room(8), demo_room_state(8), 1500ms, file_bytes, sources);
    EXPECT_EQ(s.audioL, 0.0003);
    EXPECT_EQ(s.audioR, 0.0003);
    // The fixed silent levels skip the two level draws, leaving three of the usual five.
    EXPECT_EQ(draws->taken, 3U);  // latency, kbps, cpu
  }
  {
    // Room 7 stages its multicorder off, yet an OBS room reports "na" instead.
    SCOPED_TRACE("an OBS room reports no multicorder whatever its state");
    const Sample s =
        simulate_demo_reading(demo_room(7, "obs"), demo_room_state(7), 1500ms, file_bytes, sources);
    EXPECT_EQ(s.software, "OBS");
    EXPECT_EQ(s.version, "31.0.2");
    EXPECT_EQ(s.multi.word(), "na");
  }
  {
    // An uppercase kind falls back to vMix, so the staged multicorder state "off" shows through.
    SCOPED_TRACE("only the exact word obs counts");
    const Sample s =
        simulate_demo_reading(demo_room(7, "OBS"), demo_room_state(7), 1500ms, file_bytes, sources);
    EXPECT_EQ(s.software, "vMix");
    EXPECT_EQ(s.multi.word(), "off");
  }
  {
    SCOPED_TRACE("streaming off: no channel");
    DemoRoomState demo = demo_room_state(1);
    demo.stream = tvm::records::OutputState::Off;
    const Sample s = simulate_demo_reading(demo_room(1), demo, 1500ms, file_bytes, sources);
    EXPECT_EQ(s.stream.word(), "off");
    EXPECT_TRUE(s.streamChannels.empty());
  }
}

// An offline room draws nothing and leaves the file counter alone. Its whole sample is a default
// Sample with only the software name and the error set.
TEST(DemoReading, OfflineRoomAnswersNothingButItsError) {
  auto draws = std::make_shared<Draws>(Draws{{0}});
  DemoRoomState demo = demo_room_state(3);
  demo.online = false;
  std::uint64_t file_bytes = 100;
  const Sample s = simulate_demo_reading(demo_room(3, "obs"), demo, 1500ms, file_bytes, fixed_sources(draws));

  Sample expected;
  expected.software = "OBS";
  expected.error = "sem resposta (simulado)";
  EXPECT_EQ(s, expected);
  EXPECT_EQ(file_bytes, 100U);
  EXPECT_EQ(draws->taken, 0U);
}

// The expected names fit (recSeconds / 40 + room id) mod 4 over the order A, B, PPT, C. For
// example, room 1 at 1960 s gives 49 + 1 = 50, and 50 mod 4 = 2, so PPT. Rows 1919 and 1920 test
// the step boundary.
TEST(DemoReading, ProgramInputMovesEveryFortySecondsOfRecording) {
  struct Case {
    std::uint32_t room;
    std::uint64_t recSeconds;
    const char* program;
  };
  const Case cases[] = {
      {1, 1897, "CAM A · Palco"},   {1, 1919, "CAM A · Palco"}, {1, 1920, "CAM B · Plateia"},
      {1, 1960, "PPT · Slides"},    {1, 2000, "CAM C · Mesa"},  {1, 2040, "CAM A · Palco"},
      {2, 1897, "CAM B · Plateia"}, {0, 0, "CAM A · Palco"},
  };
  auto draws = std::make_shared<Draws>(Draws{{0}});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "room " << c.room << " at " << c.recSeconds << " s");
    DemoRoomState demo = demo_room_state(c.room);
    // Only the recording time changes between cases. The draw does not influence the program name.
    demo.recSeconds = c.recSeconds;
    std::uint64_t file_bytes = 0;
    EXPECT_EQ(
        simulate_demo_reading(demo_room(c.room), demo, 1500ms, file_bytes, fixed_sources(draws)).program,
        c.program);
  }
}

// The on and off rows carry the same RTT and loss figures and differ only in state. Warn switches
// to the higher RTT and loss.
TEST(DemoReading, SrtRowFollowsTheStagedLink) {
  auto draws = std::make_shared<Draws>(Draws{{0}});
  struct Case {
    const char* srt;
    records::SrtRt row;
  };
  const Case cases[] = {
      {"on",
       {"SRT Palco", records::OutputState::On, "RTT 22 ms · perda 0% (simulado)", "captura", 8.2, 0.0, 0.2,
        22.0}},
      {"warn",
       {"SRT Palco", records::OutputState::Warn, "RTT 151 ms · perda 6% (simulado)", "captura", 8.2, 6.0, 9.0,
        151.0}},
      {"off",
       {"SRT Palco", records::OutputState::Off, "RTT 22 ms · perda 0% (simulado)", "captura", 8.2, 0.0, 0.2,
        22.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.srt);
    DemoRoomState demo = demo_room_state(1);
    demo.srt = *tvm::records::parse_word<tvm::records::OutputState>(c.srt);
    std::uint64_t file_bytes = 0;
    const Sample s = simulate_demo_reading(demo_room(1), demo, 1500ms, file_bytes, fixed_sources(draws));
    EXPECT_EQ(s.srtDetail, std::vector<records::SrtRt>{c.row});
  }
}

// Every destination gets the same state, the same detail and the clock's text as checkedAt, and
// the required flag is carried over. The map is keyed by id, so of the two "yt" entries only the
// later one remains.
TEST(DemoReading, DestinationsAllAnswerOrAllFail) {
  Room room = demo_room(2);
  room.destinations = {{"yt", "YouTube", "youtube", 1, "https://example.test/live", true},
                       {"ch2", "Canal 2", "vmix-channel", 2, "", false},
                       {"site", "Site", "http", 1, "http://127.0.0.1/", true},
                       {"yt", "YouTube reserva", "manual", 1, "", false}};
  auto draws = std::make_shared<Draws>(Draws{{0}});
  struct Case {
    bool failure;
    const char* state;
    const char* detail;
    bool channel_on;
  };
  for (const Case c : {Case{false, "on", "recebendo (simulado)", true},
                       Case{true, "error", "sem ingest (simulado)", false}}) {
    SCOPED_TRACE(c.state);
    DemoRoomState demo = demo_room_state(2);
    demo.destinationFailure = c.failure;
    std::uint64_t file_bytes = 0;
    const Sample s = simulate_demo_reading(room, demo, 1500ms, file_bytes, fixed_sources(draws));

    const records::DestState state = records::parse_word<records::DestState>(c.state).value();
    const std::map<std::string, records::DestinationState> expected = {
        {"ch2", {"ch2", "Canal 2", "vmix-channel", state, c.detail, kDemoNow, false}},
        {"site", {"site", "Site", "http", state, c.detail, kDemoNow, true}},
        {"yt", {"yt", "YouTube reserva", "manual", state, c.detail, kDemoNow, false}},  // the later one wins
    };
    EXPECT_EQ(s.destinationStates, expected);
    // The stream keeps a single channel 1 entry even though one destination names channel 2. That
    // entry is on only while destinations answer.
    EXPECT_EQ(s.streamChannels, (std::vector<std::pair<std::uint8_t, bool>>{{1, c.channel_on}}));
  }
}

// A central state with the demo rooms and the pollMs a test sets, and an
// evaluation that keeps what it is given.
class DemoCycleTest : public ::testing::Test {
 protected:
  // Wires the context to the shared state and records every reading that the cycle evaluates.
  DemoCycleTest() {
    context_.state = state_;
    context_.evaluate = [this](std::uint32_t room_id, Sample sample) {
      // A cycle must only report the room it was given.
      EXPECT_EQ(room_id, room_.id);
      readings_.push_back(std::move(sample));
    };
  }

  void set_poll_ms(std::uint64_t poll_ms) {
    state_->config.update([&](records::Config& config) { config.settings.pollMs = poll_ms; });
  }

  // Copies the room's staged entry out while the demo room map is held, so the test can read it
  // afterwards. Returns nullopt when the room has no entry.
  std::optional<DemoRoomState> staged() {
    return state_->rooms.with_demo_rooms([&](hub::DemoRoomMap& rooms) {
      std::optional<DemoRoomState> out;
      if (const auto it = rooms.find(room_.id); it != rooms.end()) out = *it->second;
      return out;
    });
  }
  // Requires the room to be staged already, because at() throws when the entry is missing.
  template <class F>
  void change_staged(F&& f) {
    state_->rooms.with_demo_rooms([&](hub::DemoRoomMap& rooms) { f(*rooms.at(room_.id)); });
  }

  // Returns the pause that the cycle chose before the next reading.
  std::chrono::milliseconds cycle() { return run_demo_cycle(room_, context_, file_bytes_, sources_); }

  std::shared_ptr<hub::CentralState> state_ = std::make_shared<hub::CentralState>();
  PollContext context_;
  Room room_ = demo_room(1);
  std::uint64_t file_bytes_ = initial_demo_file_bytes(1);
  std::shared_ptr<Draws> draws_ = std::make_shared<Draws>(Draws{{0}});
  DemoSources sources_ = fixed_sources(draws_);
  std::vector<Sample> readings_;
};

// The table fits a pause equal to pollMs clamped to 500..10000 ms. The recording time advances by
// the whole seconds of that pause, at least one. The file grows by 2000 bytes per millisecond. For
// example, 2999 ms gives 2 s and 5'998'000 bytes, and 60000 ms is cut to 10000 ms.
TEST_F(DemoCycleTest, EachCycleMovesRecordingTimeAndFileSizeByPollMs) {
  struct Case {
    std::uint64_t pollMs;
    std::chrono::milliseconds pause;
    std::uint64_t seconds;  // per cycle
    std::uint64_t bytes;    // per cycle
  };
  const Case cases[] = {
      {1500, 1500ms, 1, 3'000'000}, {500, 500ms, 1, 1'000'000}, {2999, 2999ms, 2, 5'998'000},
      {100, 500ms, 1, 1'000'000},   {0, 500ms, 1, 1'000'000},   {60000, 10000ms, 10, 20'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pollMs);
    // Clearing the map lets ensure_demo_room_state stage a fresh state for each case.
    state_->rooms.with_demo_rooms([](hub::DemoRoomMap& rooms) { rooms.clear(); });
    ensure_demo_room_state(context_, room_.id);
    file_bytes_ = initial_demo_file_bytes(room_.id);
    readings_.clear();
    set_poll_ms(c.pollMs);
    for (std::uint64_t k = 0; k < 3; ++k) {
      EXPECT_EQ(cycle(), c.pause);
      ASSERT_EQ(readings_.size(), k + 1);
      // The reading shows the time before the cycle's step.
      EXPECT_EQ(readings_[k].recDuration, 1897 + k * c.seconds);
      // Unlike the time, the file size already includes this cycle's bytes.
      EXPECT_EQ(readings_[k].demoFile, 4'400'000'000 + (k + 1) * c.bytes);
    }
    EXPECT_EQ(staged()->recSeconds, 1897 + 3 * c.seconds);
  }
}

// Staging only adds an entry when none exists, so a state placed earlier by the scenario is kept
// as it was.
TEST_F(DemoCycleTest, StartKeepsAStateTheScenarioMadeFirst) {
  state_->rooms.with_demo_rooms([](hub::DemoRoomMap& rooms) {
    auto demo = std::make_shared<DemoRoomState>(demo_room_state(1));
    demo->online = false;
    rooms[1] = demo;
  });
  ensure_demo_room_state(context_, room_.id);
  EXPECT_FALSE(staged()->online);
}

// An offline room still advances its recording time, by one second per 1500 ms cycle, but it adds
// no file bytes. Changes to the staged state take effect at the next cycle.
TEST_F(DemoCycleTest, OfflineRoomStillRecordsAndChangesShowNextCycle) {
  set_poll_ms(1500);
  ensure_demo_room_state(context_, room_.id);
  change_staged([](DemoRoomState& demo) { demo.online = false; });
  cycle();
  cycle();
  ASSERT_EQ(readings_.size(), 2U);
  EXPECT_FALSE(readings_[1].ok);
  EXPECT_EQ(readings_[1].error, "sem resposta (simulado)");
  EXPECT_EQ(staged()->recSeconds, 1899U);
  EXPECT_EQ(file_bytes_, initial_demo_file_bytes(1));

  // Once recording is off, the cycle stops advancing the seconds, so they stay at 1899.
  change_staged([](DemoRoomState& demo) {
    demo.online = true;
    demo.rec = tvm::records::OutputState::Off;
  });
  cycle();
  EXPECT_TRUE(readings_[2].ok);
  EXPECT_EQ(readings_[2].rec.word(), "off");
  EXPECT_FALSE(readings_[2].recDuration);
  EXPECT_EQ(staged()->recSeconds, 1899U);
}

// Without an entry, the cycle reads the room's default staged state, so it shows 1897 rather than
// the 5000 set before the erase. Nothing is advanced or stored.
TEST_F(DemoCycleTest, RemovedStateIsSimulatedAfreshAndNoLongerCounts) {
  set_poll_ms(1500);
  ensure_demo_room_state(context_, room_.id);
  change_staged([](DemoRoomState& demo) { demo.recSeconds = 5000; });
  state_->rooms.with_demo_rooms([](hub::DemoRoomMap& rooms) { rooms.erase(1); });

  cycle();
  cycle();
  ASSERT_EQ(readings_.size(), 2U);
  EXPECT_EQ(readings_[1].recDuration, 1897U);
  EXPECT_FALSE(staged());  // the cycle never puts an entry back

  // Restaging starts over from the default, so a single cycle gives 1898.
  ensure_demo_room_state(context_, room_.id);
  cycle();
  EXPECT_EQ(staged()->recSeconds, 1898U);
}

class DemoLoopTest : public runtime::testing::RuntimeTest {};

TEST_F(DemoLoopTest, PostsReadingsThroughTheContextUntilCancelled) {
  auto [sender, receiver] = runtime::make_unbounded_queue<std::pair<std::uint32_t, Sample>>();
  // Each evaluated reading is pushed into the queue together with its room id, so the test can
  // wait on the receiver.
  PollContext context{std::make_shared<hub::CentralState>(),
                      [sender = std::move(sender)](std::uint32_t room_id, Sample sample) {
                        sender.send({room_id, std::move(sample)});
                      }};
  // Room 6's default state has its SRT link on warning, which the first reading must show.
  auto task = runtime::spawn(*runtime_, run_demo_room(demo_room(6, "obs"), context));

  const std::optional<std::pair<std::uint32_t, Sample>> first = run(receiver.recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 6U);
  EXPECT_TRUE(first->second.ok);
  EXPECT_EQ(first->second.software, "OBS");
  EXPECT_EQ(first->second.srtDetail.at(0).state.word(), "warn");
  // The loop stages the room's state on its own, without the test calling ensure_demo_room_state.
  const bool staged =
      context.state->rooms.with_demo_rooms([](hub::DemoRoomMap& rooms) { return rooms.count(6) == 1; });
  EXPECT_TRUE(staged);

  // After cancelling, join yields false and the task reports that it ended by cancellation.
  task.cancel();
  EXPECT_FALSE(run(task.join()));
  EXPECT_EQ(task.end(), runtime::TaskEnd::kCancelled);
}

}  // namespace
}  // namespace tvm::engine
