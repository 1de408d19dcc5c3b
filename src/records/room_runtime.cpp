/*
 * Describes the room status sent to the dashboard: RoomRuntime with its agent summary, conditions
 * and link figures. It also gives small helpers for tracking conditions. The agent's disks and the
 * link figures are not written with those records' own descriptions. They go through
 * StatusFormCodec, which is built on the RecordInfo objects described in this file, so those
 * members take this file's forms. The helpers create a fresh status, queue a condition check, test
 * for a confirmed danger condition, and list the tracked condition keys that a pass did not
 * produce. inputsCount and link are given explicit codecs in the description.
 */
#include "records/room_runtime.h"

#include <algorithm>

using namespace tvm::records;
using json::RecordKind;

namespace {

// The room status goes only to the dashboard, which takes null for a figure
// it cannot show. The agent link's own forms of a disk and of the link
// figures send 0.0 instead (their readers refuse null); here the same records
// are described once more with plain floats, so a non-finite figure reaches
// the dashboard as null, like every other float of the room status.
template <class T, const json::RecordInfo& (*Info)()>
struct StatusFormCodec {
  // Info is a function, not an object, so each instantiation calls it for every operation. The
  // description is reached by reference, never copied.
  static std::string_view expected() { return Info().expected(); }
  // The target is reset to a default T before reading. A member absent from the input then takes
  // its default, not a value left from an earlier read into the same object.
  static void read(json::TextReader& r, T& v) {
    v = T{};
    json::read_record(r, &v, Info());
  }
  // This is the same reset-then-read as the text reader, for an already parsed document.
  static void read(const json::Document& d, T& v) {
    v = T{};
    json::read_record(d, &v, Info());
  }
  // Writing uses the same RecordInfo as reading, so the member names and their order agree in both
  // directions.
  static void write(json::Writer& w, const T& v) { json::write_record(w, &v, Info()); }
  // This builds a fresh Document per call and fills it from the record's members.
  static json::Document to_document(const T& v) {
    json::Document out;
    json::record_to_document(out, &v, Info());
    return out;
  }
};

// A function-local static: it is built on the first call, its initialisation is thread-safe under
// C++11, and it lives until the program exits. This is what lets StatusFormCodec keep a reference
// to it. It lists the four members mount, totalGb, freeGb and freePct.
const json::RecordInfo& status_disk_info() {
  static const json::RecordInfo kInfo(
      "AgentDisk", RecordKind::Lenient,
      {json::member<&AgentDisk::mount>("mount"), json::member<&AgentDisk::totalGb>("totalGb"),
       json::member<&AgentDisk::freeGb>("freeGb"), json::member<&AgentDisk::freePct>("freePct")});
  return kInfo;
}

// This is built the same way as the disk description, with three members: rttMs, jitterMs and
// lossPct. It is used through OptionalCodec, so a link that holds nothing is written in the
// optional's own form.
const json::RecordInfo& status_link_info() {
  static const json::RecordInfo kInfo(
      "LinkRt", RecordKind::Lenient,
      {json::member<&LinkRt::rttMs>("rttMs"), json::member<&LinkRt::jitterMs>("jitterMs"),
       json::member<&LinkRt::lossPct>("lossPct")});
  return kInfo;
}

using StatusDiskCodec = StatusFormCodec<AgentDisk, status_disk_info>;
using StatusLinkCodec = StatusFormCodec<LinkRt, status_link_info>;

}  // namespace

// clang-format off
TVM_JSON_DESCRIBE(AgentSummary, RecordKind::Lenient,
                  json::member<&AgentSummary::hostname>("hostname"),
                  json::member<&AgentSummary::version>("version"),
                  json::member<&AgentSummary::cpu>("cpu"),
                  json::member<&AgentSummary::mem>("mem"),
                  json::member<&AgentSummary::disks, json::ListCodec<AgentDisk, StatusDiskCodec>>("disks"),
                  json::member<&AgentSummary::vmixRunning>("vmixRunning"),
                  json::member<&AgentSummary::obsRunning>("obsRunning"),
                  json::member<&AgentSummary::lastOk>("lastOk"),
                  json::member<&AgentSummary::gpus>("gpus"),
                  json::member<&AgentSummary::netTxMbps>("netTxMbps"),
                  json::member<&AgentSummary::netRxMbps>("netRxMbps"),
                  json::member<&AgentSummary::acOnline>("acOnline"),
                  json::member<&AgentSummary::batteryPct>("batteryPct"),
                  json::member<&AgentSummary::swCpu>("swCpu"),
                  json::member<&AgentSummary::srtCapture>("srtCapture"),
                  json::member<&AgentSummary::uptimeS>("uptimeS"))

TVM_JSON_DESCRIBE(Condition, RecordKind::Lenient,
                  json::member<&Condition::key>("key"),
                  json::member<&Condition::level>("level"),
                  json::member<&Condition::text>("text"),
                  json::member<&Condition::since>("since"),
                  json::member<&Condition::confirmed>("confirmed"))

TVM_JSON_DESCRIBE(RoomRuntime, RecordKind::Lenient,
                  json::member<&RoomRuntime::id>("id"),
                  json::member<&RoomRuntime::conn>("conn"),
                  json::member<&RoomRuntime::software>("software"),
                  json::member<&RoomRuntime::version>("version"),
                  json::member<&RoomRuntime::edition>("edition"),
                  json::member<&RoomRuntime::lastOk>("lastOk"),
                  json::member<&RoomRuntime::lastCheck>("lastCheck"),
                  json::member<&RoomRuntime::latencyMs>("latencyMs"),
                  json::member<&RoomRuntime::error>("error"),
                  json::member<&RoomRuntime::failStreak>("failStreak"),
                  json::member<&RoomRuntime::rec>("rec"),
                  json::member<&RoomRuntime::multi>("multi"),
                  json::member<&RoomRuntime::stream>("stream"),
                  json::member<&RoomRuntime::srt>("srt"),
                  json::member<&RoomRuntime::recDuration>("recDuration"),
                  json::member<&RoomRuntime::recFile>("recFile"),
                  json::member<&RoomRuntime::recBytes>("recBytes"),
                  json::member<&RoomRuntime::recRateMbps>("recRateMbps"),
                  json::member<&RoomRuntime::recFileAgeS>("recFileAgeS"),
                  json::member<&RoomRuntime::streamChannels>("streamChannels"),
                  json::member<&RoomRuntime::streamDuration>("streamDuration"),
                  json::member<&RoomRuntime::program>("program"),
                  json::member<&RoomRuntime::previewInput>("previewInput"),
                  json::member<&RoomRuntime::preset>("preset"),
                  json::member<&RoomRuntime::audioL>("audioL"),
                  json::member<&RoomRuntime::audioR>("audioR"),
                  json::member<&RoomRuntime::audioDb>("audioDb"),
                  json::member<&RoomRuntime::audioMuted>("audioMuted"),
                  json::member<&RoomRuntime::masterVolume>("masterVolume"),
                  json::member<&RoomRuntime::fps>("fps"),
                  json::member<&RoomRuntime::skippedPct>("skippedPct"),
                  json::member<&RoomRuntime::skippedTotal>("skippedTotal"),
                  json::member<&RoomRuntime::cpu>("cpu"),
                  json::member<&RoomRuntime::mem>("mem"),
                  json::member<&RoomRuntime::diskFreePct>("diskFreePct"),
                  json::member<&RoomRuntime::diskFreeGb>("diskFreeGb"),
                  json::member<&RoomRuntime::diskLabel>("diskLabel"),
                  json::member<&RoomRuntime::kbps>("kbps"),
                  json::member<&RoomRuntime::congestion>("congestion"),
                  json::member<&RoomRuntime::history>("history"),
                  json::member<&RoomRuntime::historyKind>("historyKind"),
                  json::member<&RoomRuntime::destinations>("destinations"),
                  json::member<&RoomRuntime::srtDetail>("srtDetail"),
                  json::member<&RoomRuntime::agent>("agent"),
                  json::member<&RoomRuntime::conditions>("conditions"),
                  json::member<&RoomRuntime::severity>("severity"),
                  json::member<&RoomRuntime::inWindow>("inWindow"),
                  json::member<&RoomRuntime::previewRev>("previewRev"),
                  json::member<&RoomRuntime::demo>("demo"),
                  json::member<&RoomRuntime::inputsCount, json::OptionalCodec<std::uint64_t, json::UsizeCodec>>("inputsCount"),
                  json::member<&RoomRuntime::via>("via"),
                  json::member<&RoomRuntime::agentConnected>("agentConnected"),
                  json::member<&RoomRuntime::agentLost>("agentLost"),
                  json::member<&RoomRuntime::link, json::OptionalCodec<LinkRt, StatusLinkCodec>>("link"),
                  json::member<&RoomRuntime::recRemainingMin>("recRemainingMin"))
// clang-format on

namespace tvm::records {

// A default RoomRuntime with only its id set. Every other figure keeps the default from its member
// initialiser.
RoomRuntime new_room_runtime(std::uint32_t id) {
  RoomRuntime rt;
  rt.id = id;
  return rt;
}

// The key is copied into an owned string and the text is moved in. Checks are only appended: two
// calls with the same key leave two entries, and nothing here merges them.
void push_condition_check(std::vector<ConditionCheck>& checks, std::string_view key, Level level,
                          std::string text, std::uint32_t confirm_seconds) {
  checks.push_back(ConditionCheck{std::string(key), level, std::move(text), confirm_seconds});
}

// Only confirmed conditions count, so an unconfirmed Danger does not make this true. An empty list
// gives false.
bool has_danger_condition(const std::vector<Condition>& conditions) {
  return std::any_of(conditions.begin(), conditions.end(),
                     [](const Condition& c) { return c.confirmed && c.level == Level::Danger; });
}

// The keys come out in the map's sorted order. Produced keys with no track are ignored. For
// example, tracks {a, b, c} with produced {b, d} give [a, c].
std::vector<std::string> stale_condition_keys(const std::map<std::string, ConditionTrack>& tracks,
                                              const std::set<std::string>& produced) {
  std::vector<std::string> stale;
  for (const auto& [key, track] : tracks) {
    if (!produced.contains(key)) stale.push_back(key);
  }
  return stale;
}

}  // namespace tvm::records
