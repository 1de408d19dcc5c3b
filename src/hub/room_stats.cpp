/*
 * Keeps each room's time counters in the room_stats table, keyed by mode and room id, and moves
 * them between History and the database. Saving upserts every room of a table. Loading reads one
 * mode's rows in room-id order and drops any row whose columns do not convert. A mode switch swaps
 * the new mode's stored table into History, then saves the table it replaced under that table's
 * own mode. The JSON description of RoomStats used by the reports is declared here too.
 */
#include "hub/room_stats.h"

#include <string>

#include "base/timestamps.h"
#include "hub/history_db.h"
#include "records/json/codec.h"

using tvm::hub::RoomStats;
namespace json = tvm::records::json;

// clang-format off
TVM_JSON_DESCRIBE(tvm::hub::RoomStats, json::RecordKind::Lenient,
                  json::member<&RoomStats::roomName>("roomName"),
                  json::member<&RoomStats::monitoredS>("monitoredS"),
                  json::member<&RoomStats::onlineS>("onlineS"),
                  json::member<&RoomStats::recS>("recS"),
                  json::member<&RoomStats::multiS>("multiS"),
                  json::member<&RoomStats::failS>("failS"))
// clang-format on

namespace tvm::hub {
namespace {

constexpr std::string_view kUpsertSql =
    "INSERT INTO room_stats(mode,room_id,room_name,monitored_s,online_s,rec_s,multi_s,fail_s,updated_at) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)\n"
    "                 ON CONFLICT(mode,room_id) DO UPDATE SET room_name=excluded.room_name, "
    "monitored_s=excluded.monitored_s, online_s=excluded.online_s,\n"
    "                 rec_s=excluded.rec_s, multi_s=excluded.multi_s, fail_s=excluded.fail_s, "
    "updated_at=excluded.updated_at";
constexpr std::string_view kLoadSql =
    "SELECT room_id,room_name,monitored_s,online_s,rec_s,multi_s,fail_s FROM room_stats WHERE mode=?1 ORDER "
    "BY "
    "room_id";
constexpr std::string_view kDeleteSql = "DELETE FROM room_stats WHERE mode=?1";

// Writes a table under its own mode; the caller holds no lock but db's.
void upsert_table(HistoryDb& db, const RoomStatsTable& table) {
  const std::string now = base::local_timestamp_now();
  // Each row's result is ignored, so one failed write does not stop the remaining rooms.
  for (const auto& [room_id, s] : table.rooms) {
    (void)execute(db, "save stats", kUpsertSql, table.mode, room_id, s.roomName, s.monitoredS, s.onlineS,
                  s.recS, s.multiS, s.failS, now);
  }
}

void save_table(History& history, const RoomStatsTable& table) {
  history.with_db([&](HistoryDb& db) { upsert_table(db, table); });
}

}  // namespace

std::optional<std::pair<std::uint32_t, RoomStats>> read_room_stats_row(const Statement& row) {
  const auto room_id = row.integer(0);
  auto name = row.text(1);
  const auto monitored = row.real(2);
  const auto online = row.real(3);
  const auto rec = row.real(4);
  const auto multi = row.real(5);
  const auto fail = row.real(6);
  // A negative or too large room id, or any column missing or not converting, rejects the whole
  // row.
  if (!room_id || *room_id < 0 || *room_id > kMaxStoredRoomId || !name || !monitored || !online || !rec ||
      !multi || !fail) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::uint32_t>(*room_id),
                   RoomStats{std::move(*name), *monitored, *online, *rec, *multi, *fail}};
}

std::vector<std::pair<std::uint32_t, RoomStats>> load_room_stats(HistoryDb& db, std::string_view mode) {
  return query<std::pair<std::uint32_t, RoomStats>>(db, "load stats", kLoadSql, 0, read_room_stats_row, mode);
}

RoomStatsTable load_room_stats_table(HistoryDb& db, std::string_view mode) {
  RoomStatsTable table{std::string(mode), {}};
  for (auto& [room_id, stats] : load_room_stats(db, mode)) table.rooms.emplace(room_id, std::move(stats));
  return table;
}

void save_room_stats(History& history) {
  const RoomStatsTable table = history.stats();
  save_table(history, table);
}

void switch_room_stats_mode(History& history, std::string_view mode) {
  // Reloading the mode in use would put older stored counters over live ones.
  if (history.stats_mode() == mode) {
    save_room_stats(history);
    return;
  }
  // The new mode's table is loaded first and then swapped in. The table it replaces is saved after
  // the swap, under its own mode string.
  RoomStatsTable loaded = history.with_db([&](HistoryDb& db) { return load_room_stats_table(db, mode); });
  const RoomStatsTable previous = history.replace_stats(std::move(loaded));
  save_table(history, previous);
}

bool delete_room_stats(HistoryDb& db, std::string_view mode) {
  // True means the statement ran, not that any row was deleted.
  return execute(db, "delete stats", kDeleteSql, mode).has_value();
}

}  // namespace tvm::hub
