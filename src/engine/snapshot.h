#pragma once
// The state snapshot: the one JSON document that tells the dashboard
// everything about the central (rooms with their live status, the current
// mode's incidents, the agents, the public configuration and the counters).
// The ticker builds it; GET /api/state serves the stored text and every event
// stream receives the same shared text, so it is serialised once.
//
// The room runtimes and the room statistics are read through the hub's own
// copies (LiveRooms::copy_runtimes, History::sorted_stats): the reports and
// the window use those directly.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/timestamps.h"
#include "engine/clock.h"
#include "records/config.h"
#include "records/json/document.h"

namespace tvm::hub {
struct AgentInfo;
struct CentralState;
class ConfigStore;
}  // namespace tvm::hub

namespace tvm::engine {

inline constexpr std::string_view kSnapshotVersion = "1.1.0";
// The newest unarchived incidents of the mode that the dashboard lists.
inline constexpr std::int64_t kSnapshotIncidentLimit = 150;

// Alerts are armed: the operator armed the event and `now` lies inside its
// schedule (not consulted when disarmed).
bool event_armed_now(const records::EventCfg& event, base::LocalMillis now);
// The same under the configuration's reader side.
bool is_armed_now(const hub::ConfigStore& config, base::LocalMillis now);

// One agent as the dashboard lists it.
records::json::Document agents_json(const hub::AgentInfo& agent);

// The whole document. Each lock is taken for one copy or one query and
// released before the next; the document is put together with none held.
// `clock` gives serverTime and the time armedNow is judged at.
records::json::Document build_state_snapshot(hub::CentralState& state, const EvalClock& clock);

// Builds, writes compactly (members in byte order at every depth, invalid
// UTF-8 from a source replaced by U+FFFD), stores the text as the latest
// snapshot and sends it on the state feed. Returns the published text.
std::shared_ptr<const std::string> publish_state_snapshot(hub::CentralState& state, const EvalClock& clock);

}  // namespace tvm::engine
