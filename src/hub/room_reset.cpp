#include "hub/room_reset.h"

#include <algorithm>
#include <cassert>
#include <map>
#include <mutex>
#include <string>

#include "base/timestamps.h"
#include "base/util.h"
#include "hub/central_state.h"
#include "hub/history_db.h"
#include "hub/incidents.h"
#include "records/domain.h"

namespace tvm::hub {
namespace {

// The connection word a room starts from, before its first reading.
void set_start_state(records::RoomRuntime& rt, const records::Room& room, std::string_view mode) {
  using records::Conn;
  using records::SourceKind;
  const bool demo = records::parse_word<records::Mode>(mode) == records::Mode::Demo;
  const auto kind = records::parse_word<SourceKind>(room.kind);
  if (!room.enabled) {
    rt.conn = Conn::Disabled;
  } else if (base::trim_unicode(room.host).empty() && !demo) {
    rt.conn = Conn::Unconfigured;
  } else if (kind == SourceKind::Obs || kind == SourceKind::Vmix || demo) {
    rt.conn = Conn::Connecting;
  } else {
    rt.conn = Conn::Unsupported;
  }
  rt.demo = demo;
}

}  // namespace

void reset_room_state(CentralState& state, std::uint32_t room_id, std::string_view reason) {
  auto runtimes = state.roomRuntimes.lock();
  auto tracks = state.conditionTracks.lock();

  const auto found = tracks->find(room_id);
  if (found != tracks->end()) {
    const std::map<std::string, records::ConditionTrack> removed = std::move(found->second);
    tracks->erase(found);
    std::lock_guard db_lock(state.db.mutex);
    assert(state.db.conn);
    const std::string now = base::local_timestamp_now();
    for (const auto& [key, track] : removed) {
      if (track.incidentId) (void)close_incident(*state.db.conn, *track.incidentId, now, reason);
    }
  }

  state.config.read([&](const records::Config& config) {
    records::RoomRuntime fresh = records::new_room_runtime(room_id);
    const auto room = std::find_if(config.rooms.begin(), config.rooms.end(),
                                   [&](const records::Room& r) { return r.id == room_id; });
    if (room != config.rooms.end()) set_start_state(fresh, *room, config.mode);
    (*runtimes)[room_id] = std::move(fresh);
    state.previews.with([&](auto& previews) { previews.erase(room_id); });
    state.mark_dirty();
  });
}

}  // namespace tvm::hub
