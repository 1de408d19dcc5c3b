// The central session's decisions without a network: link figures from the
// pings, the recording file it checks, the SRT rows of captured sessions,
// the software it reads, its status period and the ids of pongs.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/link_figures.h"
#include "agent/sample_rules.h"
#include "agent/srt_rows.h"
#include "records/json/document.h"
#include "sources/recording_file.h"

namespace tvm::agent {
namespace {

using namespace std::chrono_literals;
// A fixed start an hour past the clock's epoch; every time in these tests is an offset from it.
const SessionClock::time_point kT0 = SessionClock::time_point{} + 1h;

// Pings 1 to 4 are sent 100 ms apart. The round trips 10, 30 and 20 ms average 20; the gaps
// between consecutive round trips are 20 and 10, whose mean is the expected 15 of jitter. Ping 4,
// sent at 300 ms, is 6 s old against a 5 s wait, so one of four is lost: 25%.
TEST(LinkFigures, RoundTripsJitterAndLoss) {
  // Three answered pings (10, 30, 20 ms) and one unanswered for 6 s.
  PingLog log;
  for (int i = 0; i < 4; ++i) (void)log.add(kT0 + i * 100ms);
  log.answer(1, kT0 + 10ms);
  log.answer(2, kT0 + 100ms + 30ms);
  log.answer(3, kT0 + 200ms + 20ms);
  const auto figures = link_figures(log.records(), kT0 + 300ms + 6s, 5s);
  ASSERT_TRUE(figures.has_value());
  EXPECT_DOUBLE_EQ(figures->rttMs, 20.0);
  EXPECT_DOUBLE_EQ(figures->jitterMs, 15.0);
  EXPECT_DOUBLE_EQ(figures->lossPct, 25.0);

  // The same unanswered ping only 5 s old is not lost yet.
  const auto early = link_figures(log.records(), kT0 + 300ms + 5s, 5s);
  ASSERT_TRUE(early.has_value());
  EXPECT_DOUBLE_EQ(early->lossPct, 0.0);
}

// With no pings, or only a lost one, there is no figure at all. Once ping 2 is answered in 40 ms,
// the one round trip gives 40 ms with no jitter, and the lost ping 1 out of two gives 50%.
TEST(LinkFigures, NothingWithoutARoundTrip) {
  PingLog log;
  EXPECT_FALSE(link_figures(log.records(), kT0, 5s).has_value());
  (void)log.add(kT0);
  EXPECT_FALSE(link_figures(log.records(), kT0 + 10s, 5s).has_value());  // lost, never answered
  (void)log.add(kT0 + 1s);
  log.answer(2, kT0 + 1s + 40ms);
  const auto one = link_figures(log.records(), kT0 + 10s, 5s);
  ASSERT_TRUE(one.has_value());
  EXPECT_DOUBLE_EQ(one->rttMs, 40.0);
  EXPECT_DOUBLE_EQ(one->jitterMs, 0.0);
  EXPECT_DOUBLE_EQ(one->lossPct, 50.0);
}

// Only a non-negative integer reads as an id; a string, a fraction, a negative number, null or a
// missing member give none.
TEST(PingLog, PongIdsAndTheThirtyNewest) {
  // A pong's id: an unsigned integer, anything else is 0, which no ping has.
  struct Case {
    const char* pong;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {R"({"t":"pong","id":2})", 2},
      {R"({"t":"pong","id":"2"})", std::nullopt},
      {R"({"t":"pong","id":2.5})", std::nullopt},
      {R"({"t":"pong","id":-2})", std::nullopt},
      {R"({"t":"pong"})", std::nullopt},
      {R"({"t":"pong","id":null})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto doc = records::json::parse_document(c.pong);
    ASSERT_TRUE(doc.ok()) << c.pong;
    EXPECT_EQ(unsigned_member(*doc, "id"), c.id) << c.pong;
  }

  PingLog log;
  // Ids start at 1 and count up. After 32 pings the log keeps kMaxPings of them, and its first id
  // of 3 shows the two oldest were dropped.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(log.add(kT0 + i * 1s), static_cast<std::uint64_t>(i + 1));
  ASSERT_EQ(log.records().size(), PingLog::kMaxPings);
  EXPECT_EQ(log.records().front().id, 3u);
  log.answer(0, kT0 + 40s);   // a text or missing id
  log.answer(1, kT0 + 40s);   // dropped already
  log.answer(99, kT0 + 40s);  // never sent
  for (const PingRecord& record : log.records()) EXPECT_FALSE(record.rttMs.has_value()) << record.id;
  // Ping 32 was sent at 31 s, so these pongs give 7 ms and then 9 ms.
  log.answer(32, kT0 + 31s + 7ms);
  log.answer(32, kT0 + 31s + 9ms);  // a later pong for the same id overwrites
  EXPECT_DOUBLE_EQ(*log.records().back().rttMs, 9.0);
}

// Pings at 0, 2 and 4 s, with the 2 s one answered. At 9 s only the first counts; 1 ms later the 4
// s ping is past the 5 s wait as well, giving 2.
TEST(PingLog, UnansweredCountsOnlyPingsOlderThanTheWait) {
  PingLog log;
  (void)log.add(kT0);
  (void)log.add(kT0 + 2s);
  (void)log.add(kT0 + 4s);
  log.answer(2, kT0 + 2s + 1ms);
  EXPECT_EQ(log.unanswered_older_than(kT0 + 9s, 5s), 1u);  // 4 s ping is exactly 5 s old: not yet
  EXPECT_EQ(log.unanswered_older_than(kT0 + 9s + 1ms, 5s), 2u);
}

// A recFile in the sample is taken as it is, whatever the watched files are. Without one, a
// watched file modified 119 s ago is chosen and one modified 120 s ago is not, and an empty list
// gives none.
TEST(RecordingFile, TheReadingsFileElseARecentWatchedOne) {
  auto file = [](std::string path, std::uint64_t age) {
    records::AgentFile f;
    f.folder = "/gravacoes";
    f.path = std::move(path);
    f.modifiedAgoS = age;
    return f;
  };
  struct Case {
    std::optional<std::string> recFile;
    std::vector<records::AgentFile> files;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, {file("/g/antigo.mp4", 200), file("/g/atual.mp4", 30)}, "/g/atual.mp4"},
      {std::nullopt, {file("/g/antigo.mp4", 200)}, std::nullopt},
      {std::nullopt, {file("/g/limite.mp4", 119)}, "/g/limite.mp4"},
      {std::nullopt, {file("/g/passou.mp4", 120)}, std::nullopt},
      {std::nullopt, {file("/g/a.mp4", 30), file("/g/b.mp4", 30)}, "/g/a.mp4"},  // the first wins a tie
      {std::nullopt, {}, std::nullopt},
      {"C:/vmix/sala.mp4", {file("/g/atual.mp4", 30)}, "C:/vmix/sala.mp4"},
  };
  for (const Case& c : cases) {
    records::Sample sample;
    sample.rec = records::OutputState::On;
    sample.recFile = c.recFile;
    EXPECT_EQ(sources::recording_file_to_check(sample, c.files), c.expected) << c.files.size();
  }
}

// Each session is copied from the one before it, so label, direction and peer are the same
// throughout. The detail shows RTT only when rttMs is set and NAK only when nakPerS is set.
TEST(SrtRows, StateAndDetail) {
  CapturedSrtSession stale;
  stale.label = "SRT 9000";
  stale.direction = "recebendo";
  stale.peer = "10.0.0.5:9000";
  stale.lastPacketAgeS = 6.0;
  stale.mbps = 4.0;

  CapturedSrtSession lossy = stale;
  lossy.lastPacketAgeS = 0.2;
  lossy.mbps = 3.0;
  lossy.lossPct = 3.0;

  CapturedSrtSession good = stale;
  good.lastPacketAgeS = 0.1;
  good.mbps = 4.2;
  good.rttMs = 35.0;
  good.retransPct = 0.5;

  CapturedSrtSession slow_rtt = good;
  slow_rtt.rttMs = 401.0;
  slow_rtt.nakPerS = 2.3;

  CapturedSrtSession idle = good;
  idle.mbps = 0.04;

  struct Case {
    CapturedSrtSession session;
    std::string state;
    std::string detail;
  };
  // A stale session reads off despite its 4 Mbps, and 0.04 Mbps reads off and is shown as 0.0.
  // Loss is printed with two decimals, retransmission and Mbps with one, and RTT as a whole
  // number.
  const Case cases[] = {
      {stale, "off", "recebendo 10.0.0.5:9000 · 4.0 Mbps · perda 0.00% · retrans 0.0%"},
      {lossy, "warn", "recebendo 10.0.0.5:9000 · 3.0 Mbps · perda 3.00% · retrans 0.0%"},
      {good, "on", "recebendo 10.0.0.5:9000 · 4.2 Mbps · RTT 35 ms · perda 0.00% · retrans 0.5%"},
      {slow_rtt, "warn",
       "recebendo 10.0.0.5:9000 · 4.2 Mbps · RTT 401 ms · perda 0.00% · retrans 0.5% · NAK 2.3/s"},
      {idle, "off", "recebendo 10.0.0.5:9000 · 0.0 Mbps · RTT 35 ms · perda 0.00% · retrans 0.5%"},
  };
  for (const Case& c : cases) {
    const records::SrtRt row = srt_row(c.session);
    EXPECT_EQ(row.state.word(), c.state) << c.detail;
    EXPECT_EQ(row.detail, c.detail);
    EXPECT_EQ(row.name, "SRT 9000");
    EXPECT_EQ(row.source, "captura");
    EXPECT_EQ(row.mbps, c.session.mbps);
    EXPECT_EQ(row.rttMs, c.session.rttMs);
  }
}

// An exact configured word wins even when that software is not running. "auto" takes vmix when it
// runs, else obs, else none; the uppercase word and the empty text give the same answers as auto
// in these cases.
TEST(SessionRules, SoftwareOfTheHello) {
  struct Case {
    const char* configured;
    bool vmix;
    bool obs;
    const char* expected;
  };
  const Case cases[] = {
      {"obs", true, false, "obs"},  {"vmix", false, true, "vmix"}, {"none", true, true, "none"},
      {"auto", true, true, "vmix"}, {"auto", false, true, "obs"},  {"auto", false, false, "none"},
      {"VMIX", false, true, "obs"}, {"", false, false, "none"},
  };
  for (const Case& c : cases) {
    records::AgentStatus machine;
    machine.vmixRunning = c.vmix;
    machine.obsRunning = c.obs;
    EXPECT_EQ(records::word_of(resolve_software(
                  records::KeptWord<records::AgentSoftware>::from_text(c.configured), machine)),
              c.expected)
        << c.configured << c.vmix << c.obs;
  }
}

// Periods are kept between 500 and 10,000: 0 and 100 go up to 500, and 60,000 comes down to
// 10,000.
TEST(SessionRules, StatusPeriodBounds) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 500}, {100, 500}, {500, 500}, {1000, 1000}, {10'000, 10'000}, {60'000, 10'000},
  };
  for (const auto& [given, kept] : cases) EXPECT_EQ(clamp_status_period(given), kept) << given;
}

}  // namespace
}  // namespace tvm::agent
