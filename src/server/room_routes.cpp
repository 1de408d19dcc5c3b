/*
 * Holds the room-list operations and the four room routes built on them. Each handler first reads
 * its body or path id, then hands change_config a ConfigEdit closure that works on the live
 * records::Config and returns either a ConfigChangeDone (reply fields plus an optional AuditNote)
 * or an error response. normalize_room_source runs on the request before the edit is built,
 * outside the closure. store_room, assign_sources, remove_room and move_room run inside it,
 * against config.rooms.
 */
#include "server/room_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "base/endpoint.h"
#include "base/text.h"
#include "base/token.h"
#include "base/utf8.h"
#include "hub/central_state.h"
#include "records/source_kinds.h"
#include "server/replies.h"

namespace tvm::server {

namespace {

// Length of the random part of a generated destination id; the "d" prefix comes on top of it.
constexpr std::size_t kDestinationIdChars = 8;
// Action word of the audit rows for saving and deleting a room; the bulk route writes "descoberta"
// instead.
constexpr std::string_view kRoomAction = "sala";

// Trims before cutting, so leading blanks do not use up the limit, and the cut counts UTF-8
// characters rather than bytes.
std::string trimmed_cut(std::string_view text, std::size_t max_chars) {
  return std::string(base::first_utf8_characters(base::trim_unicode(text), max_chars));
}

// Returns the first match only. The pointer points into the vector, so it stops being valid once
// the vector grows (push_back).
records::Room* find_room(std::vector<records::Room>& rooms, std::uint32_t id) {
  const auto it =
      std::find_if(rooms.begin(), rooms.end(), [id](const records::Room& r) { return r.id == id; });
  return it == rooms.end() ? nullptr : &*it;
}

// Compares the host text exactly, so both sides must be in the same bracketed form; assign_sources
// brackets the item's host before asking.
bool has_source(const std::vector<records::Room>& rooms, std::string_view host, std::uint16_t port) {
  return std::any_of(rooms.begin(), rooms.end(),
                     [&](const records::Room& r) { return r.host == host && r.port == port; });
}

// The actor of these routes is the settings' operator name.
AuditNote room_audit(std::string detail) {
  return AuditNote{std::string(kRoomAction), std::move(detail), std::nullopt};
}

}  // namespace

// The typed address is read before the zero-port check, so a port written inside it replaces
// room.port, and the kind's default only applies when neither gave one.
void normalize_room_source(records::Room& room) {
  room.name = trimmed_cut(room.name, kMaxRoomNameChars);

  base::Endpoint endpoint = base::parse_endpoint(room.host);
  // Kept as an address text, so every later reading of it finds the host
  // whole: an IPv6 literal stays in brackets.
  room.host = base::bracket_ipv6_host(endpoint.host);
  if (endpoint.port) room.port = *endpoint.port;
  if (endpoint.secure) room.https = *endpoint.secure;
  // A word outside the set settles as vMix; a port of 0 takes the kind's default.
  if (!room.kind.known()) room.kind = records::SourceKind::Vmix;
  // After the line above the kind is always known, so dereferencing known() cannot meet an empty
  // value.
  if (room.port == 0) room.port = records::source_kind_row(*room.kind.known()).defaultPort;

  std::vector<std::string> inputs;
  for (const std::string& input : room.srtInputs) {
    // The cap is checked against kept inputs, so blanks take no slot: 20 inputs with 5 blank keep
    // the first 15 non-blank ones.
    if (inputs.size() == kMaxSrtInputs) break;
    const std::string_view trimmed = base::trim_unicode(input);
    if (!trimmed.empty()) inputs.emplace_back(trimmed);
  }
  room.srtInputs = std::move(inputs);

  // Every destination gets an id and a trimmed name, including those the resize below then drops.
  // Only the first 16 survive.
  for (records::Destination& destination : room.destinations) {
    // The generated id is not compared with the other destinations' ids.
    if (destination.id.empty()) destination.id = "d" + base::random_token(kDestinationIdChars);
    destination.name = trimmed_cut(destination.name, kMaxDestinationNameChars);
  }
  if (room.destinations.size() > kMaxDestinations) room.destinations.resize(kMaxDestinations);
}

// The item's port is copied as it is, with no kind default applied, so a bulk item with port 0
// keeps 0 here, unlike a room saved through normalize_room_source.
void apply_source_fields(records::Room& room, records::SourceKind kind, std::string_view host,
                         const records::BulkItem& item) {
  room.host = std::string(host);
  room.port = item.port;
  room.enabled = true;
  if (item.agentPort != 0) room.agentPort = item.agentPort;
  const std::string name = trimmed_cut(item.name, kMaxRoomNameChars);
  if (!name.empty()) room.name = name;
  records::set_source_kind(room, kind);
}

// Id 0 always adds. A nonzero id that matches no room also adds, under a fresh id, and the id that
// was sent is discarded.
std::optional<std::uint32_t> store_room(std::vector<records::Room>& rooms, const records::RoomReq& request) {
  records::Room room = request.room;
  if (room.id != 0) {
    if (records::Room* stored = find_room(rooms, room.id)) {
      if (request.keepPassword && room.password.empty()) room.password = stored->password;
      if (request.keepAgentToken && room.agentToken.empty()) room.agentToken = stored->agentToken;
      if (room.name.empty()) room.name = stored->name;
      *stored = std::move(room);
      return stored->id;
    }
  }
  // The limit applies only to adding; an update of an existing room succeeds even when the list
  // holds 64 rooms.
  if (rooms.size() >= kMaxRooms) return std::nullopt;
  // Whatever id came with it: ids are the central's to give.
  const std::optional<std::uint32_t> id = records::next_room_id(rooms);
  // A failed id and a full list both give nullopt; the save handler answers both with the same 400
  // text.
  if (!id) return std::nullopt;
  room.id = *id;
  // Only the generated name is taken from the numbered room; every other field stays as the
  // request sent it.
  if (room.name.empty()) room.name = records::new_numbered_room(*id).name;
  rooms.push_back(std::move(room));
  return *id;
}

BulkCounts assign_sources(std::vector<records::Room>& rooms, const std::vector<records::BulkItem>& items) {
  BulkCounts counts;
  // Caps the items examined, not the items added. Blank or duplicate items among the first 64
  // still use up a place.
  const std::size_t taken = std::min(items.size(), kMaxRooms);
  for (std::size_t i = 0; i < taken; ++i) {
    const records::BulkItem& item = items[i];
    // Only the bare host counts: a port typed inside it is not the item's.
    const std::string host = base::bracket_ipv6_host(base::parse_endpoint(item.host).host);
    if (host.empty()) continue;
    // A repeat within the same batch is skipped as well: the first copy is already in `rooms` when
    // the second is checked.
    if (has_source(rooms, host, item.port)) {
      ++counts.skipped;
      continue;
    }
    // Only the word for OBS gives OBS; "none", unknown words and vMix all give vMix.
    const records::SourceKind kind =
        records::parse_word<records::SourceKind>(item.kind) == records::SourceKind::Obs
            ? records::SourceKind::Obs
            : records::SourceKind::Vmix;
    // The search starts from the front for each item, so free rooms are filled in list order
    // before any room is appended.
    const auto free_room = std::find_if(rooms.begin(), rooms.end(), [](const records::Room& r) {
      return base::trim_unicode(r.host).empty();
    });
    if (free_room != rooms.end()) {
      apply_source_fields(*free_room, kind, host, item);
      ++counts.added;
      continue;
    }
    // Stops the batch instead of skipping. Later items, even duplicates, are then counted neither
    // as added nor as skipped.
    if (rooms.size() >= kMaxRooms) break;
    const std::optional<std::uint32_t> id = records::next_room_id(rooms);
    if (!id) break;
    records::Room room = records::new_numbered_room(*id);
    apply_source_fields(room, kind, host, item);
    rooms.push_back(std::move(room));
    ++counts.added;
  }
  return counts;
}

bool remove_room(std::vector<records::Room>& rooms, std::uint32_t id) {
  // Example: rooms with ids [1,2,2], removing 2 leaves [1]. Rooms [2,2] removing 2 give false. An
  // id no room has removes nothing and still returns true.
  const auto matching =
      std::count_if(rooms.begin(), rooms.end(), [id](const records::Room& r) { return r.id == id; });
  // Rooms sharing an id (a hand-edited file) must not take the last room with them.
  if (rooms.size() < 2 || static_cast<std::size_t>(matching) == rooms.size()) return false;
  std::erase_if(rooms, [id](const records::Room& r) { return r.id == id; });
  return true;
}

void move_room(std::vector<records::Room>& rooms, std::uint32_t id, std::int32_t dir) {
  const auto it =
      std::find_if(rooms.begin(), rooms.end(), [id](const records::Room& r) { return r.id == id; });
  // Only the sign of `dir` counts: dir 5 moves one place, the same as dir 1.
  if (it == rooms.end() || dir == 0) return;
  const auto index = static_cast<std::size_t>(std::distance(rooms.begin(), it));
  if (dir > 0 && index + 1 < rooms.size()) std::swap(rooms[index], rooms[index + 1]);
  if (dir < 0 && index > 0) std::swap(rooms[index], rooms[index - 1]);
}

boost::asio::awaitable<net::Response> handle_save_room(std::shared_ptr<hub::CentralState> state,
                                                       net::Request& request) {
  auto body = take_body<records::RoomReq>(request);
  if (!body.ok()) co_return body.error();
  records::RoomReq room_req = std::move(body).value();
  // Runs before the edit, so the cleanup work happens outside the configuration change.
  normalize_room_source(room_req.room);

  ConfigEdit edit =
      [room_req = std::move(room_req)](records::Config& config) -> Expected<ConfigChangeDone, net::Response> {
    const std::optional<std::uint32_t> id = store_room(config.rooms, room_req);
    if (!id) return reply_error(400, "limite de 64 salas");
    // store_room returned the id of a room now in config.rooms, so this search always finds one,
    // the first with that id.
    const records::Room& stored = *std::find_if(config.rooms.begin(), config.rooms.end(),
                                                [&](const records::Room& r) { return r.id == *id; });
    ConfigChangeDone done;
    done.reply["id"] = *id;
    done.audit = room_audit(fmt::format("sala {} salva ({} {})", *id, stored.kind.word(), stored.host));
    return done;
  };
  co_return co_await change_config(std::move(state), std::move(edit));
}

boost::asio::awaitable<net::Response> handle_bulk_rooms(std::shared_ptr<hub::CentralState> state,
                                                        net::Request& request) {
  auto body = take_body<records::BulkReq>(request);
  if (!body.ok()) co_return body.error();

  // The whole batch under one hold of the writer side; a batch that adds
  // nothing is still saved and audited.
  ConfigEdit edit =
      [items = std::move(body->items)](records::Config& config) -> Expected<ConfigChangeDone, net::Response> {
    const BulkCounts counts = assign_sources(config.rooms, items);
    ConfigChangeDone done;
    done.reply["added"] = counts.added;
    done.reply["skipped"] = counts.skipped;
    done.audit = AuditNote{
        "descoberta", fmt::format("{} fonte(s) atribu\u00edda(s) \u00e0s salas", counts.added), std::nullopt};
    return done;
  };
  co_return co_await change_config(std::move(state), std::move(edit));
}

boost::asio::awaitable<net::Response> handle_delete_room(std::shared_ptr<hub::CentralState> state,
                                                         net::Request& request) {
  // A path id that does not parse as an unsigned 32-bit number ends the request with that error.
  auto id = take_path_number<std::uint32_t>(request, "id", "u32");
  if (!id.ok()) co_return id.error();
  const std::uint32_t room_id = *id;

  ConfigEdit edit = [room_id](records::Config& config) -> Expected<ConfigChangeDone, net::Response> {
    // remove_room's only false case: the removal would empty the list.
    if (!remove_room(config.rooms, room_id)) return reply_error(400, "mantenha pelo menos uma sala");
    ConfigChangeDone done;
    // Written also when no room had the id.
    done.audit = room_audit(fmt::format("sala {} removida", room_id));
    return done;
  };
  co_return co_await change_config(std::move(state), std::move(edit));
}

boost::asio::awaitable<net::Response> handle_move_room(std::shared_ptr<hub::CentralState> state,
                                                       net::Request& request) {
  auto body = take_body<records::MoveReq>(request);
  if (!body.ok()) co_return body.error();
  const records::MoveReq move = *body;

  // No audit row: moving a room is not an operator action the trail keeps.
  ConfigEdit edit = [move](records::Config& config) -> Expected<ConfigChangeDone, net::Response> {
    // An unknown id or a dir of 0 changes nothing, yet the configuration change still runs and the
    // reply is a success.
    move_room(config.rooms, move.id, move.dir);
    return ConfigChangeDone{};
  };
  co_return co_await change_config(std::move(state), std::move(edit));
}

}  // namespace tvm::server
