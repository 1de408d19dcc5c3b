#include "hub/room_reset.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "base/timestamps.h"
#include "hub/central_state.h"
#include "hub/history_db.h"
#include "hub/incidents.h"

namespace tvm::hub {
namespace {

// The connection word a room starts from, before its first reading.
void set_start_state(records::RoomRuntime& rt, const records::Room& room, std::string_view mode) {
  const bool demo = mode == "demo";
  if (!room.enabled) {
    rt.conn = "disabled";
  } else if (base::trim_unicode(room.host).empty() && !demo) {
    rt.conn = "unconfigured";
  } else if (room.kind == "obs" || room.kind == "vmix" || demo) {
    rt.conn = "connecting";
  } else {
    rt.conn = "unsupported";
  }
  rt.demo = demo;
}

}  // namespace

void reset_room_state(CentralState& state, std::uint32_t room_id, std::string_view reason) {
  state.rooms.with_runtimes_and_tracks([&](records::RoomRuntimeMap& runtimes, ConditionTrackMap& tracks) {
    const auto found = tracks.find(room_id);
    if (found != tracks.end()) {
      const RoomTracks removed = std::move(found->second);
      tracks.erase(found);
      state.history.with_db([&](HistoryDb& db) {
        const std::string now = base::local_timestamp_now();
        for (const auto& [key, track] : removed) {
          if (track.incidentId) (void)close_incident(db, *track.incidentId, now, reason);
        }
      });
    }

    state.config.read([&](const records::Config& config) {
      records::RoomRuntime fresh = records::new_room_runtime(room_id);
      const auto room = std::find_if(config.rooms.begin(), config.rooms.end(),
                                     [&](const records::Room& r) { return r.id == room_id; });
      if (room != config.rooms.end()) set_start_state(fresh, *room, config.mode);
      runtimes[room_id] = std::move(fresh);
      state.rooms.erase_preview(room_id);
      state.feed.mark_dirty();
    });
  });
}

}  // namespace tvm::hub
