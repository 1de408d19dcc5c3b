#pragma once
// Room time counters in the history database: one room_stats row per mode and
// room, written by upsert and loaded into the room statistics of History.
//
// Functions taking a HistoryDb run inside History::with_db (or on a
// connection owned alone, before CentralState exists).

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/central_state.h"
#include "records/json/record.h"

// The JSON form of a room's counters (the reports'); RoomStats itself lives
// with the shared state.
TVM_JSON_RECORD(tvm::hub::RoomStats);

namespace tvm::hub {

class HistoryDb;
class Statement;

// Room id, name and the five counters (monitored, online, recording,
// multicorder, failure); nothing when a column does not convert strictly or
// the room id is outside 0..4294967295.
std::optional<std::pair<std::uint32_t, RoomStats>> read_room_stats_row(const Statement& row);

// The rows of one mode in ascending room id; bad rows are skipped.
std::vector<std::pair<std::uint32_t, RoomStats>> load_room_stats(HistoryDb& db, std::string_view mode);

// The same rows as the table History holds for that mode.
RoomStatsTable load_room_stats_table(HistoryDb& db, std::string_view mode);

// Upserts every entry of the room statistics, with one timestamp, under
// the mode the table was loaded for (not the configuration's mode of the
// moment: after a mode switch these are still the old mode's counters). An
// entry that fails is logged and the next one is written. Takes roomStats
// (released), then db.
void save_room_stats(History& history);

// On a mode change: puts the new mode's stored counters in place of the
// current table in one step, then saves the table taken out under its own
// mode, so no time added in between is lost or written under the wrong mode.
// Takes db (released), roomStats (released), db.
void switch_room_stats_mode(History& history, std::string_view mode);

// The statistics reset of one mode. True when the statement ran.
bool delete_room_stats(HistoryDb& db, std::string_view mode);

}  // namespace tvm::hub
