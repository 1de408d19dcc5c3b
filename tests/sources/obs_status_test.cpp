// Readings of an OBS instance: end to end against the simulated OBS, figure
// by figure against a scripted one, and the pacing of reconnections with a
// driven clock.

#include "sources/obs_status.h"

#include "runtime/runtime_test_util.h"
#include "simulators/obs_screenshot_jpeg.h"
#include "simulators/obs_simulator.h"
#include "sources/obs_test_util.h"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tvm::sources {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using records::Sample;
using records::SrtRt;
using records::json::Document;
using runtime::testing::within;
using sources::testing::Seen;
using Clock = std::chrono::steady_clock;

// A monotonic clock that stands still at its base plus what the test adds.
class FakeClock {
 public:
  // The time is the fixed base plus the shared offset, so every copy of this clock, and every
  // function taken from it, reads the same moment.
  Clock::time_point now() const { return base_ + Clock::duration(offset_->load()); }
  // Offsets are kept as raw tick counts in an atomic, so the reader's side can read them while the
  // test moves the clock.
  void advance(Clock::duration by) { offset_->fetch_add(by.count()); }
  // Stores the distance from the base, so later calls to advance count from the given time point.
  void set(Clock::time_point when) { offset_->store((when - base_).count()); }
  // Copies the shared offset pointer and the base, so the returned callable outlives this object
  // and still follows later advances made through any copy.
  std::function<Clock::time_point()> function() const {
    auto offset = offset_;
    auto base = base_;
    return [offset, base] { return base + Clock::duration(offset->load()); };
  }

 private:
  // Taken once from the real steady clock when the object is built; after that only the offset
  // moves.
  Clock::time_point base_ = Clock::now();
  // Shared, not owned, so that passing a FakeClock by value, as read_series does, still lets the
  // test drive the copy's time.
  std::shared_ptr<std::atomic<Clock::duration::rep>> offset_ =
      std::make_shared<std::atomic<Clock::duration::rep>>(0);
};

// The reader takes its time only from the fake clock, so retry holds and screenshot intervals move
// only when a test advances or sets it.
ObsReaderHooks quick_hooks(const FakeClock& clock) {
  ObsReaderHooks hooks;
  hooks.clock = clock.function();
  hooks.timings = {2'000ms, 2'000ms, 300ms};
  return hooks;
}

// The default password matches the simulator started with "pelut", and preview "auto" makes
// readings take screenshots unless a test changes the kind.
records::Room obs_room(std::uint16_t port, std::string password = "pelut") {
  records::Room room;
  room.name = "Sala 03";
  room.kind = tvm::records::SourceKind::Obs;
  room.host = "127.0.0.1";
  room.port = port;
  room.password = std::move(password);
  room.preview.kind = "auto";
  return room;
}

// The expected row for one SRT input, with its state parsed from the same word the reader reports;
// every row names "entrada" as its source.
SrtRt srt(std::string name, std::string state, std::string detail) {
  SrtRt row;
  row.name = std::move(name);
  row.state = records::KeptWord<records::OutputState>::from_text(state);
  row.detail = std::move(detail);
  row.source = "entrada";
  return row;
}

using ObsStatusTest = sources::testing::ScriptedObsTest;

// ---- end to end against the simulated OBS ------------------------------------------

// Readings of one state at the given clock offsets; before each reading after
// the first, waits (bounded) for a meter event newer than the previous one.
asio::awaitable<std::vector<Sample>> read_series(records::Room room, std::uint64_t previewMs, FakeClock clock,
                                                 std::vector<Clock::duration> advances) {
  // One ObsLinkState is kept across the whole series, so the first reading opens the connection
  // and the later readings reuse it.
  std::vector<Sample> out;
  ObsLinkState state;
  ObsReaderHooks hooks = quick_hooks(clock);
  // Each step is added before its reading, so the first entry also offsets the first reading; {0s}
  // gives a single reading at the clock's base.
  for (Clock::duration advance : advances) {
    clock.advance(advance);
    out.push_back(co_await read_obs_status(room, state, previewMs, hooks));
  }
  co_return out;
}

asio::awaitable<sources::ObsMeters> wait_for_meters(ObsLinkState& state) {
  // Real time, not the fake clock, because meter events come from the server as real time passes;
  // the 3 s bound keeps a silent server from hanging the test.
  const auto limit = Clock::now() + 3s;
  // Stops early once there is no client or it has died, because no events can come after that.
  while (state.client && state.client->alive() && !state.client->meters().updatedAt && Clock::now() < limit) {
    co_await runtime::sleep_for(5ms);
  }
  // Without a client this returns meters with no stamp, which the caller treats as no meters at
  // all.
  co_return state.client ? state.client->meters() : sources::ObsMeters{};
}

// The readings of one connection, with the meters as they stood between the first reading and the
// two timed ones.
struct MeteredReadings {
  Sample first;
  sources::ObsMeters meters;
  Sample fresh;
  Sample stale;
};

// A reading, then one once the meters have come (clock 2.999 s past the
// meters' stamp), then one 5.999 s past it.
asio::awaitable<MeteredReadings> read_with_meters(records::Room room, FakeClock clock) {
  MeteredReadings out;
  ObsLinkState state;
  ObsReaderHooks hooks = quick_hooks(clock);
  // This reading opens the connection, so the client exists before meter events are awaited.
  out.first = co_await read_obs_status(room, state, 2000, hooks);
  out.meters = co_await wait_for_meters(state);
  // If no meter event ever came, fresh and stale stay default Samples and the test's assertions on
  // them fail.
  if (!out.meters.updatedAt) co_return out;
  // 2.999 s past the stamp, just under the age at which levels are dropped.
  clock.set(*out.meters.updatedAt + 2'999ms);
  out.fresh = co_await read_obs_status(room, state, 2000, hooks);
  // 5.999 s past the stamp; the stale reading then expects no levels.
  clock.set(*out.meters.updatedAt + 3s + 2'999ms);
  out.stale = co_await read_obs_status(room, state, 2000, hooks);
  co_return out;
}

TEST_F(ObsStatusTest, AFullReadingOfTheSimulatedObs) {
  simulators::ObsSimulatorSettings settings;
  // Every meter reading from the simulator is 0.5, which fixes the left level checked below, with
  // the right level at 0.45.
  settings.meter_level = [] { return 0.5; };
  // Port 0 lets the simulator take any free port, and the chosen port is returned.
  auto port = simulators::start_obs_simulator(*runtime_, "127.0.0.1", 0, settings);
  ASSERT_TRUE(port.ok()) << port.error();
  records::Room room = obs_room(*port);
  // Padded, empty and repeated names: the expected rows show names trimmed, empty ones skipped and
  // duplicates asked twice.
  room.srtInputs = {"  SRT Palco ", "", "SRT Palco"};

  FakeClock clock;
  const MeteredReadings out = run(within(read_with_meters(room, clock)));

  const Sample& s = out.first;
  EXPECT_TRUE(s.ok);
  EXPECT_FALSE(s.error.has_value()) << *s.error;
  EXPECT_EQ(s.software, "OBS");
  EXPECT_EQ(s.multi.word(), "na");
  EXPECT_EQ(s.version, "31.0.2");
  EXPECT_EQ(s.edition, "WebSocket 5.5.4");
  EXPECT_TRUE(s.latencyMs.has_value());
  EXPECT_EQ(s.rec.word(), "on");
  EXPECT_TRUE(s.recDuration.has_value());
  EXPECT_EQ(s.stream.word(), "on");
  EXPECT_TRUE(s.streamDuration.has_value());
  EXPECT_EQ(s.congestion, 0.0);
  EXPECT_TRUE(s.outBytes.has_value());
  EXPECT_EQ(s.cpu, 12.5);
  EXPECT_EQ(s.mem, 512.0);
  EXPECT_EQ(s.fps, 60.0);
  // The simulator reports 250000 of disk space and the reading divides it by 1024.
  EXPECT_EQ(s.diskFreeGb, 250000.0 / 1024.0);
  EXPECT_EQ(s.skippedTotal, 0u);
  EXPECT_TRUE(s.framesTotal.has_value());
  EXPECT_EQ(s.program, "Cena Palco");
  const std::vector<SrtRt> rows = {srt("SRT Palco", "on", "PLAYING"), srt("SRT Palco", "on", "PLAYING")};
  EXPECT_EQ(s.srtDetail, rows);
  ASSERT_TRUE(s.previewImage.has_value());
  const std::string_view jpeg = simulators::obs_screenshot_jpeg();
  // The preview is compared byte for byte with the simulator's own screenshot JPEG.
  EXPECT_EQ(*s.previewImage, std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()));
  EXPECT_FALSE(s.audioMuted.has_value());
  EXPECT_FALSE(s.agentChecked);
  EXPECT_TRUE(s.streamChannels.empty());

  // The meters: the simulator's "Mic" at 0.5 and 0.9 x 0.5, folded at once.
  ASSERT_TRUE(out.meters.updatedAt.has_value());
  ASSERT_TRUE(out.fresh.audioL.has_value());
  ASSERT_TRUE(out.fresh.audioR.has_value());
  // The left level is the simulator's 0.5; the right one is 0.9 × 0.5 = 0.45.
  EXPECT_DOUBLE_EQ(*out.fresh.audioL, 0.5);
  EXPECT_DOUBLE_EQ(*out.fresh.audioR, 0.45);
  EXPECT_TRUE(out.fresh.ok);
  // The driven clock 6 s past that stamp: the events that came since are
  // still 3 s old or more by it, so the levels are left out.
  EXPECT_TRUE(out.stale.ok);
  EXPECT_FALSE(out.stale.audioL.has_value());
  EXPECT_FALSE(out.stale.audioR.has_value());
}

// Both cases connect to a simulator that requires "pelut".
TEST_F(ObsStatusTest, WrongOrMissingPasswordEndsInTheSamplesError) {
  auto port = simulators::start_obs_simulator(*runtime_, "127.0.0.1", 0, std::string("pelut"));
  ASSERT_TRUE(port.ok()) << port.error();
  struct Case {
    const char* password;
    const char* error;
  };
  // A wrong password and an empty one each produce their own error text.
  const Case cases[] = {
      {"errada", "senha do OBS WebSocket incorreta"},
      {"", "OBS exige senha do WebSocket \xe2\x80\x94 configure na sala"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    FakeClock clock;
    // A single reading at offset 0 on a fresh state.
    auto samples = run(within(read_series(obs_room(*port, c.password), 2000, clock, {0s})));
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_FALSE(samples[0].ok);
    EXPECT_EQ(samples[0].error, c.error);
    EXPECT_EQ(samples[0].software, "OBS");
    // The empty word means no record status was read at all, unlike "unknown", which a refused
    // request gives.
    EXPECT_EQ(samples[0].rec.word(), "");
  }
}

// ---- figure by figure against a scripted OBS -------------------------------------------

// Answers by request type: a responseData, or null to refuse; a type without
// an entry is refused too.
using Answers = std::map<std::string, Document>;

// GetVersion is always answered with version 30.1.0 whatever the map holds, which is why every
// figure test expects that version.
sources::testing::Responder answer_with(Answers answers) {
  return [answers = std::move(answers)](const Document& request) {
    const std::string type = request["d"]["requestType"].get<std::string>();
    if (type == "GetVersion") {
      return sources::testing::reply_to(request, true, {{"obsVersion", "30.1.0"}});
    }
    auto it = answers.find(type);
    // A type missing from the map, or mapped to null (which is also what doc gives for text that
    // is not JSON), gets a failed status with code 204 and no data.
    if (it == answers.end() || it->second.is_null()) return sources::testing::reply_to(request, false);
    return sources::testing::reply_to(request, true, it->second);
  };
}

class ObsFiguresTest : public ObsStatusTest {
 protected:
  // Accepts the reader's one connection and answers its requests until that connection ends.
  asio::awaitable<void> server(Seen& seen, Answers answers) {
    net::WsLink link = co_await accept();
    co_await sources::testing::serve_identified(link, seen, answer_with(std::move(answers)));
  }

  // One reading of a fresh state against `answers`.
  Sample read_once(const Answers& answers, records::Room room, Seen& seen, std::uint64_t previewMs = 2000) {
    FakeClock clock;
    // Server and reader run side by side; the result is the reader's samples.
    auto samples = run_both(server(seen, answers), read_series(std::move(room), previewMs, clock, {0s}));
    // An empty series gives a default Sample, so the checks fail on its fields instead of
    // crashing.
    return samples.empty() ? Sample{} : samples.front();
  }

  std::uint16_t port_ = 0;
  records::Room room() const { return obs_room(port_); }
  void SetUp() override {
    ObsStatusTest::SetUp();
    // serve_scripted gives a URL; the port is the number after its last colon.
    const std::string url = serve_scripted();
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
};

// Text that does not parse gives a null Document, which answer_with treats as a refusal.
Document doc(const char* text) {
  return sources::testing::parse(text);
}

TEST_F(ObsFiguresTest, RecordStreamAndStatsFiguresAsObsGivesThem) {
  struct Case {
    const char* what;
    Answers answers;
    std::function<void(const Sample&)> check;
  };
  const std::vector<Case> cases = {
      {"paused recording, duration one ms short of 62 s",
       {{"GetRecordStatus", doc(R"({"outputActive":true,"outputPaused":true,"outputDuration":61999})")}},
       [](const Sample& s) {
         EXPECT_TRUE(s.ok);
         EXPECT_EQ(s.rec.word(), "paused");
         // 61999 ms is truncated to whole seconds: 61, not 62.
         EXPECT_EQ(s.recDuration, 61u);
         EXPECT_EQ(s.stream.word(), "unknown");  // refused
         EXPECT_FALSE(s.cpu.has_value());
         EXPECT_FALSE(s.skippedTotal.has_value());
         EXPECT_FALSE(s.program.has_value());
       }},
      {"paused without active, fractional duration",
       {{"GetRecordStatus", doc(R"({"outputActive":false,"outputPaused":true,"outputDuration":61999.5})")}},
       [](const Sample& s) {
         // Paused counts for nothing without outputActive, so the state is off and the duration is
         // left out.
         EXPECT_EQ(s.rec.word(), "off");
         EXPECT_FALSE(s.recDuration.has_value());
       }},
      {"refused record status keeps the reading going",
       {{"GetStreamStatus",
         doc(R"({"outputActive":true,"outputBytes":900,"outputDuration":1500,"outputCongestion":1})")}},
       [](const Sample& s) {
         EXPECT_TRUE(s.ok);
         EXPECT_EQ(s.rec.word(), "unknown");
         EXPECT_EQ(s.stream.word(), "on");
         EXPECT_EQ(s.outBytes, 900u);
         // 1500 ms becomes 1 s by the same truncation.
         EXPECT_EQ(s.streamDuration, 1u);
         EXPECT_EQ(s.congestion, 1.0);
       }},
      {"reconnecting stream has no byte count",
       {{"GetStreamStatus",
         doc(R"({"outputActive":true,"outputReconnecting":true,"outputBytes":900,"outputDuration":-5,"outputCongestion":"x"})")}},
       [](const Sample& s) {
         // Reconnecting wins over active, and in that state the byte count is not reported; the
         // negative duration and the non-numeric congestion are dropped as well.
         EXPECT_EQ(s.stream.word(), "reconnecting");
         EXPECT_FALSE(s.outBytes.has_value());
         EXPECT_FALSE(s.streamDuration.has_value());
         EXPECT_FALSE(s.congestion.has_value());
       }},
      {"stats with missing terms",
       {{"GetStats",
         doc(R"({"renderSkippedFrames":3,"availableDiskSpace":20480,"cpuUsage":7,"activeFps":29.97})")},
        {"GetCurrentProgramScene", doc(R"({"sceneName":"Intervalo"})")}},
       [](const Sample& s) {
         EXPECT_EQ(s.skippedTotal, 3u);
         // With renderTotalFrames absent the total reads as 0, while the absent memory figure is
         // left out.
         EXPECT_EQ(s.framesTotal, 0u);
         // 20480 / 1024 = 20.
         EXPECT_EQ(s.diskFreeGb, 20.0);
         EXPECT_EQ(s.cpu, 7.0);
         EXPECT_EQ(s.fps, 29.97);
         EXPECT_FALSE(s.mem.has_value());
         EXPECT_EQ(s.program, "Intervalo");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    records::Room r = room();
    // No preview, so no screenshot request is made; the count below is then GetVersion plus the
    // four status requests.
    r.preview.kind = "none";
    const Sample s = read_once(c.answers, r, seen);
    EXPECT_EQ(s.version, "30.1.0");
    c.check(s);
    // Four requests after GetVersion, none of them with data.
    ASSERT_EQ(seen.requests.size(), 5u);
  }
}

TEST_F(ObsFiguresTest, SrtInputsAreAskedInOrderAndReadFromTheirMediaState) {
  // The media state of each input by name; an input not listed is refused.
  struct MediaObs {
    static Document answer(const Document& request) {
      const std::string type = request["d"]["requestType"].get<std::string>();
      if (type == "GetVersion") return sources::testing::reply_to(request, true, {{"obsVersion", "30.1.0"}});
      // Everything other than GetVersion and media status is refused, so the reading's other
      // figures come out unknown.
      if (type != "GetMediaInputStatus") return sources::testing::reply_to(request, false);
      static const std::map<std::string, Document> states = {
          {"Palco", doc(R"({"mediaState":"OBS_MEDIA_STATE_BUFFERING"})")},
          {"Plateia", doc(R"({"mediaState":"OBS_MEDIA_STATE_OPENING"})")},
          {"Remoto", doc(R"({"mediaState":"OBS_MEDIA_STATE_PAUSED"})")},
          {"Sem estado", doc(R"({"mediaDuration":10})")},
          {"Tocando", doc(R"({"mediaState":"OBS_MEDIA_STATE_PLAYING"})")},
      };
      // Looked up by the trimmed input name the reader sent.
      auto it = states.find(request["d"]["requestData"]["inputName"].get<std::string>());
      if (it == states.end()) return sources::testing::reply_to(request, false);
      return sources::testing::reply_to(request, true, it->second);
    }
  };
  Seen seen;
  records::Room r = room();
  r.preview.kind = "none";
  // " Palco\t" is trimmed, the empty and blank names are skipped, and "Ausente" has no entry,
  // leaving six inputs asked in this order.
  r.srtInputs = {" Palco\t", "", "   ", "Ausente", "Plateia", "Remoto", "Sem estado", "Tocando"};
  FakeClock clock;
  auto samples = run_both(
      [](ObsFiguresTest* self, Seen& seen) -> asio::awaitable<void> {
        net::WsLink link = co_await self->accept();
        co_await sources::testing::serve_identified(link, seen, &MediaObs::answer);
      }(this, seen),
      read_series(r, 2000, clock, {0s}));
  ASSERT_EQ(samples.size(), 1u);
  const std::vector<SrtRt> rows = {
      srt("Palco", "warn", "BUFFERING"),
      srt("Ausente", "unknown",
          "fonte de m\xc3\xad"
          "dia n\xc3\xa3o encontrada no OBS"),
      srt("Plateia", "warn", "OPENING"),
      srt("Remoto", "off", "PAUSED"),
      srt("Sem estado", "off", ""),
      srt("Tocando", "on", "PLAYING"),
  };
  EXPECT_EQ(samples[0].srtDetail, rows);
  // Eleven requests: GetVersion, the four status requests, then one media status request for each
  // of the six inputs.
  ASSERT_EQ(seen.requests.size(), 11u);
  // The sixth message is the first media request, with the name already trimmed; the screenshot
  // test's sixth request on a fresh connection carries the same id.
  EXPECT_EQ(
      seen.requests[5],
      R"({"d":{"requestData":{"inputName":"Palco"},"requestId":"kpw6","requestType":"GetMediaInputStatus"},"op":6})");
}

// ---- screenshots ------------------------------------------------------------------------

class ObsScreenshotTest : public ObsFiguresTest {
 protected:
  // Readings of one state at the clock steps given, against `answers`.
  std::vector<Sample> read_steps(Answers answers, records::Room r, std::uint64_t previewMs,
                                 std::vector<Clock::duration> steps, Seen& seen) {
    // A fresh clock for each call, so each case's steps count from zero.
    FakeClock clock;
    return run_both(server(seen, std::move(answers)),
                    read_series(std::move(r), previewMs, clock, std::move(steps)));
  }

  // True for each reading that carried a preview image.
  static std::vector<bool> shots(const std::vector<Sample>& samples) {
    std::vector<bool> out;
    for (const Sample& s : samples) out.push_back(s.previewImage.has_value());
    return out;
  }
};

TEST_F(ObsScreenshotTest, TakenWhenDueAtMostEveryIntervalAndNeverBelow500Ms) {
  const Answers answers = {
      {"GetCurrentProgramScene", doc(R"({"currentProgramSceneName":"Palco","sceneName":"Outra"})")},
      // No comma: the whole text is the Base64 form.
      {"GetSourceScreenshot", doc(R"({"imageData":"/9j/2w=="})")},
  };
  struct Case {
    const char* kind;
    std::uint64_t previewMs;
    std::vector<Clock::duration> steps;
    std::vector<bool> shots;
  };
  // The first auto case reads at 0, 1999, 2000, 3000 and 4000 ms, shooting at 0, 2000 and 4000.
  // The second, with a 100 ms interval raised to 500 ms, reads at 0, 100, 499, 500 and 1000 ms,
  // shooting at 0, 500 and 1000.
  const Case cases[] = {
      {"auto", 2000, {0s, 1999ms, 1ms, 1s, 1s}, {true, false, true, false, true}},
      {"auto", 100, {0s, 100ms, 399ms, 1ms, 500ms}, {true, false, false, true, true}},
      {"image", 100, {0s, 1s, 1s}, {false, false, false}},
      {"none", 2000, {0s, 5s}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kind << " " << c.previewMs);
    Seen seen;
    records::Room r = room();
    r.preview.kind = c.kind;
    const std::vector<Sample> samples = read_steps(answers, r, c.previewMs, c.steps, seen);
    EXPECT_EQ(shots(samples), c.shots);
    if (!samples.empty() && samples[0].previewImage) {
      // The first shot's bytes are the Base64 text decoded whole.
      EXPECT_EQ(*samples[0].previewImage, (std::vector<std::uint8_t>{0xff, 0xd8, 0xff, 0xdb}));
    }
  }
  Seen seen;
  records::Room r = room();
  (void)read_steps(answers, r, 2000, {0s}, seen);
  // GetVersion, the four status requests, then the screenshot request at the sixth position.
  ASSERT_EQ(seen.requests.size(), 6u);
  EXPECT_EQ(seen.requests[5],
            R"({"d":{"requestData":{"imageCompressionQuality":55,"imageFormat":"jpg","imageWidth":480,)"
            R"("sourceName":"Palco"},"requestId":"kpw6","requestType":"GetSourceScreenshot"},"op":6})");
}

TEST_F(ObsScreenshotTest, WithoutAProgramSceneTheDueShotIsSkippedAndTheIntervalStartsAgain) {
  // The scene is refused on the first reading only; from then on it is known.
  Seen seen;
  records::Room r = room();
  struct SceneOnlyLater {
    int scene_asks = 0;
    Document operator()(const Document& request) {
      const std::string type = request["d"]["requestType"].get<std::string>();
      // The counter lives in the copy kept inside the responder, so only the first scene request
      // is refused.
      if (type == "GetCurrentProgramScene" && ++scene_asks > 1) {
        return sources::testing::reply_to(request, true, doc(R"({"sceneName":"Palco"})"));
      }
      if (type == "GetSourceScreenshot") {
        // Here the image comes as a data URL; only the part after the comma is decoded, giving
        // bytes 0, 1, 2.
        return sources::testing::reply_to(request, true,
                                          doc(R"({"imageData":"data:image/jpg;base64,AAEC"})"));
      }
      return sources::testing::reply_to(request, false);
    }
  };
  FakeClock clock;
  // Readings at 0, 1 and 2 s. At 0 the shot is due but there is no scene, so the interval
  // restarts; at 1 s it is not due yet; at 2 s it is taken.
  auto samples = run_both(
      [](ObsScreenshotTest* self, Seen& seen) -> asio::awaitable<void> {
        net::WsLink link = co_await self->accept();
        co_await sources::testing::serve_identified(link, seen, SceneOnlyLater{});
      }(this, seen),
      read_series(r, 2000, clock, {0s, 1s, 1s}));
  EXPECT_EQ(shots(samples), (std::vector<bool>{false, false, true}));
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(*samples[2].previewImage, (std::vector<std::uint8_t>{0, 1, 2}));
}

// ---- connection pacing --------------------------------------------------------------------

class ObsPacingTest : public ObsStatusTest {};

TEST_F(ObsPacingTest, AFailedAttemptHoldsTheNextOneFor3SecondsALostOneDoesNot) {
  const std::string url = serve_scripted();
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  records::Room r = obs_room(port);
  r.preview.kind = "none";
  FakeClock clock;
  ObsLinkState state;
  ObsReaderHooks hooks = quick_hooks(clock);

  // Nothing failed yet but a retry time ahead: the generic text.
  state.retryAt = clock.now() + 1s;
  Sample held = run(within(read_obs_status(r, state, 2000, hooks)));
  EXPECT_FALSE(held.ok);
  EXPECT_EQ(held.error, "reconectando ao OBS");
  // Nothing was accepted: the held reading never connected.
  EXPECT_FALSE(accepted_->try_recv().has_value());
  // Brings the clock exactly to retryAt, so the next reading attempts a connection.
  clock.advance(1s);

  Seen seen;
  const std::string refused = "OBS fechou a conex\xc3\xa3o: 4008 ocupado";
  {
    // The first attempt is refused by the server.
    auto first = run_both(
        [](ObsPacingTest* self) -> asio::awaitable<void> {
          net::WsLink link = co_await self->accept();
          (void)co_await link.close(4008, "ocupado");
        }(this),
        read_obs_status(r, state, 2000, hooks));
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.error, refused);
    EXPECT_EQ(state.lastError, refused);
    // A failed attempt holds the next one until 3 s after the failure.
    EXPECT_EQ(state.retryAt, clock.now() + 3s);
  }
  // Within the next 3 s: the same text at once, no connection attempted.
  for (auto step : {1s, 1s}) {
    clock.advance(step);
    Sample again = run(within(read_obs_status(r, state, 2000, hooks)));
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error, refused);
  }
  EXPECT_FALSE(accepted_->try_recv().has_value());
  // 3 s after the failure: a new attempt, which succeeds and clears the error.
  clock.advance(1s);
  {
    auto served = run_both(
        [](ObsPacingTest* self, Seen& seen) -> asio::awaitable<void> {
          net::WsLink link = co_await self->accept();
          co_await sources::testing::send_json(link, sources::testing::hello_message(false));
          (void)co_await sources::testing::next_text(link);
          co_await sources::testing::send_json(link, sources::testing::identified_message());
          // GetVersion, then GetRecordStatus and the rest: answered, then
          // the connection is dropped once the reading has asked everything.
          for (int i = 0; i < 5; ++i) {
            const Document request = co_await sources::testing::next_json(link);
            seen.requests.push_back(records::json::write_document(request));
            const Document answer = answer_with({})(request);
            co_await sources::testing::send_json(link, answer);
          }
          // Drops the connection without a close frame once the reading has every answer.
          self->drop_all();
        }(this, seen),
        read_obs_status(r, state, 2000, hooks));
    EXPECT_TRUE(served.ok);
    EXPECT_FALSE(served.error.has_value());
    // A successful reading clears the stored failure, so a later hold would use the generic text.
    EXPECT_FALSE(state.lastError.has_value());
    ASSERT_TRUE(state.client.has_value());
  }
  // The server dropped the connection: once the client sees it, the next
  // reading reconnects at once, though the clock has not moved.
  const auto limit = Clock::now() + 3s;
  while (state.client->alive() && Clock::now() < limit) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(state.client->alive());
  {
    Seen again;
    // The clock has not moved since the success, yet the reading connects at once: a lost
    // connection sets no hold.
    auto reconnected = run_both(
        [](ObsPacingTest* self, Seen& seen) -> asio::awaitable<void> {
          net::WsLink link = co_await self->accept();
          co_await sources::testing::serve_identified(link, seen, answer_with({}));
        }(this, again),
        [](records::Room r, ObsLinkState& state, ObsReaderHooks hooks) -> asio::awaitable<Sample> {
          Sample s = co_await read_obs_status(r, state, 2000, hooks);
          // Without this, serve_identified would wait on an open connection and run_both would
          // never finish, since it awaits both sides.
          state.client.reset();  // lets the server's side end
          co_return s;
        }(r, state, hooks));
    EXPECT_TRUE(reconnected.ok);
    // Every status request was refused, so the record state is unknown and the reading is still
    // ok.
    EXPECT_EQ(reconnected.rec.word(), "unknown");
  }
}

// The connection is lost while the reading waits for its first reply.
class ObsLostTest : public ObsStatusTest {};

TEST_F(ObsLostTest, ALostConnectionGivesItsTextAndDropsTheClient) {
  const std::string url = serve_scripted();
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  records::Room r = obs_room(port);
  FakeClock clock;
  ObsLinkState state;
  ObsReaderHooks hooks = quick_hooks(clock);
  Sample lost = run_both(
      [](ObsLostTest* self) -> asio::awaitable<void> {
        net::WsLink link = co_await self->accept();
        co_await sources::testing::send_json(link, sources::testing::hello_message(false));
        (void)co_await sources::testing::next_text(link);
        co_await sources::testing::send_json(link, sources::testing::identified_message());
        const Document version = co_await sources::testing::next_json(link);
        const Document answer = answer_with({})(version);
        co_await sources::testing::send_json(link, answer);
        (void)co_await sources::testing::next_text(link);  // GetRecordStatus: never answered
        self->drop_all();
      }(this),
      read_obs_status(r, state, 2000, hooks));
  EXPECT_FALSE(lost.ok);
  EXPECT_EQ(lost.error, "conex\xc3\xa3o OBS perdida");
  // GetVersion was answered on this connection, so its latency is kept even though the reading
  // failed.
  EXPECT_TRUE(lost.latencyMs.has_value());  // the new connection's
  // The empty word: no record state was read before the loss.
  EXPECT_EQ(lost.rec.word(), "");
  EXPECT_FALSE(state.client.has_value());
  // The loss is not stored as a failure, so no error text is carried into later readings.
  EXPECT_FALSE(state.lastError.has_value());
  // retryAt is not in the future, so the next reading may reconnect at once.
  EXPECT_LT(state.retryAt, clock.now() + 1ms);
}

}  // namespace
}  // namespace tvm::sources
