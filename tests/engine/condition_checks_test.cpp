/*
 * Checks the rules that turn one room's runtime reading, room settings and event settings into an
 * ordered list of condition checks, plus the configuration refusal and the window and arming
 * flags. Each table case starts from the healthy() scene, applies one edit, and runs
 * build_condition_checks with a clock pinned to kNow. It then compares every produced check's key,
 * level, text and confirmation seconds by position, so both content and order are under test.
 * Separate tests cover merging of checks that share a key, configuration_refusal on its own,
 * refused rooms, and schedule and daily windows.
 */
#include "engine/condition_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tvm::engine {
namespace {

using namespace std::chrono_literals;
using records::Conn;
using records::EventCfg;
using records::Level;
using records::Room;
using records::RoomRuntime;

// Expected texts are written as u8 literals so that the comparison is on the
// UTF-8 bytes whatever the compiler's execution character set.
std::string u8s(const char8_t* text) {
  // char8_t and char have the same size, so the cast only changes the pointer type and the
  // std::string receives the same UTF-8 bytes up to the terminating NUL.
  return reinterpret_cast<const char*>(text);
}

// Holds only the four fields the tests compare, copied out of each produced check.
struct Expected {
  std::string key;
  Level level;
  std::string text;
  std::uint32_t confirmSeconds;
};

// The three inputs of build_condition_checks. The runtime comes from new_room_runtime(1), the room
// from room_defaults(), and the event is default-constructed, so unedited fields keep those
// defaults in every case.
struct Scene {
  RoomRuntime rt = records::new_room_runtime(1);
  Room room = records::room_defaults();
  EventCfg event;
};

// 2025-05-10 23:30 local.
constexpr base::LocalMillis kNow{std::chrono::local_days{std::chrono::year{2025} / 5 / 10} + 23h + 30min};

// Each of the three callables ignores real time: the monotonic one returns a default instant, the
// text one a fixed timestamp, and the local one `now`. Window and schedule results therefore
// depend only on kNow.
EvalClock fixed_clock(base::LocalMillis now) {
  return EvalClock{[] { return records::MonotonicInstant{}; },
                   [] { return std::string("2025-05-10T23:30:00.000-03:00"); }, [now] { return now; }};
}

// An online vMix room with every family watched and nothing wrong.
Scene healthy() {
  // Sets a host, turns on every expect and monitor flag, marks the room online and switches the
  // three outputs on. Every other reading keeps its runtime default, and the "healthy room" case
  // proves that this combination yields no checks at all.
  Scene s;
  s.room.host = "10.0.0.5";
  s.room.expect = {true, true, true, true, true};
  s.event.monitor = {true, true, true, true, true};
  s.rt.conn = Conn::Online;
  s.rt.rec = records::OutputState::On;
  s.rt.multi = records::OutputState::On;
  s.rt.stream = records::OutputState::On;
  return s;
}

records::SrtRt flow(std::string name, std::string state) {
  records::SrtRt f;
  f.name = std::move(name);
  // The state goes through KeptWord::from_text, so cases can write flow states as the words a
  // reading would carry.
  f.state = records::KeptWord<records::OutputState>::from_text(state);
  return f;
}

records::DestinationState destination(std::string id, std::string name, std::string state, bool required) {
  records::DestinationState d;
  d.id = std::move(id);
  d.name = std::move(name);
  // value() throws std::bad_optional_access when parse_word rejects the word, so only words
  // DestState accepts, such as "off", "error" and "unknown", may be passed here.
  d.state = records::parse_word<records::DestState>(state).value();
  d.required = required;
  return d;
}

records::AgentSummary agent_summary() {
  // Both running flags start true, so a "not running" case must clear the flag it tests. The
  // remaining fields keep their defaults, which the "battery state unknown" case shows produce no
  // power check.
  records::AgentSummary a;
  a.vmixRunning = true;
  a.obsRunning = true;
  return a;
}

std::vector<Expected> run(const Scene& s) {
  // Evaluates at kNow and keeps the checks in the order build_condition_checks returned them.
  const RoomChecks out = build_condition_checks(s.rt, s.room, s.event, fixed_clock(kNow));
  std::vector<Expected> got;
  for (const auto& c : out.checks) got.push_back({c.key, c.level, c.text, c.confirmSeconds});
  return got;
}

void expect_checks(const std::vector<Expected>& got, const std::vector<Expected>& want,
                   const std::string& name) {
  // ASSERT_EQ only leaves this helper, so a size mismatch skips the per-item comparison for this
  // case while the caller's loop goes on with the next one.
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].key, want[i].key) << name << " #" << i;
    EXPECT_EQ(got[i].level, want[i].level) << name << " #" << i;
    EXPECT_EQ(got[i].text, want[i].text) << name << " #" << i;
    EXPECT_EQ(got[i].confirmSeconds, want[i].confirmSeconds) << name << " #" << i;
  }
}

// One table row: a label for failure messages, an edit applied on top of healthy(), and the exact
// ordered checks expected.
struct Case {
  std::string name;
  std::function<void(Scene&)> edit;
  std::vector<Expected> want;
};

// Each row changes as few readings as it can, so the confirmation seconds seen here belong to the
// family. Offline checks use 6 by default, stalled recording 30, destinations 10, unstable SRT 8,
// silence 25, GPU temperature 15, CPU 20 and the link 15; most others use 5.
TEST(ConditionChecks, RuntimeToOrderedChecks) {
  const std::string offline_vmix = u8s(u8"Sem comunicação com vMix");
  const std::string no_ac = u8s(u8"Máquina sem energia AC (na bateria)");
  const std::string stalled = u8s(u8"Arquivo de gravação não está crescendo");
  const std::vector<Case> cases = {
      {"healthy room", [](Scene&) {}, {}},

      // Lost contact.
      {"offline, no software known",
       [](Scene& s) { s.rt.conn = Conn::Offline; },
       {{"offline", Level::Danger, offline_vmix, 6}}},
      {"offline labels the software it last read",
       [](Scene& s) {
         s.rt.conn = Conn::Offline;
         // The last software text read replaces the plain product name in the offline message.
         s.rt.software = "vMix 27 4K";
       },
       {{"offline", Level::Danger, u8s(u8"Sem comunicação com vMix 27 4K"), 6}}},
      {"offline OBS room without software",
       [](Scene& s) {
         s.rt.conn = Conn::Offline;
         // With no software read, the offline label falls back to the room kind, OBS here.
         s.room.kind = tvm::records::SourceKind::Obs;
       },
       {{"offline", Level::Danger, u8s(u8"Sem comunicação com OBS"), 6}}},
      {"agent lost beats software not running",
       [](Scene& s) {
         s.rt.conn = Conn::Offline;
         // agentLost decides the message even though vMix is also reported not running.
         s.rt.agentLost = true;
         s.rt.agent = agent_summary();
         s.rt.agent->vmixRunning = false;
       },
       {{"offline", Level::Danger, u8s(u8"Agente da sala sem contato"), 6}}},
      {"OBS not running on the agent's machine",
       [](Scene& s) {
         s.rt.conn = Conn::Offline;
         s.room.kind = tvm::records::SourceKind::Obs;
         s.rt.agent = agent_summary();
         s.rt.agent->obsRunning = false;
         // vmixRunning is also false, showing that the room kind chooses which running flag is
         // read.
         s.rt.agent->vmixRunning = false;
       },
       {{"offline", Level::Danger, u8s(u8"OBS não está em execução nesta máquina"), 6}}},
      {"vMix not running on the agent's machine",
       [](Scene& s) {
         s.rt.conn = Conn::Offline;
         s.rt.agent = agent_summary();
         s.rt.agent->vmixRunning = false;
       },
       {{"offline", Level::Danger, u8s(u8"vMix não está em execução nesta máquina"), 6}}},
      {"first failure of a room that never answered",
       [](Scene& s) {
         s.rt.conn = Conn::Connecting;
         // Still connecting, but with one failure counted it is reported as offline, and the
         // confirmation time comes from event.offlineSeconds, 9 here.
         s.rt.failStreak = 1;
         s.event.offlineSeconds = 9;
       },
       {{"offline", Level::Danger, offline_vmix, 9}}},
      {"connecting before any failure",
       [](Scene& s) {
         s.rt.conn = Conn::Connecting;
         // With no failure yet there is no offline check, and the stopped recording is not
         // reported either: output checks are not produced in this connection state.
         s.rt.rec = records::OutputState::Off;
       },
       {}},
      {"another connection word",
       [](Scene& s) {
         s.rt.conn = Conn::Unsupported;
         // A connection word that is neither online nor offline yields nothing, even with
         // recording off.
         s.rt.rec = records::OutputState::Off;
       },
       {}},
      {"offline machine on battery",
       [](Scene& s) {
         s.rt.conn = Conn::Offline;
         s.rt.agent = agent_summary();
         s.rt.agent->acOnline = false;
         s.rt.agent->batteryPct = 10;
         // While offline the power check is still produced after the offline check, but the
         // stopped recording is not.
         s.rt.rec = records::OutputState::Off;
       },
       {{"offline", Level::Danger, offline_vmix, 6}, {"power", Level::Danger, no_ac, 5}}},

      // Recording.
      {"file not growing by rate",
       [](Scene& s) { s.rt.recRateMbps = 0.0001; },
       {{"recgrow", Level::Danger, stalled, 30}}},
      {"a measured rate hides the file age",
       [](Scene& s) {
         s.rt.recRateMbps = 0.0002;
         // The measured rate of 0.0002 is not treated as stalled, while 0.0001 is, and having a
         // rate makes the file age irrelevant. In the next rows, with no rate, an age of 31 s
         // exceeds the 30 s stall time and is confirmed at once (0), while exactly 30 produces
         // nothing.
         s.rt.recFileAgeS = 1000;
       },
       {}},
      {"old file without a rate is confirmed at once",
       [](Scene& s) { s.rt.recFileAgeS = 31; },
       {{"recgrow", Level::Danger, stalled, 0}}},
      {"file age equal to the stall time", [](Scene& s) { s.rt.recFileAgeS = 30; }, {}},
      {"recording stopped",
       [](Scene& s) { s.rt.rec = records::OutputState::Off; },
       {{"rec", Level::Danger, u8s(u8"Gravação parada"), 5}}},
      {"recording paused",
       [](Scene& s) { s.rt.rec = records::OutputState::Paused; },
       {{"rec", Level::Warn, u8s(u8"Gravação pausada"), 5}}},
      {"recording state unknown",
       [](Scene& s) { s.rt.rec = records::OutputState::Unknown; },
       {{"rec", Level::Warn, u8s(u8"REC: estado indisponível"), 5}}},
      {"recording word outside the set",
       [](Scene& s) { s.rt.rec = records::KeptWord<records::OutputState>::from_text("starting"); },
       {}},
      {"recording not watched by the event",
       [](Scene& s) {
         s.event.monitor.record = false;
         s.rt.rec = records::OutputState::Off;
         // Not watching recording hides both the rec check and the minutes-left check, even at 1
         // minute left.
         s.rt.recRemainingMin = 1;
       },
       {}},
      {"minutes left below 30",
       [](Scene& s) { s.rt.recRemainingMin = 29.9; },
       {{"recleft", Level::Danger, u8s(u8"Disco acaba em menos de 30 min de gravação"), 5}}},
      {"minutes left at 30",
       [](Scene& s) { s.rt.recRemainingMin = 30; },
       {{"recleft", Level::Warn, u8s(u8"Disco acaba em menos de 2 h de gravação"), 5}}},
      {"minutes left at 120", [](Scene& s) { s.rt.recRemainingMin = 120; }, {}},

      // Multicorder: vMix only.
      {"multicorder unknown",
       [](Scene& s) { s.rt.multi = records::OutputState::Unknown; },
       {{"multi", Level::Warn, u8s(u8"MultiCorder: estado indisponível"), 5}}},
      {"multicorder stopped",
       [](Scene& s) { s.rt.multi = records::OutputState::Off; },
       {{"multi", Level::Danger, u8s(u8"MultiCorder parado"), 5}}},
      {"OBS has no multicorder",
       [](Scene& s) {
         // The multicorder check is produced for vMix rooms only, so a stopped multicorder in an
         // OBS room yields nothing.
         s.room.kind = tvm::records::SourceKind::Obs;
         s.rt.multi = records::OutputState::Off;
       },
       {}},

      // Streaming, congestion and destinations.
      {"stream reconnecting",
       [](Scene& s) { s.rt.stream = records::OutputState::Reconnecting; },
       {{"stream", Level::Warn, u8s(u8"Transmissão reconectando"), 5}}},
      {"stream unknown",
       [](Scene& s) { s.rt.stream = records::OutputState::Unknown; },
       {{"stream", Level::Warn, u8s(u8"TX: estado indisponível"), 5}}},
      {"stream stopped",
       [](Scene& s) { s.rt.stream = records::OutputState::Off; },
       {{"stream", Level::Danger, u8s(u8"Transmissão parada"), 5}}},
      {"stream not expected in the room",
       [](Scene& s) {
         s.room.expect.stream = false;
         // When the room does not expect streaming, stream state, congestion and destinations are
         // all skipped. The rows after this one show congestion must be strictly above 0.5.
         s.rt.stream = records::OutputState::Off;
         s.rt.congestion = 0.9;
         s.rt.destinations = {destination("yt", "YouTube", "off", true)};
       },
       {}},
      {"congestion at 0.5", [](Scene& s) { s.rt.congestion = 0.5; }, {}},
      {"congestion above 0.5",
       [](Scene& s) { s.rt.congestion = 0.51; },
       {{"congestion", Level::Warn, u8s(u8"Congestionamento na saída de TX"), 5}}},
      {"required destinations down, optional and unknown ones ignored",
       [](Scene& s) {
         // Only required destinations in a failing state produce checks, in input order. The
         // optional Facebook entry and the required entry in the unknown state are skipped. The
         // key is "dest:" plus the id, and the text uses the name.
         s.rt.destinations = {destination("yt", u8s(u8"YouTube Auditório"), "off", true),
                              destination("fb", "Facebook", "error", false),
                              destination("vm", "Vimeo", "unknown", true),
                              destination("tw", "Twitch", "error", true)};
       },
       {{"dest:yt", Level::Danger, u8s(u8"Destino YouTube Auditório: sem sinal"), 10},
        {"dest:tw", Level::Danger, u8s(u8"Destino Twitch: sem sinal"), 10}}},
      {"destination confirmation follows a longer rule",
       [](Scene& s) {
         // A rule of 12 raises the destination confirmation above its usual 10, consistent with
         // taking the larger of the two.
         s.event.confirmSeconds = 12;
         s.rt.destinations = {destination("yt", "YouTube", "off", true)};
       },
       {{"dest:yt", Level::Danger, u8s(u8"Destino YouTube: sem sinal"), 12}}},

      // SRT: the flows of each state in turn.
      {"srt flows by state",
       [](Scene& s) {
         // Output is grouped by state rather than by input order: unknown flows first, then
         // unstable ones (confirmed at 8), then disconnected ones; a flow in the on state yields
         // nothing. Keys carry the flow name's UTF-8 bytes, hence u8s on the expected keys.
         s.rt.srtDetail = {flow("Palco", "off"), flow("Plenária", "warn"), flow("Cabine", "unknown"),
                           flow("Tradução", "on")};
       },
       {{u8s(u8"srt:Cabine"), Level::Warn, u8s(u8"SRT Cabine: entrada não encontrada"), 5},
        {u8s(u8"srt:Plenária"), Level::Warn, u8s(u8"SRT Plenária instável"), 8},
        {"srt:Palco", Level::Danger, u8s(u8"SRT Palco desconectado"), 5}}},
      {"srt not watched",
       [](Scene& s) {
         s.event.monitor.srt = false;
         // With SRT not watched, even a disconnected flow yields nothing.
         s.rt.srtDetail = {flow("Palco", "off")};
       },
       {}},

      // Audio.
      {"muted master in silence",
       [](Scene& s) {
         // Muting takes precedence over the silence message and keeps the 5 s confirmation instead
         // of the 25 s used for silence.
         s.rt.audioMuted = true;
         s.rt.audioDb = -120;
       },
       {{"audio", Level::Warn, u8s(u8"Áudio master mutado"), 5}}},
      {"silence",
       [](Scene& s) {
         s.rt.audioMuted = false;
         // The silence rule is strict: -55.1 dB counts as silence and the next row shows -55.0
         // does not.
         s.rt.audioDb = -55.1;
       },
       {{"audio", Level::Warn, u8s(u8"Silêncio detectado"), 25}}},
      {"level at the silence rule", [](Scene& s) { s.rt.audioDb = -55.0; }, {}},

      // Disk: percent first, gigabytes only without it.
      {"disk percent below critical",
       [](Scene& s) { s.rt.diskFreePct = 4.9; },
       {{"disk", Level::Danger, u8s(u8"Disco crítico (< 5% livre)"), 5}}},
      {"disk percent below warning",
       [](Scene& s) { s.rt.diskFreePct = 10; },
       {{"disk", Level::Warn, u8s(u8"Disco com pouco espaço (< 15% livre)"), 5}}},
      {"disk percent at warning hides the gigabytes",
       [](Scene& s) {
         // When a percentage is known it alone decides, so 15% (not below 15) hides even 1 GB
         // free.
         s.rt.diskFreePct = 15;
         s.rt.diskFreeGb = 1;
       },
       {}},
      {"critical rule 2.5 shows 2",
       [](Scene& s) {
         // The shown rule is rounded, and halves go to the even neighbour: 2.5 shows as 2 and,
         // below, 7.5 as 8.
         s.event.diskCritPct = 2.5;
         s.rt.diskFreePct = 1;
       },
       {{"disk", Level::Danger, u8s(u8"Disco crítico (< 2% livre)"), 5}}},
      {"warning rule 7.5 shows 8",
       [](Scene& s) {
         s.event.diskWarnPct = 7.5;
         // 6% is below the 7.5 rule. Without a percentage the gigabytes decide: 4.9 is below 5 and
         // gives danger, 5 is only below 20 and gives a warning, and 20 gives nothing. Dropped
         // frames must exceed 1.0 to produce a warning.
         s.rt.diskFreePct = 6;
       },
       {{"disk", Level::Warn, u8s(u8"Disco com pouco espaço (< 8% livre)"), 5}}},
      {"gigabytes below 5",
       [](Scene& s) { s.rt.diskFreeGb = 4.9; },
       {{"disk", Level::Danger, u8s(u8"Disco crítico (< 5 GB livres)"), 5}}},
      {"gigabytes at 5",
       [](Scene& s) { s.rt.diskFreeGb = 5; },
       {{"disk", Level::Warn, u8s(u8"Disco com pouco espaço (< 20 GB livres)"), 5}}},
      {"gigabytes at 20", [](Scene& s) { s.rt.diskFreeGb = 20; }, {}},

      // Encoder, machine and link.
      {"dropped frames at the rule", [](Scene& s) { s.rt.skippedPct = 1.0; }, {}},
      {"dropped frames above the rule",
       [](Scene& s) { s.rt.skippedPct = 1.01; },
       {{"drops", Level::Warn, u8s(u8"Quadros perdidos no encoder"), 5}}},
      {"battery low",
       [](Scene& s) {
         s.rt.agent = agent_summary();
         s.rt.agent->acOnline = false;
         // While on battery, 24% gives the low-charge message and 25% (next case) only the no-AC
         // message, so the limit is below 25.
         s.rt.agent->batteryPct = 24;
       },
       {{"power", Level::Danger, u8s(u8"Máquina na bateria com carga baixa"), 5}}},
      {"battery at 25",
       [](Scene& s) {
         s.rt.agent = agent_summary();
         s.rt.agent->acOnline = false;
         s.rt.agent->batteryPct = 25;
       },
       {{"power", Level::Danger, no_ac, 5}}},
      {"battery state unknown",
       [](Scene& s) {
         s.rt.agent = agent_summary();
         // With acOnline left at its default, even 3% battery produces no power check.
         s.rt.agent->batteryPct = 3;
       },
       {}},
      {"hot GPU past the first",
       [](Scene& s) {
         s.rt.agent = agent_summary();
         s.rt.agent->gpus.resize(3);
         s.rt.agent->gpus[0].tempC = 86.9;
         s.rt.agent->gpus[1].tempC = 87;
         // 86.9 °C is below the limit and 87 reaches it. Two hot GPUs still produce a single
         // check.
         s.rt.agent->gpus[2].tempC = 95;
       },
       {{"gputemp", Level::Warn, u8s(u8"GPU com temperatura alta"), 15}}},
      {"CPU at 92 with a long confirmation rule",
       [](Scene& s) {
         s.rt.cpu = 92.0;
         // Exactly 92% warns and 91.99% does not. The confirmation stays 20 even though the event
         // rule is 30.
         s.event.confirmSeconds = 30;
       },
       {{"cpu", Level::Warn, u8s(u8"CPU acima de 92%"), 20}}},
      {"CPU just below 92", [](Scene& s) { s.rt.cpu = 91.99; }, {}},
      {"CPU of an OBS room",
       [](Scene& s) {
         s.room.kind = tvm::records::SourceKind::Obs;
         // OBS rooms get no CPU check even at 100%.
         s.rt.cpu = 100;
       },
       {}},
      {"link at its limits",
       [](Scene& s) {
         // The first field at 400 and the third at 5 are on their limits and pass. The next rows
         // show that 5.1 in the third field or 401 in the first trips the same link warning.
         s.rt.link = records::LinkRt{400, 0, 5};
       },
       {}},
      {"link losing packets",
       [](Scene& s) {
         s.rt.link = records::LinkRt{20, 0, 5.1};
       },
       {{"link", Level::Warn, u8s(u8"Rede instável entre sala e central"), 15}}},
      {"link slow",
       [](Scene& s) {
         s.rt.link = records::LinkRt{401, 0, 0};
       },
       {{"link", Level::Warn, u8s(u8"Rede instável entre sala e central"), 15}}},

      // Everything at once keeps the fixed order.
      {"all families at once",
       [](Scene& s) {
         // Every family is triggered at once to pin the output order. Minutes left comes after
         // dropped frames rather than beside the other recording checks.
         s.rt.rec = records::OutputState::Off;
         s.rt.multi = records::OutputState::Off;
         s.rt.stream = records::OutputState::Off;
         s.rt.congestion = 1;
         s.rt.destinations = {destination("yt", "YouTube", "off", true)};
         s.rt.srtDetail = {flow("Palco", "off")};
         s.rt.audioMuted = true;
         s.rt.diskFreePct = 1;
         s.rt.skippedPct = 5;
         s.rt.recRemainingMin = 10;
         s.rt.agent = agent_summary();
         s.rt.agent->acOnline = false;
         s.rt.agent->gpus.resize(1);
         s.rt.agent->gpus[0].tempC = 90;
         s.rt.cpu = 99;
         s.rt.link = records::LinkRt{500, 0, 0};
       },
       {{"rec", Level::Danger, u8s(u8"Gravação parada"), 5},
        {"multi", Level::Danger, u8s(u8"MultiCorder parado"), 5},
        {"stream", Level::Danger, u8s(u8"Transmissão parada"), 5},
        {"congestion", Level::Warn, u8s(u8"Congestionamento na saída de TX"), 5},
        {"dest:yt", Level::Danger, u8s(u8"Destino YouTube: sem sinal"), 10},
        {"srt:Palco", Level::Danger, u8s(u8"SRT Palco desconectado"), 5},
        {"audio", Level::Warn, u8s(u8"Áudio master mutado"), 5},
        {"disk", Level::Danger, u8s(u8"Disco crítico (< 5% livre)"), 5},
        {"drops", Level::Warn, u8s(u8"Quadros perdidos no encoder"), 5},
        {"recleft", Level::Danger, u8s(u8"Disco acaba em menos de 30 min de gravação"), 5},
        {"power", Level::Danger, no_ac, 5},
        {"gputemp", Level::Warn, u8s(u8"GPU com temperatura alta"), 15},
        {"cpu", Level::Warn, u8s(u8"CPU acima de 92%"), 20},
        {"link", Level::Warn, u8s(u8"Rede instável entre sala e central"), 15}}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh healthy scene, so one edit never carries over into the next.
    Scene s = healthy();
    c.edit(s);
    expect_checks(run(s), c.want, c.name);
  }
}

// Checks that share a key collapse into one entry, which keeps the most severe level and stays at
// the position where the key first appears.
TEST(ConditionChecks, SharedKeysAreMergedMostSevereFirst) {
  const std::vector<Case> cases = {
      {"two required destinations with one id keep the first",
       [](Scene& s) {
         // Both entries are at the same level, so the first one, "Principal", is kept.
         s.rt.destinations = {destination("yt", "Principal", "off", true),
                              destination("yt", "Reserva", "error", true)};
       },
       {{"dest:yt", Level::Danger, u8s(u8"Destino Principal: sem sinal"), 10}}},
      {"two flows with one name keep the danger where the key first appears",
       [](Scene& s) {
         // Flows are grouped unknown, unstable, then disconnected, so srt:Palco first appears
         // after Cabine in the unknown group. The merged entry stays there but carries the
         // disconnected flow's danger text and its 5 s confirmation.
         s.rt.srtDetail = {flow("Palco", "warn"), flow("Cabine", "unknown"), flow("Palco", "off"),
                           flow("Palco", "unknown")};
       },
       {{"srt:Cabine", Level::Warn, u8s(u8"SRT Cabine: entrada não encontrada"), 5},
        {"srt:Palco", Level::Danger, u8s(u8"SRT Palco desconectado"), 5}}},
  };
  for (const auto& c : cases) {
    Scene s = healthy();
    c.edit(s);
    expect_checks(run(s), c.want, c.name);
  }
}

TEST(ConditionChecks, ConfigurationTest) {
  // refused is std::nullopt when the room is accepted; otherwise it holds the connection state
  // that explains the refusal.
  struct RoomCase {
    std::string name;
    std::function<void(Room&)> edit;
    bool demo;
    std::optional<Conn> refused;
  };
  // A disabled room is refused even in a demonstration. A blank host, including one made only of
  // space, tab and a no-break space, is Unconfigured outside a demonstration but accepted inside
  // one. Kind None with a host is Unsupported.
  const std::vector<RoomCase> cases = {
      {"vMix with a host", [](Room&) {}, false, std::nullopt},
      {"OBS with a host", [](Room& r) { r.kind = tvm::records::SourceKind::Obs; }, false, std::nullopt},
      {"disabled", [](Room& r) { r.enabled = false; }, false, Conn::Disabled},
      {"disabled in a demonstration", [](Room& r) { r.enabled = false; }, true, Conn::Disabled},
      {"blank host", [](Room& r) { r.host = u8s(u8" \t\u00A0"); }, false, Conn::Unconfigured},
      {"blank host in a demonstration", [](Room& r) { r.host.clear(); }, true, std::nullopt},
      {"kind none with a host", [](Room& r) { r.kind = tvm::records::SourceKind::None; }, false,
       Conn::Unsupported},
      {"agent room without agent or host",
       [](Room& r) {
         // A room reached through an agent, with neither agent nor host, is Unconfigured. With a
         // host but no agent id (next row) it is Unsupported.
         r.via = tvm::records::Via::Agent;
         r.host.clear();
       },
       false, Conn::Unconfigured},
      {"agent room without agent", [](Room& r) { r.via = tvm::records::Via::Agent; }, false,
       Conn::Unsupported},
      {"agent room with its agent",
       [](Room& r) {
         r.via = tvm::records::Via::Agent;
         r.kind = tvm::records::SourceKind::None;
         r.host.clear();
         // An agent id is enough for acceptance, even with kind None and no host.
         r.agentId = "a1b2";
       },
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    Room room = records::room_defaults();
    // Every row starts with a host set, so the blank-host rows must clear or overwrite it
    // themselves.
    room.host = "10.0.0.5";
    c.edit(room);
    EXPECT_EQ(configuration_refusal(room, c.demo), c.refused) << c.name;
  }
}

TEST(ConditionChecks, RefusedRoomHasNoChecksWhateverTheReading) {
  Scene s = healthy();
  s.room.enabled = false;
  s.rt.conn = Conn::Offline;
  s.rt.rec = records::OutputState::Off;
  // A refused room gets no checks, is not armed, and reports why, even with readings that would
  // otherwise produce offline and recording checks.
  const RoomChecks out = build_condition_checks(s.rt, s.room, s.event, fixed_clock(kNow));
  EXPECT_FALSE(out.passed());
  EXPECT_EQ(out.refused, Conn::Disabled);
  EXPECT_TRUE(out.checks.empty());
  EXPECT_FALSE(out.armedInWindow);

  // The runtime's demonstration flag carries the configuration's mode.
  s = healthy();
  s.room.host.clear();
  // The runtime's demo flag lets the blank host pass, so passed() is true and the stopped
  // recording yields its one check.
  s.rt.demo = true;
  s.rt.rec = records::OutputState::Off;
  const RoomChecks demo = build_condition_checks(s.rt, s.room, s.event, fixed_clock(kNow));
  EXPECT_TRUE(demo.passed());
  EXPECT_EQ(demo.checks.size(), 1u);
}

// inWindow reflects the schedule and daily window at kNow; armedInWindow additionally requires
// event.armed.
TEST(ConditionChecks, WindowsAndArming) {
  struct WindowCase {
    std::string name;
    std::function<void(Scene&)> edit;
    bool inWindow;
    bool armedInWindow;
  };
  const std::vector<WindowCase> cases = {
      {"no bounds, armed", [](Scene&) {}, true, true},
      {"disarmed", [](Scene& s) { s.event.armed = false; }, true, false},
      {"schedule starts next minute", [](Scene& s) { s.event.scheduleStart = "2025-05-10T23:31"; }, false,
       false},
      {"schedule ends this minute", [](Scene& s) { s.event.scheduleEnd = "2025-05-10T23:30"; }, false, false},
      {"inside the schedule",
       [](Scene& s) {
         // Schedule bounds are compared at minute precision with the start inclusive and the end
         // exclusive. A start one minute after kNow is outside, an end equal to kNow's minute is
         // outside, and this one-minute span is inside.
         s.event.scheduleStart = "2025-05-10T23:30";
         s.event.scheduleEnd = "2025-05-10T23:31";
       },
       true, true},
      {"daily window across midnight",
       [](Scene& s) {
         // A daily window whose end is before its start wraps past midnight and contains kNow's
         // time.
         s.room.windowStart = "22:00";
         s.room.windowEnd = "06:00";
       },
       true, true},
      {"daily window ending at this minute",
       [](Scene& s) {
         s.room.windowStart = "08:00";
         // The daily end is exclusive too: a window ending at kNow's minute leaves the room
         // outside.
         s.room.windowEnd = "23:30";
       },
       false, false},
      {"unreadable daily bound leaves the window open",
       [](Scene& s) {
         // A daily bound that does not parse as hours and minutes leaves the window open.
         s.room.windowStart = "8h";
         s.room.windowEnd = "18:00";
       },
       true, true},
  };
  for (const auto& c : cases) {
    Scene s = healthy();
    // Recording off guarantees exactly one check, which shows the checks are produced whatever the
    // window says.
    s.rt.rec = records::OutputState::Off;
    c.edit(s);
    const RoomChecks out = build_condition_checks(s.rt, s.room, s.event, fixed_clock(kNow));
    EXPECT_EQ(out.inWindow, c.inWindow) << c.name;
    EXPECT_EQ(out.armedInWindow, c.armedInWindow) << c.name;
    // Outside the window the checks are still built: tracking keeps their age.
    EXPECT_EQ(out.checks.size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace tvm::engine
