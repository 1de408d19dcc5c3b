/*
 * Resets one room's live state. With the runtimes and trackers held, it removes the room's
 * condition trackers and closes each open incident they held in the history database. It then
 * builds a fresh runtime whose connection word follows the room's configuration and the mode,
 * replaces the old runtime, drops the preview and marks the feed dirty.
 */
#include "hub/room_reset.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "base/timestamps.h"
#include "hub/central_state.h"
#include "hub/history_db.h"
#include "hub/incidents.h"
#include "records/domain.h"
#include "records/source_kinds.h"

namespace tvm::hub {
namespace {

// The connection word a room starts from, before its first reading.
void set_start_state(records::RoomRuntime& rt, const records::Room& room, std::string_view mode) {
  using records::Conn;
  const bool demo = records::parse_word<records::Mode>(mode) == records::Mode::Demo;
  // Checked in order: disabled wins; an empty host counts as unconfigured only outside demo; demo
  // or a readable kind starts connecting; anything else is unsupported.
  if (!room.enabled) {
    rt.conn = Conn::Disabled;
  } else if (base::trim_unicode(room.host).empty() && !demo) {
    rt.conn = Conn::Unconfigured;
  } else if (records::is_readable_kind(room.kind) || demo) {
    rt.conn = Conn::Connecting;
  } else {
    rt.conn = Conn::Unsupported;
  }
  rt.demo = demo;
}

}  // namespace

void reset_room_state(CentralState& state, std::uint32_t room_id, std::string_view reason) {
  state.rooms.with_runtimes_and_tracks([&](records::RoomRuntimeMap& runtimes, ConditionTrackMap& tracks) {
    const auto found = tracks.find(room_id);
    if (found != tracks.end()) {
      // Moved out before the erase so the closing loop below still has the trackers.
      const RoomTracks removed = std::move(found->second.tracks);
      tracks.erase(found);
      state.history.with_db([&](HistoryDb& db) {
        const std::string now = base::local_timestamp_now();
        for (const auto& [key, track] : removed) {
          if (track.incidentId) record_incident_close(db, *track.incidentId, now, reason);
        }
      });
    }

    state.config.read([&](const records::Config& config) {
      records::RoomRuntime fresh = records::new_room_runtime(room_id);
      const auto room = std::find_if(config.rooms.begin(), config.rooms.end(),
                                     [&](const records::Room& r) { return r.id == room_id; });
      if (room != config.rooms.end()) set_start_state(fresh, *room, config.mode.word());
      runtimes[room_id] = std::move(fresh);
      state.rooms.erase_preview(room_id);
      state.feed.mark_dirty();
    });
  });
}

}  // namespace tvm::hub
