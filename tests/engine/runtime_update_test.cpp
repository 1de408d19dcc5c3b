// Sequences of readings of one room, each at a given second of a clock the
// test moves by hand, read into the room's runtime and tracker.

#include "engine/runtime_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hub/central_state.h"

namespace tvm::engine {
namespace {

using records::AgentDisk;
using records::AgentFile;
using records::AgentStatus;
using records::Conn;
using records::DestinationState;
using records::DestState;
using records::OutputState;
using records::RoomRuntime;
using records::Sample;

// Tests how each reading of one room, good or failed, updates that room's runtime figures, its
// tracker's counters and the hub's shared room store. RoomReader owns the room's config, runtime,
// tracker and store, and passes them to read_sample_into_room, so consecutive read calls on one
// reader see what earlier reads left behind. Most tests build a fresh reader per case and feed
// steps in order, since rates, streaks and history depend on the previous reading. good() gives a
// successful reading with rec on, multi off and stream on; failed() gives one that carries only an
// error text.
Sample good() {
  Sample s;
  s.ok = true;
  s.rec = records::OutputState::On;
  s.multi = records::OutputState::Off;
  s.stream = records::OutputState::On;
  return s;
}

Sample failed(std::string error = "tempo esgotado (sem resposta)") {
  Sample s;
  s.error = std::move(error);
  return s;
}

class RoomReader {
 public:
  // The room id 4 here must match the id given to the runtime and the id later tests pass to the
  // store's preview and destination lookups.
  RoomReader() {
    config_.room.id = 4;
    rt_ = records::new_room_runtime(4);
  }

  // Reads the sample as the evaluation would at `at` seconds.
  const RoomRuntime& read(Sample sample, double at = 0) {
    // The instant starts one hour after the steady clock's epoch and adds `at` seconds, so step
    // times such as 1.5 or 0.1 map to distinct, ordered instants.
    const auto instant =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1) +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(at));
    // The text stamp embeds std::to_string(at), so each distinct `at` yields a distinct stamp.
    const EvalNow now{instant, "2025-05-10T14:00:" + std::to_string(at) + "-03:00"};
    // The runtime is returned by reference, so a caller holding it sees every later read on the
    // same reader.
    read_sample_into_room(rooms_, rt_, tracker_, config_, sample, now);
    return rt_;
  }

  EvalConfig config_;
  RoomRuntime rt_;
  records::RoomTracker tracker_;
  hub::LiveRooms rooms_;
};

TEST(RuntimeUpdate, ConnectionFollowsTheReadingsInARow) {
  struct Step {
    bool ok;
    Conn conn;
    std::uint32_t failStreak;
    std::optional<std::string> error;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In "never answered", the first failure only marks the room Connecting with streak 1 and the
  // second turns it Offline with streak 2. A success resets the streak to 0 and shows the warning
  // as the error text. A failure right after Online goes straight to Offline with streak 1.
  const Case cases[] = {
      {"never answered",
       {{false, Conn::Connecting, 1, "falhou"},
        {false, Conn::Offline, 2, "falhou"},
        {true, Conn::Online, 0, "aviso"},
        {false, Conn::Offline, 1, "falhou"}}},
      {"online first", {{true, Conn::Online, 0, "aviso"}, {false, Conn::Offline, 1, "falhou"}}},
  };
  for (const Case& c : cases) {
    RoomReader r;
    double t = 0;
    for (const Step& step : c.steps) {
      Sample s = step.ok ? good() : failed("falhou");
      if (step.ok) s.warning = "aviso";
      // t is advanced inside the call, so the steps land at 1.5, 3, 4.5 and 6 seconds.
      const RoomRuntime& rt = r.read(s, t += 1.5);
      EXPECT_EQ(rt.conn, step.conn) << c.name << " at " << t;
      EXPECT_EQ(rt.failStreak, step.failStreak) << c.name << " at " << t;
      EXPECT_EQ(rt.error, step.error) << c.name << " at " << t;
      EXPECT_TRUE(rt.lastCheck) << c.name;
    }
  }
}

TEST(RuntimeUpdate, FailedReadingClearsWhatIsLiveAndKeepsTheRest) {
  RoomReader r;
  r.config_.room.srtInputs = {"cam1"};
  Sample s = good();
  s.software = "vMix";
  s.version = "27.0";
  s.latencyMs = 12;
  s.audioL = 0.5;
  s.audioR = 0.25;
  s.kbps = 6000;
  s.fps = 30;
  s.program = "Camera 1";
  s.previewInput = "Slides";
  s.diskFreeGb = 120;
  s.recFile = "D:\\rec.mp4";
  s.srtDetail = {{"cam1", OutputState::On, "", "entrada", {}, {}, {}, {}}};
  s.outBytes = 1000;
  s.skippedTotal = 1;
  s.framesTotal = 100;
  // The runtime is copied here because the next read overwrites it, and the history and lastOk
  // comparisons need the old values.
  const RoomRuntime before = r.read(s, 0);
  ASSERT_EQ(before.srt, OutputState::On);

  // A failed reading sets every output word to unknown and clears the live figures: audio, rate,
  // fps, program and latency. Software, version, preview input, recording file, history and lastOk
  // stay as they were. The tracker's output and frame counters are also dropped, so the next good
  // reading starts its rate and frame-share work afresh.
  const RoomRuntime& rt = r.read(failed(), 1.5);
  for (const auto* word : {&rt.rec, &rt.multi, &rt.stream}) EXPECT_EQ(word->word(), "unknown");
  EXPECT_EQ(rt.srt, OutputState::Unknown);
  for (const auto* gone : {&rt.audioL, &rt.audioR, &rt.audioDb, &rt.kbps, &rt.fps}) EXPECT_FALSE(*gone);
  EXPECT_FALSE(rt.program);
  EXPECT_FALSE(rt.latencyMs);
  EXPECT_EQ(rt.software, "vMix");
  EXPECT_EQ(rt.version, "27.0");
  EXPECT_EQ(rt.previewInput, "Slides");
  EXPECT_EQ(rt.recFile, "D:\\rec.mp4");
  EXPECT_EQ(rt.history, before.history);
  EXPECT_EQ(rt.lastOk, before.lastOk);
  EXPECT_FALSE(r.tracker_.prevOutAt);
  EXPECT_FALSE(r.tracker_.prevFrames);
}

// One room's output counter and the rate the runtime shows after each reading.
TEST(RuntimeUpdate, OutputRateFromCountersAboveTheThreshold) {
  struct Step {
    double at;
    bool ok;
    std::optional<std::uint64_t> outBytes;
    // Step outBytes feeds the counter, and expected is the kbps the runtime should show after that
    // reading.
    std::optional<double> expected;  // the reading's own kbps is 111
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // A rate is worked out only when the gap exceeds 0.2 s. At a 1 s gap, 1,000,000 bytes gives
  // 1,000,000 × 8 / 1000 / 1 = 8000 kbps. After a counter that went backwards, the new value
  // becomes the base, so 1,000 to 501,000 over 2 s gives 2000. A reading without the counter, or a
  // failed one, also resets the base, so the next good reading shows the source's figure.
  const Case cases[] = {
      {"0.1 s apart keeps the source's figure", {{0, true, 0, 111}, {0.1, true, 50'000, 111}}},
      {"1 s apart works it out", {{0, true, 0, 111}, {1, true, 1'000'000, 8000}}},
      {"0.2 s exactly is still too short", {{0, true, 0, 111}, {0.2, true, 1'000, 111}}},
      {"backwards restarts from the new value",
       {{0, true, 5'000'000, 111}, {1, true, 1'000, 111}, {3, true, 501'000, 2000}}},
      {"a reading without the counter restarts",
       {{0, true, 0, 111}, {1, true, {}, 111}, {2, true, 1'000, 111}}},
      {"a failed reading restarts", {{0, true, 0, 111}, {1, false, {}, {}}, {2, true, 1'000, 111}}},
  };
  for (const Case& c : cases) {
    RoomReader r;
    for (const Step& step : c.steps) {
      Sample s = step.ok ? good() : failed();
      // Only good readings carry the source's own 111, so a failed step expects no kbps at all.
      if (step.ok) s.kbps = 111;
      s.outBytes = step.outBytes;
      EXPECT_EQ(r.read(s, step.at).kbps, step.expected) << c.name << " at " << step.at;
    }
  }
}

TEST(RuntimeUpdate, DroppedFramesBetweenCounters) {
  struct Step {
    std::optional<std::uint64_t> skipped;
    std::optional<std::uint64_t> frames;
    std::optional<double> sourcePct;
    std::optional<double> pct;
    std::optional<std::uint64_t> total;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The share is new dropped frames over new total frames: (20 − 10) / (1500 − 1000) = 2.0%. A
  // total that drops keeps no share but becomes the new base, so 11/900 to 12/1000 then gives
  // 1.0%. A dropped count that falls gives 0.0. An unchanged total gives no share. Without
  // counters the source's percentage passes through and the shown total stays at 10.
  const Case cases[] = {
      {"share of the new frames", {{10, 1000, {}, {}, 10}, {20, 1500, {}, 2.0, 20}}},
      {"total went backwards: no share, counters restart",
       {{10, 1000, {}, {}, 10}, {11, 900, {}, {}, 11}, {12, 1000, {}, 1.0, 12}}},
      {"dropped went backwards counts 0", {{10, 1000, {}, {}, 10}, {5, 1100, {}, 0.0, 5}}},
      {"same total gives no share", {{10, 1000, {}, {}, 10}, {12, 1000, {}, {}, 12}}},
      {"source's share without counters", {{10, 1000, {}, {}, 10}, {{}, {}, 3.5, 3.5, 10}}},
  };
  for (const Case& c : cases) {
    RoomReader r;
    double t = 0;
    for (const Step& step : c.steps) {
      Sample s = good();
      s.skippedTotal = step.skipped;
      s.framesTotal = step.frames;
      s.skippedPct = step.sourcePct;
      const RoomRuntime& rt = r.read(s, t += 1);
      EXPECT_EQ(rt.skippedPct, step.pct) << c.name << " at " << t;
      EXPECT_EQ(rt.skippedTotal, step.total) << c.name << " at " << t;
    }
  }
}

TEST(RuntimeUpdate, RecordingGrowthFromTheAgentsFile) {
  struct Step {
    double at;
    std::optional<std::string> path;  // the agent's file; none: checked, nothing found
    std::uint64_t size;
    std::optional<double> rate;
    std::optional<std::uint64_t> bytes;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The recording rate is measured in Mbps only over at least a second from the stored base. At
  // 0.5 s no rate is given and the base stays at 0 s, so at 2 s (2,000,000 − 1,000,000) × 8 / 1e6
  // / 2 = 4.0. A new path resets the base, so 9,000 to 134,000 over 1 s gives 1.0. A check that
  // finds no file clears the rate and size and forgets the base.
  const Case cases[] = {
      {"grows over at least a second",
       {{0, "a.mp4", 1'000'000, {}, 1'000'000},
        {0.5, "a.mp4", 1'500'000, {}, 1'500'000},
        {2, "a.mp4", 2'000'000, 4.0, 2'000'000}}},
      {"a new path starts over",
       {{0, "a.mp4", 1'000, {}, 1'000}, {2, "b.mp4", 9'000, {}, 9'000}, {3, "b.mp4", 134'000, 1.0, 134'000}}},
      {"a shrinking file grows at 0", {{0, "a.mp4", 5'000, {}, 5'000}, {1, "a.mp4", 1'000, 0.0, 1'000}}},
      {"no file found forgets the old one",
       {{0, "a.mp4", 1'000, {}, 1'000}, {1, {}, 0, {}, {}}, {2, "a.mp4", 2'000, {}, 2'000}}},
  };
  for (const Case& c : cases) {
    RoomReader r;
    for (const Step& step : c.steps) {
      Sample s = good();
      // agentChecked marks that the agent was asked, so a step without a path means the agent
      // reported no file, not that it was not asked.
      s.agentChecked = true;
      if (step.path) s.agentFile = AgentFile{"", *step.path, step.size, 3};
      const RoomRuntime& rt = r.read(s, step.at);
      EXPECT_EQ(rt.recRateMbps, step.rate) << c.name << " at " << step.at;
      EXPECT_EQ(rt.recBytes, step.bytes) << c.name << " at " << step.at;
      // A file age is present exactly when the agent reported a file.
      EXPECT_EQ(rt.recFileAgeS.has_value(), step.path.has_value()) << c.name;
    }
  }
}

TEST(RuntimeUpdate, RecordingFileNamedByTheSourceOrSimulated) {
  RoomReader r;
  Sample s = good();
  s.recFile = "C:\\gravacao.mp4";
  // demoFile supplies the recording size when no agent reports one, here 77 bytes.
  s.demoFile = 77;
  EXPECT_EQ(r.read(s).recFile, "C:\\gravacao.mp4");
  EXPECT_EQ(r.rt_.recBytes, 77u);
  // A later reading that names no file keeps the last one.
  EXPECT_EQ(r.read(good(), 1).recFile, "C:\\gravacao.mp4");
}

AgentStatus agent_with(std::vector<AgentDisk> disks) {
  AgentStatus a;
  a.hostname = "sala4";
  a.cpu = 40;
  a.mem = 50;
  a.disks = std::move(disks);
  return a;
}

TEST(RuntimeUpdate, DiskOfTheAgentChosenByDriveThenFullestLargeDisk) {
  // Both "no match" cases fall back to E:, the fullest disk large enough to count. F:, the small
  // disk, is skipped.
  const std::vector<AgentDisk> disks = {
      {"C:\\", 200, 50, 25}, {"D:\\", 1000, 100, 10}, {"E:\\", 500, 20, 4}, {"F:\\", 16, 1, 6}};
  struct Case {
    const char* name;
    std::optional<std::string> recFile;
    std::vector<AgentDisk> disks;
    std::optional<std::string> label;  // none: the figures from before stay
  };
  // Drive matching compares the first three bytes of the recording path and of the mount without
  // regard to case. That is why "C:/data" wins over "C:\\" for "C:/x.mp4". In the multibyte case
  // the first three bytes are equal but split a character, so no match is made and G:, the fuller
  // one, is picked. When every disk is too small and nothing matches, the figures from the first
  // reading stay.
  const Case cases[] = {
      {"drive letter in lower case", "d:\\show\\a.mp4", disks, "D:\\"},
      {"only the first three bytes count",
       "C:/x.mp4",
       {{"C:/data", 30, 3, 10}, {"C:\\", 30, 3, 10}},
       "C:/data"},
      {"no drive match: fullest large disk", "Z:\\a.mp4", disks, "E:\\"},
      {"no file: fullest large disk", {}, disks, "E:\\"},
      {"first bytes split a character",
       "\xC3\xA9\xC3\xA9.mp4",
       {{"\xC3\xA9\xC3", 30, 3, 10}, {"G:\\", 30, 3, 9}},
       "G:\\"},
      {"only small disks, no match", "Z:\\a.mp4", {{"F:\\", 16, 1, 6}, {"G:\\", 20, 1, 5}}, {}},
  };
  for (const Case& c : cases) {
    RoomReader r;
    Sample first = good();
    first.demoDisk = 55;
    // The first read has no agent, so the disk figure comes from demoDisk and the label is the
    // simulated one. This gives each case a known state to keep or replace.
    r.read(first, 0);  // no agent yet: the simulated figure
    ASSERT_EQ(r.rt_.diskLabel, "simulado");
    Sample s = good();
    s.recFile = c.recFile;
    s.agent = agent_with(c.disks);
    const RoomRuntime& rt = r.read(s, 1);
    // Only the chosen mount's free percentage and free size are compared, found by matching its
    // mount text against the expected label.
    if (c.label) {
      EXPECT_EQ(rt.diskLabel, c.label) << c.name;
      for (const AgentDisk& d : c.disks) {
        if (d.mount == *c.label) {
          EXPECT_EQ(rt.diskFreePct, d.freePct) << c.name;
          EXPECT_EQ(rt.diskFreeGb, d.freeGb) << c.name;
        }
      }
    } else {
      EXPECT_EQ(rt.diskLabel, "simulado") << c.name;
      EXPECT_EQ(rt.diskFreePct, 55) << c.name;
    }
  }
}

TEST(RuntimeUpdate, DiskWithoutAnAgent) {
  RoomReader r;
  Sample obs = good();
  obs.diskFreeGb = 80;
  // The disk figure from the reading itself has no percentage and gets the OBS recording-disk
  // label.
  const RoomRuntime& rt = r.read(obs);
  EXPECT_EQ(rt.diskFreeGb, 80);
  EXPECT_FALSE(rt.diskFreePct);
  EXPECT_EQ(rt.diskLabel, "disco de grava\xC3\xA7\xC3\xA3o (OBS)");
  // With no agent to fall back on, a reading without the figure clears it.
  for (Sample next : {failed(), good()}) {
    r.read(obs, 1);
    r.read(next, 2);
    EXPECT_FALSE(rt.diskFreeGb) << next.ok;
    EXPECT_FALSE(rt.diskLabel) << next.ok;
  }
}

TEST(RuntimeUpdate, AgentSummaryKeptClearedOrReplaced) {
  RoomReader r;
  // Only rooms read through their agent can show agentConnected, which the direct reader at the
  // end confirms.
  r.config_.room.via = tvm::records::Via::Agent;
  AgentStatus agent = agent_with({});
  agent.acOnline = false;
  Sample s = good();
  s.agent = agent;
  s.cpu = 12;
  const RoomRuntime& rt = r.read(s, 0);
  ASSERT_TRUE(rt.agent);
  EXPECT_EQ(rt.agent->hostname, "sala4");
  // The summary's lastOk is stamped with the time of this reading's check.
  EXPECT_EQ(rt.agent->lastOk, rt.lastCheck);
  EXPECT_EQ(rt.cpu, 12);  // the source's own figure wins
  EXPECT_EQ(rt.mem, 50);  // the agent fills what the source lacks
  EXPECT_TRUE(rt.agentConnected);

  // A plain failed reading leaves the agent summary in place. Only agentLost clears it and marks
  // the agent lost.
  r.read(failed(), 1);
  EXPECT_TRUE(rt.agent) << "a reading that did not ask the agent keeps the summary";
  Sample lost = failed();
  lost.agentLost = true;
  r.read(lost, 2);
  EXPECT_FALSE(rt.agent);
  EXPECT_TRUE(rt.agentLost);
  EXPECT_FALSE(rt.agentConnected);

  RoomReader direct;
  Sample d = good();
  d.agentLost = true;
  EXPECT_FALSE(direct.read(d).agentConnected);
  d.agentLost = false;
  EXPECT_FALSE(direct.read(d, 1).agentConnected) << "only rooms read through their agent";
}

TEST(RuntimeUpdate, MinutesOfRecordingLeft) {
  struct Case {
    std::string rec;
    std::optional<double> rate;
    std::optional<double> diskGb;
    std::optional<double> minutes;
  };
  // With rec on, an 8 Mbps rate and 100 GB free, the expected minutes are 100 × 8589.93 / 8 / 60 ≈
  // 1789.57. A rate of 0.05 gives none, as does a missing rate, a missing disk figure, or rec not
  // on.
  const Case cases[] = {
      {"on", 8.0, 100.0, 100.0 * 8589.93 / 8.0 / 60.0},
      {"on", 0.05, 100.0, {}},
      {"on", {}, 100.0, {}},
      {"on", 8.0, {}, {}},
      {"paused", 8.0, 100.0, {}},
  };
  for (const Case& c : cases) {
    RoomReader r;
    // The rate is preset on the runtime and this reading reports no agent file, so the calculation
    // uses the preset value.
    r.rt_.recRateMbps = c.rate;
    Sample s = good();
    s.rec = records::KeptWord<OutputState>::from_text(c.rec);
    s.diskFreeGb = c.diskGb;
    EXPECT_EQ(r.read(s).recRemainingMin, c.minutes) << c.rec << " " << c.rate.value_or(-1);
  }
}

TEST(RuntimeUpdate, AudioLevelAndHistory) {
  struct Case {
    std::optional<double> left;
    std::optional<double> right;
    std::optional<double> kbps;
    std::optional<double> db;
    std::optional<double> point;
    records::HistoryKind kind;
  };
  // The level in dB matches 20·log10 of the louder channel, floored at −120: 0.01 gives −40, and
  // both tiny values give −120. The history point is floored at −60. Any audio level is recorded
  // ahead of kbps, so 500 kbps appears only when no channel has a level. A reading with neither
  // adds no point and leaves the kind at AudioDb.
  const Case cases[] = {
      {0.0, {}, {}, -120.0, -60.0, records::HistoryKind::AudioDb},
      {0.0000005, 0.0000009, {}, -120.0, -60.0, records::HistoryKind::AudioDb},
      {0.1, 1.0, 500.0, 0.0, 0.0, records::HistoryKind::AudioDb},
      {0.01, {}, {}, -40.0, -40.0, records::HistoryKind::AudioDb},
      {{}, 1.0, 500.0, {}, 500.0, records::HistoryKind::Kbps},
      {{}, {}, {}, {}, {}, records::HistoryKind::AudioDb},
  };
  for (const Case& c : cases) {
    RoomReader r;
    Sample s = good();
    s.audioL = c.left;
    s.audioR = c.right;
    s.kbps = c.kbps;
    const RoomRuntime& rt = r.read(s);
    ASSERT_EQ(rt.audioDb.has_value(), c.db.has_value());
    if (c.db) {
      EXPECT_NEAR(*rt.audioDb, *c.db, 1e-9);
    }
    EXPECT_EQ(rt.history.size(), c.point ? 1u : 0u);
    if (c.point) {
      EXPECT_NEAR(rt.history.back(), *c.point, 1e-9);
    }
    EXPECT_EQ(rt.historyKind, c.kind);
  }
}

TEST(RuntimeUpdate, HistoryKeepsTheNewestFortyAcrossKinds) {
  RoomReader r;
  // Readings 1 to 40 add kbps points 1 to 40. Reading 41 adds the 0 dB point of its full-scale
  // audio and pushes out the oldest, leaving 2 at the front.
  for (int i = 1; i <= 41; ++i) {
    Sample s = good();
    s.kbps = i;
    if (i == 41) s.audioL = 1.0;  // a change of kind does not clear the line
    r.read(s, i);
  }
  ASSERT_EQ(r.rt_.history.size(), 40u);
  EXPECT_EQ(r.rt_.history.front(), 2);
  EXPECT_EQ(r.rt_.history.back(), 0);
  EXPECT_EQ(r.rt_.historyKind, records::HistoryKind::AudioDb);
}

TEST(RuntimeUpdate, SrtSummaryWord) {
  using records::SrtRt;
  const auto flow = [](std::string state) {
    return SrtRt{"f", records::KeptWord<records::OutputState>::from_text(state), "", "entrada", {}, {}, {},
                 {}};
  };
  struct Case {
    std::vector<std::string> states;
    bool configured;
    bool demo;
    OutputState word;
  };
  // Without flows, or with flows for an input the room does not list, the word is Na, except in
  // demo mode, where an unlisted flow still counts. Any off flow makes the summary Off. A warn or
  // unknown flow next to on ones makes it Warn. An unrecognised word does not lower an otherwise
  // on summary.
  const Case cases[] = {
      {{}, true, false, OutputState::Na},
      {{"off"}, false, false, OutputState::Na},
      {{"off"}, false, true, OutputState::Off},
      {{"on", "warn", "off"}, true, false, OutputState::Off},
      {{"on", "unknown"}, true, false, OutputState::Warn},
      {{"on", "warn"}, true, false, OutputState::Warn},
      {{"on", "strange"}, true, false, OutputState::On},
  };
  for (const Case& c : cases) {
    RoomReader r;
    if (c.configured) r.config_.room.srtInputs = {"f"};
    r.config_.demo = c.demo;
    Sample s = good();
    for (const std::string& state : c.states) s.srtDetail.push_back(flow(state));
    EXPECT_EQ(r.read(s).srt, c.word) << c.states.size() << " " << c.configured << c.demo;
  }
}

TEST(RuntimeUpdate, DestinationStatesByKind) {
  struct Case {
    const char* name;
    records::Destination dest;
    bool online;
    std::string stream;
    std::string state;
    std::string detail;
    bool checkedAtLastOk;
    std::optional<std::string> checkedAt;  // when not lastOk
  };
  const auto dest = [](std::string id, std::string kind, std::uint8_t channel = 1) {
    records::Destination d;
    d.id = std::move(id);
    d.name = "Destino " + d.id;
    d.kind = std::move(kind);
    d.channel = channel;
    return d;
  };
  // A vMix channel listed in streamChannels follows its own live flag, whatever the global stream
  // word says. An unlisted channel follows the global word, where reconnecting becomes unknown.
  // For OBS, reconnecting is an error. When the source is down, both kinds are unknown and carry
  // no check time. Page kinds take the reading's own result first, then the store's last check,
  // and otherwise wait as unknown. The manual kind takes the reading's result without a check
  // time. An unrecognised kind shows as manual.
  const Case cases[] = {
      {"listed live channel", dest("a", "vmix-channel", 2), true, "off", "on", "canal 2 do vMix", true, {}},
      {"listed idle channel", dest("a", "vmix-channel", 1), true, "on", "off", "canal 1 do vMix", true, {}},
      {"unlisted channel: global",
       dest("a", "vmix-channel", 3),
       true,
       "on",
       "on",
       "estado global de streaming",
       true,
       {}},
      {"unlisted channel: unknown",
       dest("a", "vmix-channel", 3),
       true,
       "reconnecting",
       "unknown",
       "estado global de streaming",
       true,
       {}},
      {"obs reconnecting",
       dest("a", "obs-stream"),
       true,
       "reconnecting",
       "error",
       "sa\xC3\xAD"
       "da de stream do OBS",
       true,
       {}},
      {"obs off",
       dest("a", "obs-stream"),
       true,
       "off",
       "off",
       "sa\xC3\xAD"
       "da de stream do OBS",
       true,
       {}},
      {"source down",
       dest("a", "vmix-channel", 2),
       false,
       "on",
       "unknown",
       "fonte sem comunica\xC3\xA7\xC3\xA3o",
       false,
       {}},
      {"page: the reading's own result first", dest("r", "http"), false, "", "on", "lido agora", false,
       "t-read"},
      {"page: the last check otherwise", dest("p", "youtube"), false, "", "off", "checado", false, "t-check"},
      {"page: none yet",
       dest("n", "http"),
       true,
       "",
       "unknown",
       "aguardando verifica\xC3\xA7\xC3\xA3o",
       false,
       {}},
      {"manual reported", dest("r", "manual"), true, "", "on", "lido agora", false, {}},
      {"manual",
       dest("p", "outra"),
       true,
       "",
       "manual",
       "sem verifica\xC3\xA7\xC3\xA3o autom\xC3\xA1tica",
       false,
       {}},
  };
  for (const Case& c : cases) {
    RoomReader r;
    // The store holds earlier checks for p and r, so the cases can show that r's result from the
    // reading replaces the stored one at t-old.
    r.rooms_.put_destination_checks(
        4, {{"p", DestinationState{"p", "", "", DestState::Off, "checado", "t-check", false}},
            {"r", DestinationState{"r", "", "", DestState::Off, "velho", "t-old", false}}});
    r.config_.room.destinations = {c.dest};
    Sample s = c.online ? good() : failed();
    s.stream = records::KeptWord<records::OutputState>::from_text(c.stream);
    // Channel 2 is live and channel 1 is idle, while channel 3 is absent, so the global stream
    // word decides it.
    s.streamChannels = {{1, false}, {2, true}};
    s.destinationStates = {
        {"r", DestinationState{"r", "", "", DestState::On, "lido agora", "t-read", false}}};
    const RoomRuntime& rt = r.read(s);
    ASSERT_EQ(rt.destinations.size(), 1u) << c.name;
    const DestinationState& d = rt.destinations[0];
    EXPECT_EQ(d.id, c.dest.id) << c.name;
    EXPECT_EQ(d.name, c.dest.name) << c.name;
    EXPECT_EQ(d.kind, c.dest.kind) << c.name;
    // Every destination built here comes out marked as required.
    EXPECT_TRUE(d.required) << c.name;
    EXPECT_EQ(records::word_of(d.state), c.state) << c.name;
    EXPECT_EQ(d.detail, c.detail) << c.name;
    // vMix and OBS destinations with a working source are stamped with the runtime's lastOk. All
    // others carry the time their own state gives, or none.
    EXPECT_EQ(d.checkedAt, c.checkedAtLastOk ? rt.lastOk : c.checkedAt) << c.name;
  }
}

TEST(RuntimeUpdate, PreviewImageStoredAndRevisionRaised) {
  RoomReader r;
  Sample s = good();
  s.previewImage = std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF};
  // Each reading that carries an image stores it in the room's store and raises the revision by
  // one. A reading without an image leaves both unchanged.
  EXPECT_EQ(r.read(s, 0).previewRev, 1u);
  ASSERT_TRUE(r.rooms_.preview(4));
  EXPECT_EQ(*r.rooms_.preview(4), (std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}));
  EXPECT_EQ(r.read(good(), 1).previewRev, 1u);
  s.previewImage = std::vector<std::uint8_t>{1};
  EXPECT_EQ(r.read(s, 2).previewRev, 2u);
  EXPECT_EQ(*r.rooms_.preview(4), std::vector<std::uint8_t>{1});
}

TEST(RuntimeUpdate, ConfigurationOfTheRoom) {
  records::Config config;
  config.mode = tvm::records::Mode::Demo;
  config.settings.pollMs = 900;
  // Room 3 is found even though only mode and poll interval were set on the config, while room 99
  // yields no config. Demo mode sets the demo flag, and the poll interval is copied.
  const std::optional<EvalConfig> found = eval_config_for(config, 3);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->room.id, 3u);
  EXPECT_TRUE(found->demo);
  EXPECT_EQ(found->pollMs, 900u);
  EXPECT_FALSE(eval_config_for(config, 99));
}

}  // namespace
}  // namespace tvm::engine
