#pragma once
// The engine's per-room records: the live status of a room (RoomRuntime) that
// the snapshot publishes, the conditions it carries, and the evaluation's
// private tracker of those conditions. Plain values: the shared maps own them,
// copies are deep, and the snapshot and the reports work on copies.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/agent.h"
#include "records/domain.h"
#include "records/json/json.h"
#include "records/live.h"

namespace tvm::records {

// The production machine's figures from the last agent status that a reading
// of the room carried. The agent's identity and its recent files are left
// out: the dashboard shows neither. cpu, mem, uptimeS and lastOk are always
// present once the summary is filled; they stay optional so that a room whose
// agent never reported writes null rather than made-up zeros.
struct AgentSummary {
  std::string hostname;
  std::string version;  // the agent's own version
  std::optional<double> cpu;
  std::optional<double> mem;
  std::vector<AgentDisk> disks;
  bool vmixRunning = false;
  bool obsRunning = false;
  std::optional<std::string> lastOk;  // stored timestamp of the evaluation that took the status
  std::vector<GpuInfo> gpus;
  std::optional<double> netTxMbps;
  std::optional<double> netRxMbps;
  std::optional<bool> acOnline;
  std::optional<std::uint8_t> batteryPct;
  std::optional<double> swCpu;
  std::optional<std::string> srtCapture;
  std::optional<std::uint64_t> uptimeS;

  bool operator==(const AgentSummary&) const = default;
};
TVM_JSON_RECORD(AgentSummary);
// The room status document calls the same record by this name.
using AgentRt = AgentSummary;

// One active condition of a room as the dashboard and the report see it.
struct Condition {
  std::string key;  // "rec", "dest:<id>", "srt:<flow>", ...
  Level level = Level::Warn;
  std::string text;
  std::string since;  // stored timestamp of the first evaluation that saw the key
  bool confirmed = false;

  bool operator==(const Condition&) const = default;
};
TVM_JSON_RECORD(Condition);

// The live status of one room. Member names are the JSON names of the room's
// `rt` object in the snapshot; the defaults are those of a room no evaluation
// has touched yet (see new_room_runtime).
struct RoomRuntime {
  std::uint32_t id = 0;
  Conn conn = Conn::Connecting;
  std::string software;
  std::string version;
  std::string edition;
  std::optional<std::string> lastOk;
  std::optional<std::string> lastCheck;
  std::optional<std::uint64_t> latencyMs;
  std::optional<std::string> error;  // failed reading: its error; good reading: its warning
  std::uint32_t failStreak = 0;
  // Copied from the reading, whose state words keep whatever text arrived.
  KeptWord<OutputState> rec = OutputState::Unknown;
  KeptWord<OutputState> multi = OutputState::Unknown;
  KeptWord<OutputState> stream = OutputState::Unknown;
  OutputState srt = OutputState::Unknown;  // na, on, warn, off or unknown
  std::optional<std::uint64_t> recDuration;
  std::optional<std::string> recFile;
  std::optional<std::uint64_t> recBytes;
  std::optional<double> recRateMbps;
  std::optional<std::uint64_t> recFileAgeS;
  std::vector<std::pair<std::uint8_t, bool>> streamChannels;  // (channel, live)
  std::optional<std::uint64_t> streamDuration;
  std::optional<std::string> program;
  std::optional<std::string> previewInput;
  std::optional<std::string> preset;
  std::optional<double> audioL;
  std::optional<double> audioR;
  std::optional<double> audioDb;
  std::optional<bool> audioMuted;
  std::optional<double> masterVolume;
  std::optional<double> fps;
  std::optional<double> skippedPct;
  std::optional<std::uint64_t> skippedTotal;
  std::optional<double> cpu;
  std::optional<double> mem;
  std::optional<double> diskFreePct;
  std::optional<double> diskFreeGb;
  std::optional<std::string> diskLabel;
  std::optional<double> kbps;
  std::optional<double> congestion;
  std::vector<double> history;  // at most kHistoryPoints, oldest first
  HistoryKind historyKind = HistoryKind::AudioDb;
  std::vector<DestinationState> destinations;
  std::vector<SrtRt> srtDetail;
  std::optional<AgentSummary> agent;
  std::vector<Condition> conditions;
  Severity severity = Severity::Off;
  bool inWindow = true;
  std::uint64_t previewRev = 0;
  bool demo = false;
  std::optional<std::uint64_t> inputsCount;
  std::string via;  // the room's route, as configured
  bool agentConnected = false;
  bool agentLost = false;
  std::optional<LinkRt> link;
  std::optional<double> recRemainingMin;

  // Points of the trend line the dashboard draws.
  static constexpr std::size_t kHistoryPoints = 40;

  bool operator==(const RoomRuntime&) const = default;
};
TVM_JSON_RECORD(RoomRuntime);

// Room id to its live status: the runtime map and its copies.
using RoomRuntimeMap = std::map<std::uint32_t, RoomRuntime>;

// A fresh status for a room: the defaults above with the given id.
RoomRuntime new_room_runtime(std::uint32_t id);

// One condition an evaluation found, before tracking decides whether it is
// confirmed.
struct ConditionCheck {
  std::string key;
  Level level = Level::Warn;
  std::string text;
  std::uint32_t confirmSeconds = 0;  // how long it must last to be confirmed

  bool operator==(const ConditionCheck&) const = default;
};

using MonotonicInstant = std::chrono::steady_clock::time_point;

// The tracker of one condition key of one room.
struct ConditionTrack {
  std::optional<std::int64_t> incidentId;  // the incident this condition holds open
  std::string firstSeenText;               // published as the condition's `since`, stored as `detected_at`
  Level level = Level::Warn;               // of the latest check
  std::string text;                        // of the latest check
  MonotonicInstant firstSeen{};            // the confirmation time counts from here
  bool confirmed = false;

  bool operator==(const ConditionTrack&) const = default;
};

// The evaluation's private state for one room.
struct RoomTracker {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prevFrames;  // (dropped, total)
  std::optional<std::string> prevFile;
  std::uint64_t prevFileSize = 0;
  MonotonicInstant prevFileAt{};
  std::optional<MonotonicInstant> lastEvalAt;
  std::uint64_t prevOutBytes = 0;
  std::optional<MonotonicInstant> prevOutAt;
  std::map<std::string, ConditionTrack> tracks;  // by condition key

  bool operator==(const RoomTracker&) const = default;
};

// A notice for the webhook and Telegram: an incident that opened (with its
// level) or a recovery (without one).
struct AlertNotice {
  enum class Kind : std::uint8_t { Opened, Recovered };

  Kind kind = Kind::Opened;
  std::optional<Level> level;  // nothing for a recovery
  std::string roomName;
  std::string text;

  static AlertNotice opened(Level level, std::string room_name, std::string text) {
    return {Kind::Opened, level, std::move(room_name), std::move(text)};
  }
  static AlertNotice recovered(std::string room_name, std::string text) {
    return {Kind::Recovered, {}, std::move(room_name), std::move(text)};
  }

  bool operator==(const AlertNotice&) const = default;
};

// Appends a check with a copy of the key.
void push_condition_check(std::vector<ConditionCheck>& checks, std::string_view key, Level level,
                          std::string text, std::uint32_t confirm_seconds);

// A confirmed condition of level danger; unconfirmed ones never count.
bool has_danger_condition(const std::vector<Condition>& conditions);

// The tracked keys the current evaluation no longer produced, in key order.
std::vector<std::string> stale_condition_keys(const std::map<std::string, ConditionTrack>& tracks,
                                              const std::set<std::string>& produced);

}  // namespace tvm::records
