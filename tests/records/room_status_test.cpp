// The rooms of the state snapshot: the entry per configured room, the room's
// live status object with every member, and the list of conditions.
#include "records/room_status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tvm::records {
namespace {

// One fixed timestamp serves as lastOk, lastCheck and the agent's lastOk, so it appears verbatim
// three times in the golden text.
constexpr char kNow[] = "2025-05-10T14:03:07.042-03:00";

// Only the id is set; every other Room member, including enabled and via, keeps its default.
Room room_with_id(std::uint32_t id) {
  Room room;
  room.id = id;
  return room;
}

// A room read through its agent, streaming and recording, with one figure of
// every kind and one element in every list.
RoomRuntime busy_runtime(std::uint32_t id) {
  // Starting from the fresh status means unset members keep their defaults; the golden shows
  // failStreak 0, agentLost false, demo false, inWindow true and error null for room 1.
  RoomRuntime rt = new_room_runtime(id);
  rt.conn = Conn::Online;
  rt.software = "vMix";
  rt.version = "27.0.0.49";
  rt.edition = "4K";
  rt.lastOk = kNow;
  rt.lastCheck = kNow;
  rt.latencyMs = 12;
  rt.rec = records::OutputState::On;
  rt.multi = records::OutputState::Off;
  rt.stream = records::OutputState::On;
  rt.srt = OutputState::On;
  rt.recDuration = 3600;
  // The C++ literal holds single backslashes, and the written JSON escapes each one, giving the
  // doubled form in the golden text.
  rt.recFile = "D:\\Gravacoes\\sala1.mp4";
  // A large byte count must come out as a plain integer, with no exponent or decimal point.
  rt.recBytes = 1073741824;
  rt.recRateMbps = 8.5;
  rt.recFileAgeS = 1;
  // Each pair is written as a two-element array, as in [[1,true],[2,false]].
  rt.streamChannels = {{1, true}, {2, false}};
  rt.streamDuration = 1800;
  rt.program = "Câmera 1";
  rt.previewInput = "Slides";
  rt.preset = "congresso.vmix";
  rt.audioL = 0.5;
  rt.audioR = 0.25;
  rt.audioDb = -9.0;
  rt.audioMuted = false;
  rt.masterVolume = 100.0;
  rt.fps = 29.97;
  rt.skippedPct = 0.0;
  rt.skippedTotal = 3;
  rt.cpu = 37.5;
  rt.mem = 61.25;
  rt.diskFreePct = 42.5;
  rt.diskFreeGb = 512.0;
  rt.diskLabel = "D:";
  rt.kbps = 6000.0;
  rt.congestion = 0.0;
  rt.history = {-20.5, -19.0};
  // Destinations are filled by position as id, name, kind, state, detail, checkedAt, required; the
  // second has no checkedAt and is written as null.
  rt.destinations = {
      {"yt", "YouTube", "youtube", DestState::On, "ao vivo", "2025-05-10T14:03:05.000-03:00", true},
      {"m1", "Telão", "manual", DestState::Manual, "", std::nullopt, false}};
  // SRT detail by position is name, state, detail, source, mbps 5.0, lossPct 0.0, retransPct 0.5,
  // rttMs 20.0.
  rt.srtDetail = {{"SRT 1", OutputState::On, "5.0 Mbps", "entrada", 5.0, 0.0, 0.5, 20.0}};
  AgentSummary agent;
  agent.hostname = "SALA1-PC";
  agent.version = "1.1.0";
  agent.cpu = 37.5;
  agent.mem = 61.25;
  // A disk by position is mount, totalGb 1000, freeGb 500, freePct 50.
  agent.disks = {{"D:", 1000.0, 500.0, 50.0}};
  agent.vmixRunning = true;
  agent.lastOk = kNow;
  // A GPU by position is name, utilPct 30, tempC 65, memUsedMb 2048, memTotalMb 8192, encoderPct
  // 12.
  agent.gpus = {{"RTX 4060", 30.0, 65.0, 2048.0, 8192.0, 12.0}};
  agent.netTxMbps = 6.5;
  agent.netRxMbps = 0.5;
  agent.acOnline = true;
  agent.swCpu = 20.0;
  agent.uptimeS = 86400;
  rt.agent = agent;
  // Conditions are filled by position as key, level, text, since, confirmed, and the list is
  // written in this order.
  rt.conditions = {
      {"dest:yt", Level::Danger, "Destino YouTube fora do ar", "2025-05-10T14:00:00.000-03:00", true},
      {"audio", Level::Warn, "Áudio em silêncio", "2025-05-10T14:02:00.000-03:00", false}};
  // Severity is set directly rather than derived from the conditions, and the writer outputs it as
  // stored, "warn".
  rt.severity = Severity::Warn;
  rt.previewRev = 4;
  rt.inputsCount = 12;
  rt.via = "agent";
  rt.agentConnected = true;
  rt.link = LinkRt{15.5, 2.0, 0.0};
  rt.recRemainingMin = 960.0;
  return rt;
}

// Builds {"mode":"real","rooms":[...]} and moves each room object into the array in the order
// given.
json::Document view_of(std::vector<json::Document> rooms) {
  json::Document view = json::Document::object();
  view["mode"] = "real";
  view["rooms"] = json::Document::array();
  for (auto& r : rooms) view["rooms"].push_back(std::move(r));
  return view;
}

// This object is what an entry carries as its cfg, unchanged.
json::Document public_room(std::uint32_t id, const char* name) {
  json::Document r = json::Document::object();
  r["id"] = id;
  r["name"] = name;
  return r;
}

// A room that no evaluation has touched yet.
constexpr char kFreshRt2[] =
    R"({"agent":null,"agentConnected":false,"agentLost":false,"audioDb":null,"audioL":null,)"
    R"("audioMuted":null,"audioR":null,"conditions":[],"congestion":null,"conn":"connecting","cpu":null,)"
    R"("demo":false,"destinations":[],"diskFreeGb":null,"diskFreePct":null,"diskLabel":null,"edition":"",)"
    R"("error":null,"failStreak":0,"fps":null,"history":[],"historyKind":"audio_db","id":2,"inWindow":true,)"
    R"("inputsCount":null,"kbps":null,"lastCheck":null,"lastOk":null,"latencyMs":null,"link":null,)"
    R"("masterVolume":null,"mem":null,"multi":"unknown","preset":null,"previewInput":null,"previewRev":0,)"
    R"("program":null,"rec":"unknown","recBytes":null,"recDuration":null,"recFile":null,"recFileAgeS":null,)"
    R"("recRateMbps":null,"recRemainingMin":null,"severity":"off","skippedPct":null,"skippedTotal":null,)"
    R"("software":"","srt":"unknown","srtDetail":[],"stream":"unknown","streamChannels":[],)"
    R"("streamDuration":null,"version":"","via":""})";

// Entries follow the configured rooms, not the runtime map: room 2 has no runtime and gets the
// fresh status with its own id, and room 9's runtime is dropped.
TEST(RoomStatus, GoldenEntries) {
  const std::vector<Room> rooms = {room_with_id(1), room_with_id(2)};
  // Room 9 is no longer configured: its runtime is not written.
  const RoomRuntimeMap runtimes = {{1, busy_runtime(1)}, {9, busy_runtime(9)}};
  // The view's rooms sit at the same positions as the configured rooms, so each entry's cfg is the
  // matching public room.
  const json::Document view = view_of({public_room(1, "Sala 01"), public_room(2, "Sala 02")});

  // Object members come out sorted by name, whole floats keep ".0" (500.0), and members that
  // busy_runtime never sets, such as batteryPct and srtCapture, still appear as null or false.
  const std::string expected =
      R"([{"cfg":{"id":1,"name":"Sala 01"},"rt":{)"
      R"("agent":{"acOnline":true,"batteryPct":null,"cpu":37.5,)"
      R"("disks":[{"freeGb":500.0,"freePct":50.0,"mount":"D:","totalGb":1000.0}],)"
      R"("gpus":[{"encoderPct":12.0,"memTotalMb":8192.0,"memUsedMb":2048.0,"name":"RTX 4060","tempC":65.0,)"
      R"("utilPct":30.0}],"hostname":"SALA1-PC","lastOk":"2025-05-10T14:03:07.042-03:00","mem":61.25,)"
      R"("netRxMbps":0.5,"netTxMbps":6.5,"obsRunning":false,"srtCapture":null,"swCpu":20.0,"uptimeS":86400,)"
      R"("version":"1.1.0","vmixRunning":true},)"
      R"("agentConnected":true,"agentLost":false,"audioDb":-9.0,"audioL":0.5,"audioMuted":false,"audioR":0.25,)"
      R"("conditions":[{"confirmed":true,"key":"dest:yt","level":"danger",)"
      R"("since":"2025-05-10T14:00:00.000-03:00","text":"Destino YouTube fora do ar"},)"
      R"({"confirmed":false,"key":"audio","level":"warn","since":"2025-05-10T14:02:00.000-03:00",)"
      R"("text":"Áudio em silêncio"}],)"
      R"("congestion":0.0,"conn":"online","cpu":37.5,"demo":false,)"
      R"("destinations":[{"checkedAt":"2025-05-10T14:03:05.000-03:00","detail":"ao vivo","id":"yt",)"
      R"("kind":"youtube","name":"YouTube","required":true,"state":"on"},)"
      R"({"checkedAt":null,"detail":"","id":"m1","kind":"manual","name":"Telão","required":false,)"
      R"("state":"manual"}],)"
      R"("diskFreeGb":512.0,"diskFreePct":42.5,"diskLabel":"D:","edition":"4K","error":null,"failStreak":0,)"
      R"("fps":29.97,"history":[-20.5,-19.0],"historyKind":"audio_db","id":1,"inWindow":true,)"
      R"("inputsCount":12,"kbps":6000.0,"lastCheck":"2025-05-10T14:03:07.042-03:00",)"
      R"("lastOk":"2025-05-10T14:03:07.042-03:00","latencyMs":12,)"
      R"("link":{"jitterMs":2.0,"lossPct":0.0,"rttMs":15.5},)"
      R"("masterVolume":100.0,"mem":61.25,"multi":"off","preset":"congresso.vmix","previewInput":"Slides",)"
      R"("previewRev":4,"program":"Câmera 1","rec":"on","recBytes":1073741824,"recDuration":3600,)"
      R"("recFile":"D:\\Gravacoes\\sala1.mp4","recFileAgeS":1,"recRateMbps":8.5,"recRemainingMin":960.0,)"
      R"("severity":"warn","skippedPct":0.0,"skippedTotal":3,"software":"vMix","srt":"on",)"
      R"("srtDetail":[{"detail":"5.0 Mbps","lossPct":0.0,"mbps":5.0,"name":"SRT 1","retransPct":0.5,)"
      R"("rttMs":20.0,"source":"entrada","state":"on"}],)"
      R"("stream":"on","streamChannels":[[1,true],[2,false]],"streamDuration":1800,"version":"27.0.0.49",)"
      R"("via":"agent"}},)"
      R"({"cfg":{"id":2,"name":"Sala 02"},"rt":)" +
      std::string(kFreshRt2) + "}]";
  // The comparison is on the exact text, so member order, number formatting and escaping are all
  // fixed by this string.
  EXPECT_EQ(json::write_document(write_room_runtime(rooms, runtimes, view)), expected);
}

// With no configured rooms the result is an empty array, even when runtimes exist.
TEST(RoomStatus, NoRoomsGiveAnEmptyList) {
  const RoomRuntimeMap runtimes = {{1, busy_runtime(1)}};
  EXPECT_EQ(json::write_document(write_room_runtime({}, runtimes, view_of({}))), "[]");
}

TEST(RoomStatus, MissingRuntimeIsFresh) {
  Room disabled = room_with_id(2);
  disabled.enabled = false;
  // Even with the room disabled and routed through the agent, the entry equals kFreshRt2, whose
  // via is "".
  disabled.via = tvm::records::Via::Agent;  // the fresh status does not copy the room's route
  const json::Document entries = write_room_runtime({room_with_id(1), disabled}, {{1, busy_runtime(1)}},
                                                    view_of({public_room(1, "a"), public_room(2, "b")}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["rt"]["conn"], "online");
  // The missing runtime's output matches the fresh text byte for byte, including id 2 taken from
  // the room.
  EXPECT_EQ(json::write_document(entries[1]["rt"]), kFreshRt2);
}

// The configuration's room at position i gets the view's room at position i,
// whatever the ids say.
TEST(RoomStatus, CfgTakenByPosition) {
  // Room 3 is fresh (connecting) and room 5 is busy (online), so the rt of an entry shows which
  // runtime it received.
  const RoomRuntimeMap runtimes = {{5, busy_runtime(5)}, {3, new_room_runtime(3)}};

  // Swapped rooms swap their entries; each keeps its own cfg and rt.
  const json::Document swapped = write_room_runtime({room_with_id(3), room_with_id(5)}, runtimes,
                                                    view_of({public_room(3, "B"), public_room(5, "A")}));
  // rt is looked up by the room's id and cfg by the room's position, so swapping the configured
  // order swaps both together.
  ASSERT_EQ(swapped.size(), 2u);
  EXPECT_EQ(swapped[0]["cfg"]["name"], "B");
  EXPECT_EQ(swapped[0]["rt"]["id"], 3);
  EXPECT_EQ(swapped[0]["rt"]["conn"], "connecting");
  EXPECT_EQ(swapped[1]["cfg"]["name"], "A");
  EXPECT_EQ(swapped[1]["rt"]["id"], 5);
  EXPECT_EQ(swapped[1]["rt"]["conn"], "online");

  // Two rooms sharing an id share the runtime but keep their own cfg.
  const json::Document twins = write_room_runtime({room_with_id(5), room_with_id(5)}, runtimes,
                                                  view_of({public_room(5, "A"), public_room(5, "A2")}));
  // Both entries use runtime 5, and each keeps the cfg at its own position, "A" then "A2".
  EXPECT_EQ(twins[0]["cfg"]["name"], "A");
  EXPECT_EQ(twins[1]["cfg"]["name"], "A2");

  // A view that has no room at the position gives null there, never an error.
  json::Document rooms_not_array = json::Document::object();
  // rooms is an object here, not an array, so no position can be read from it.
  rooms_not_array["rooms"] = json::Document::object();
  json::Document no_rooms = json::Document::object();
  no_rooms["mode"] = "real";
  struct Case {
    const char* name;
    json::Document view;
    const char* cfg0;
    const char* cfg1;
  };
  // Every malformed or short view yields null for the missing cfg instead of failing, and the
  // entry count still equals the room count.
  const Case cases[] = {
      {"full view", view_of({public_room(3, "B"), public_room(5, "A")}), R"({"id":3,"name":"B"})",
       R"({"id":5,"name":"A"})"},
      {"view too short", view_of({public_room(3, "B")}), R"({"id":3,"name":"B"})", "null"},
      {"empty rooms", view_of({}), "null", "null"},
      {"rooms not an array", rooms_not_array, "null", "null"},
      {"no rooms member", no_rooms, "null", "null"},
      {"view is an array", json::Document::array({public_room(3, "B"), public_room(5, "A")}), "null", "null"},
      {"view is null", json::Document(nullptr), "null", "null"},
  };
  for (const auto& c : cases) {
    const json::Document entries = write_room_runtime({room_with_id(3), room_with_id(5)}, runtimes, c.view);
    ASSERT_EQ(entries.size(), 2u) << c.name;
    EXPECT_EQ(json::write_document(entries[0]["cfg"]), c.cfg0) << c.name;
    EXPECT_EQ(json::write_document(entries[1]["cfg"]), c.cfg1) << c.name;
    // The rt of the second entry still comes from the map even when its cfg is null.
    EXPECT_EQ(entries[1]["rt"]["conn"], "online") << c.name;
  }
}

// Every float of the status, optional or not, nested or not, is null when it
// is not finite; the members around it keep their values.
TEST(RoomStatus, NonFiniteFloatsAreNull) {
  using Set = void (*)(RoomRuntime&, double);
  // pointer is a JSON Pointer into the written rt object, and set stores a value in the matching
  // member of the record.
  struct Case {
    const char* pointer;
    Set set;
  };
  // The cases cover optional scalars, plain members, a list element, nested lists and the members
  // inside the optional link and agent.
  const Case cases[] = {
      {"/recRateMbps", [](RoomRuntime& r, double v) { r.recRateMbps = v; }},
      {"/audioL", [](RoomRuntime& r, double v) { r.audioL = v; }},
      {"/audioR", [](RoomRuntime& r, double v) { r.audioR = v; }},
      {"/audioDb", [](RoomRuntime& r, double v) { r.audioDb = v; }},
      {"/masterVolume", [](RoomRuntime& r, double v) { r.masterVolume = v; }},
      {"/fps", [](RoomRuntime& r, double v) { r.fps = v; }},
      {"/skippedPct", [](RoomRuntime& r, double v) { r.skippedPct = v; }},
      {"/cpu", [](RoomRuntime& r, double v) { r.cpu = v; }},
      {"/mem", [](RoomRuntime& r, double v) { r.mem = v; }},
      {"/diskFreePct", [](RoomRuntime& r, double v) { r.diskFreePct = v; }},
      {"/diskFreeGb", [](RoomRuntime& r, double v) { r.diskFreeGb = v; }},
      {"/kbps", [](RoomRuntime& r, double v) { r.kbps = v; }},
      {"/congestion", [](RoomRuntime& r, double v) { r.congestion = v; }},
      {"/recRemainingMin", [](RoomRuntime& r, double v) { r.recRemainingMin = v; }},
      {"/history/1", [](RoomRuntime& r, double v) { r.history[1] = v; }},
      {"/srtDetail/0/mbps", [](RoomRuntime& r, double v) { r.srtDetail[0].mbps = v; }},
      {"/srtDetail/0/lossPct", [](RoomRuntime& r, double v) { r.srtDetail[0].lossPct = v; }},
      {"/srtDetail/0/retransPct", [](RoomRuntime& r, double v) { r.srtDetail[0].retransPct = v; }},
      {"/srtDetail/0/rttMs", [](RoomRuntime& r, double v) { r.srtDetail[0].rttMs = v; }},
      {"/link/rttMs", [](RoomRuntime& r, double v) { r.link->rttMs = v; }},
      {"/link/jitterMs", [](RoomRuntime& r, double v) { r.link->jitterMs = v; }},
      {"/link/lossPct", [](RoomRuntime& r, double v) { r.link->lossPct = v; }},
      {"/agent/cpu", [](RoomRuntime& r, double v) { r.agent->cpu = v; }},
      {"/agent/mem", [](RoomRuntime& r, double v) { r.agent->mem = v; }},
      {"/agent/netTxMbps", [](RoomRuntime& r, double v) { r.agent->netTxMbps = v; }},
      {"/agent/netRxMbps", [](RoomRuntime& r, double v) { r.agent->netRxMbps = v; }},
      {"/agent/swCpu", [](RoomRuntime& r, double v) { r.agent->swCpu = v; }},
      {"/agent/disks/0/totalGb", [](RoomRuntime& r, double v) { r.agent->disks[0].totalGb = v; }},
      {"/agent/disks/0/freeGb", [](RoomRuntime& r, double v) { r.agent->disks[0].freeGb = v; }},
      {"/agent/disks/0/freePct", [](RoomRuntime& r, double v) { r.agent->disks[0].freePct = v; }},
      {"/agent/gpus/0/utilPct", [](RoomRuntime& r, double v) { r.agent->gpus[0].utilPct = v; }},
      {"/agent/gpus/0/tempC", [](RoomRuntime& r, double v) { r.agent->gpus[0].tempC = v; }},
      {"/agent/gpus/0/memUsedMb", [](RoomRuntime& r, double v) { r.agent->gpus[0].memUsedMb = v; }},
      {"/agent/gpus/0/memTotalMb", [](RoomRuntime& r, double v) { r.agent->gpus[0].memTotalMb = v; }},
      {"/agent/gpus/0/encoderPct", [](RoomRuntime& r, double v) { r.agent->gpus[0].encoderPct = v; }},
  };
  // NaN and both infinities are each checked on their own.
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  const json::Document view = view_of({public_room(1, "a")});
  // The reference is the busy runtime written with all of its floats finite.
  const json::Document reference =
      write_room_runtime({room_with_id(1)}, {{1, busy_runtime(1)}}, view)[0]["rt"];

  // all_bad gathers NaN in every covered member for the combined check at the end.
  RoomRuntime all_bad = busy_runtime(1);
  for (const auto& c : cases) {
    const json::Document::json_pointer pointer(c.pointer);
    // The member must be a number in the reference, so a null after the change comes from the bad
    // value and not from an absent member.
    ASSERT_TRUE(reference.at(pointer).is_number()) << c.pointer;
    for (double v : bad) {
      // A fresh copy for each value keeps exactly one member bad at a time.
      RoomRuntime rt = busy_runtime(1);
      c.set(rt, v);
      const json::Document entries = write_room_runtime({room_with_id(1)}, {{1, rt}}, view);
      json::Document written = entries[0]["rt"];
      EXPECT_TRUE(written.at(pointer).is_null()) << c.pointer << " " << v;
      // Nothing else moved: the history keeps its other point, the flow its name.
      written.at(pointer) = reference.at(pointer);
      EXPECT_EQ(written, reference) << c.pointer << " " << v;
    }
    // The bad value is also stored in all_bad for the combined check.
    c.set(all_bad, std::numeric_limits<double>::quiet_NaN());
  }

  // All at once, through the text: the snapshot never holds "nan" or "inf"
  // and reads back as JSON.
  const std::string text = json::write_document(write_room_runtime({room_with_id(1)}, {{1, all_bad}}, view));
  // This text search works because no string in busy_runtime contains "nan" or "inf".
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
  EXPECT_EQ(text.find("inf"), std::string::npos) << text;
  // Reading the text back shows that it is valid JSON, which a bare nan or inf token would not be.
  auto parsed = json::parse_document(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  for (const auto& c : cases) {
    EXPECT_TRUE((*parsed)[0]["rt"].at(json::Document::json_pointer(c.pointer)).is_null()) << c.pointer;
  }
}

// Keys are collected in iteration order, which the tests below expect to be alphabetical.
std::vector<std::string> keys_of(const json::Document& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Every member is written, none left out, for a fresh status and a busy one.
TEST(RoomStatus, AllMembersPresent) {
  // clang-format off
  const std::vector<std::string> rt_members = {
      "agent", "agentConnected", "agentLost", "audioDb", "audioL", "audioMuted", "audioR", "conditions",
      "congestion", "conn", "cpu", "demo", "destinations", "diskFreeGb", "diskFreePct", "diskLabel",
      "edition", "error", "failStreak", "fps", "history", "historyKind", "id", "inWindow", "inputsCount",
      "kbps", "lastCheck", "lastOk", "latencyMs", "link", "masterVolume", "mem", "multi", "preset",
      "previewInput", "previewRev", "program", "rec", "recBytes", "recDuration", "recFile", "recFileAgeS",
      "recRateMbps", "recRemainingMin", "severity", "skippedPct", "skippedTotal", "software", "srt",
      "srtDetail", "stream", "streamChannels", "streamDuration", "version", "via"};
  // clang-format on
  ASSERT_EQ(rt_members.size(), 55u);
  // A null view gives null cfgs, and room 2 has no runtime, so both a busy and a fresh rt are
  // checked for the full member list.
  const json::Document entries =
      write_room_runtime({room_with_id(1), room_with_id(2)}, {{1, busy_runtime(1)}}, json::Document(nullptr));
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) {
    // Each entry holds exactly cfg and rt, and nothing else.
    EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"cfg", "rt"}));
    // The fresh rt has the same 55 keys as the busy one, so optional members are written as null
    // and never omitted.
    EXPECT_EQ(keys_of(entry["rt"]), rt_members);
  }
  const json::Document& rt = entries[0]["rt"];
  // The agent's keys include batteryPct, obsRunning and srtCapture, which busy_runtime never sets,
  // so unset agent members are still written.
  EXPECT_EQ(keys_of(rt["agent"]),
            (std::vector<std::string>{"acOnline", "batteryPct", "cpu", "disks", "gpus", "hostname", "lastOk",
                                      "mem", "netRxMbps", "netTxMbps", "obsRunning", "srtCapture", "swCpu",
                                      "uptimeS", "version", "vmixRunning"}));
  EXPECT_EQ(keys_of(rt["agent"]["disks"][0]),
            (std::vector<std::string>{"freeGb", "freePct", "mount", "totalGb"}));
  EXPECT_EQ(keys_of(rt["agent"]["gpus"][0]),
            (std::vector<std::string>{"encoderPct", "memTotalMb", "memUsedMb", "name", "tempC", "utilPct"}));
  // The second destination has no checkedAt, but the key is still present.
  EXPECT_EQ(keys_of(rt["destinations"][1]),
            (std::vector<std::string>{"checkedAt", "detail", "id", "kind", "name", "required", "state"}));
  EXPECT_EQ(keys_of(rt["srtDetail"][0]),
            (std::vector<std::string>{"detail", "lossPct", "mbps", "name", "retransPct", "rttMs", "source",
                                      "state"}));
  EXPECT_EQ(keys_of(rt["link"]), (std::vector<std::string>{"jitterMs", "lossPct", "rttMs"}));
  EXPECT_EQ(keys_of(rt["conditions"][0]),
            (std::vector<std::string>{"confirmed", "key", "level", "since", "text"}));
}

// An agent that reported no battery, no GPU, no rates: nulls and an empty list.
TEST(RoomStatus, SparseAgentFigures) {
  // A default AgentSummary sets none of its figures, so the output shows which members are
  // optional.
  RoomRuntime rt = new_room_runtime(1);
  rt.agent = AgentSummary{};
  const json::Document entries = write_room_runtime({room_with_id(1)}, {{1, rt}}, json::Document(nullptr));
  // Optional figures such as acOnline are null, while obsRunning and vmixRunning are false, the
  // lists are empty and the strings are "".
  EXPECT_EQ(json::write_document(entries[0]["rt"]["agent"]),
            R"({"acOnline":null,"batteryPct":null,"cpu":null,"disks":[],"gpus":[],"hostname":"",)"
            R"("lastOk":null,"mem":null,"netRxMbps":null,"netTxMbps":null,"obsRunning":false,)"
            R"("srtCapture":null,"swCpu":null,"uptimeS":null,"version":"","vmixRunning":false})");
}

TEST(RoomStatus, WriteConditions) {
  // No conditions give an empty array.
  EXPECT_EQ(json::write_document(write_conditions({})), "[]");
  // The output keeps the input order, with rec first even though audio has the earlier since.
  EXPECT_EQ(json::write_document(write_conditions(
                {{"rec", Level::Danger, "Gravação parada", "2025-05-10T14:00:00.000-03:00", true},
                 {"audio", Level::Warn, "Áudio em silêncio", "2025-05-10T13:59:00.000-03:00", false}})),
            R"([{"confirmed":true,"key":"rec","level":"danger","since":"2025-05-10T14:00:00.000-03:00",)"
            R"("text":"Gravação parada"},{"confirmed":false,"key":"audio","level":"warn",)"
            R"("since":"2025-05-10T13:59:00.000-03:00","text":"Áudio em silêncio"}])");
}

}  // namespace
}  // namespace tvm::records
