/*
 * Implements the locked accessors of the central's shared state. Each accessor takes one guarded
 * container through with() for a single lookup, copy, replacement or erase, and hands back copies
 * or shared pointers rather than references into the container. LiveRooms keeps runtimes, preview
 * images and destination checks per room id. History holds the database connection and the room
 * statistics table. Agents records agents and limits waiting rows per address. Sessions pairs
 * login tokens with a generation counter that clear() advances. SnapshotFeed stores the latest
 * text and sends it to subscribers.
 */
#include "hub/central_state.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "hub/history_db.h"

namespace tvm::hub {

// ---- rooms -------------------------------------------------------------------

std::optional<records::RoomRuntime> LiveRooms::runtime(std::uint32_t room_id) const {
  // Returns a copy made under the lock, or nothing when the room id has no runtime.
  return runtimes_.with([&](const records::RoomRuntimeMap& map) -> std::optional<records::RoomRuntime> {
    const auto it = map.find(room_id);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

void LiveRooms::put_runtime(std::uint32_t room_id, records::RoomRuntime runtime) {
  runtimes_.with([&](records::RoomRuntimeMap& map) { map.insert_or_assign(room_id, std::move(runtime)); });
}

void LiveRooms::put_preview(std::uint32_t room_id, std::vector<std::uint8_t> jpeg) {
  // Built outside the lock: only the pointer is swapped under it.
  auto image = std::make_shared<const std::vector<std::uint8_t>>(std::move(jpeg));
  // Readers that already hold the old pointer keep their image alive; only the map's pointer is
  // replaced.
  previews_.with([&](auto& map) { map.insert_or_assign(room_id, std::move(image)); });
}

PreviewImage LiveRooms::preview(std::uint32_t room_id) const {
  return previews_.with([&](const auto& map) -> PreviewImage {
    const auto it = map.find(room_id);
    return it == map.end() ? nullptr : it->second;
  });
}

void LiveRooms::erase_preview(std::uint32_t room_id) {
  previews_.with([&](auto& map) { map.erase(room_id); });
}

void LiveRooms::put_destination_checks(std::uint32_t room_id, DestinationChecks checks) {
  destination_checks_.with([&](auto& map) { map.insert_or_assign(room_id, std::move(checks)); });
}

DestinationChecks LiveRooms::destination_checks(std::uint32_t room_id) const {
  return destination_checks_.with([&](const auto& map) {
    const auto it = map.find(room_id);
    // A room with no stored checks gets default-constructed checks rather than nothing.
    return it == map.end() ? DestinationChecks{} : it->second;
  });
}

// ---- history -----------------------------------------------------------------

History::History() : db_(kDbLock) {}
// Defined here, where history_db.h makes HistoryDb complete, because destroying the unique_ptr
// member needs the full type.
History::~History() = default;

void History::attach(std::unique_ptr<HistoryDb> db) {
  // Any connection already attached is replaced and destroyed under the lock.
  db_.with([&](std::unique_ptr<HistoryDb>& slot) { slot = std::move(db); });
}

bool History::attached() const {
  return db_.with([](const std::unique_ptr<HistoryDb>& db) { return db != nullptr; });
}

void History::check_attached(const HistoryDb* db) {
  // The start-up attaches the connection before anything else can run; a
  // missing one is a wiring mistake, not an operational failure.
  if (db == nullptr) {
    std::fputs("history database used before it was attached\n", stderr);
    std::abort();
  }
}

SortedRoomStats History::sorted_stats() const {
  // The map is ordered by room id already; only the copy happens under the lock.
  return stats_.with(
      [](const RoomStatsTable& table) { return SortedRoomStats(table.rooms.begin(), table.rooms.end()); });
}

std::string History::stats_mode() const {
  return stats_.with([](const RoomStatsTable& table) { return table.mode; });
}

RoomStatsTable History::replace_stats(RoomStatsTable table) {
  // Only a swap happens under the lock; the previous table goes back to the caller and is
  // destroyed outside it.
  stats_.with([&](RoomStatsTable& current) { std::swap(current, table); });
  return table;
}

// ---- agents, sessions, snapshot ------------------------------------------------

std::optional<AgentInfo> Agents::find(const std::string& agent_id) const {
  return agents_.with([&](const auto& map) -> std::optional<AgentInfo> {
    const auto it = map.find(agent_id);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<AgentInfo> Agents::list() const {
  return agents_.with([](const auto& map) {
    std::vector<AgentInfo> out;
    out.reserve(map.size());
    for (const auto& entry : map) out.push_back(entry.second);
    return out;
  });
}

void Agents::put(AgentInfo info) {
  agents_.with([&](auto& map) {
    // The key is copied first, so the map is never keyed from an info that has already been moved.
    std::string id = info.agentId;
    map.insert_or_assign(std::move(id), std::move(info));
  });
}

// Claiming again within kWaitingRowInterval is refused: a claim at t, then another before t plus
// the interval, gives false. A later claim gives true and restarts the interval from now. A new
// address is added only while the table is below kMaxWaitingRowAddresses.
bool Agents::claim_waiting_row(const std::string& ip, Clock::time_point now) {
  return waiting_rows_.with([&](std::map<std::string, Clock::time_point>& rows) {
    const auto it = rows.find(ip);
    if (it != rows.end()) {
      // A refused claim leaves the stored time unchanged, so repeated attempts do not push the
      // next allowed claim further out.
      if (now - it->second < kWaitingRowInterval) return false;
      it->second = now;
      return true;
    }
    if (rows.size() >= kMaxWaitingRowAddresses) {
      // When the table is full, expired addresses are purged first; if none has expired, the new
      // address is refused.
      std::erase_if(rows, [&](const auto& row) { return now - row.second >= kWaitingRowInterval; });
      if (rows.size() >= kMaxWaitingRowAddresses) return false;
    }
    rows.emplace(ip, now);
    return true;
  });
}

void Sessions::add(std::string token, Clock::time_point created) {
  sessions_.with([&](auto& map) { map.insert_or_assign(std::move(token), created); });
}

bool Sessions::remove(const std::string& token) {
  return sessions_.with([&](auto& map) { return map.erase(token) > 0; });
}

std::optional<Sessions::Clock::time_point> Sessions::created(const std::string& token) const {
  return sessions_.with([&](const auto& map) -> std::optional<Clock::time_point> {
    const auto it = map.find(token);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

std::size_t Sessions::drop_older_than(Clock::time_point now, Clock::duration max_age) {
  return sessions_.with([&](auto& map) {
    // An age equal to max_age already counts: with a lifetime of 86400 s, a session created
    // exactly a day earlier is dropped.
    return std::erase_if(map, [&](const auto& entry) { return now - entry.second >= max_age; });
  });
}

std::size_t Sessions::clear() {
  return sessions_.with([this](auto& map) {
    const std::size_t count = map.size();
    map.clear();
    // The generation advances under the same lock as the clear, so add_if_generation, which
    // compares under that lock, cannot add a token handed out before the clear.
    ++generation_;
    return count;
  });
}

bool Sessions::add_if_generation(std::string token, Clock::time_point created, std::uint64_t generation) {
  return sessions_.with([&](auto& map) {
    // A token whose generation was read before a clear is refused and not stored.
    if (generation_.load() != generation) return false;
    map.insert_or_assign(std::move(token), created);
    return true;
  });
}

void SnapshotFeed::publish(std::shared_ptr<const std::string> text) {
  // The latest text is stored whether or not anyone subscribes, so a reader of the stored snapshot
  // gets it even when the send is skipped.
  snapshot_.with([&](auto& current) { current = text; });
  // With no subscriber the send is skipped; a lagging subscriber loses the
  // oldest texts and goes on with the oldest still held.
  if (feed_.receiver_count() > 0) (void)feed_.send(std::move(text));
}

// ---- the state -------------------------------------------------------------------

CentralState::CentralState(std::filesystem::path config_path, std::shared_ptr<platform::SecretStore> secrets)
    : config(std::move(config_path), std::move(secrets)) {}
CentralState::~CentralState() = default;

}  // namespace tvm::hub
