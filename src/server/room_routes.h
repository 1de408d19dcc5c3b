#pragma once
// The rooms of the live configuration: save one room (update in place or
// add), assign a batch of scanned sources, remove a room, move a room one
// place. The list operations are plain functions over the room list, run by
// the handlers under the configuration's writer side.
//
// normalize_room_source and apply_source_fields are the two room operations
// other routes reuse (the configuration import, the connection test).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "net/router.h"
#include "records/domain.h"
#include "records/requests.h"
#include "records/room.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

inline constexpr std::size_t kMaxRooms = 64;
inline constexpr std::size_t kMaxRoomNameChars = 90;
inline constexpr std::size_t kMaxSrtInputs = 16;
inline constexpr std::size_t kMaxDestinations = 16;
inline constexpr std::size_t kMaxDestinationNameChars = 80;

// Cleans the source fields of a room before it is stored: the name trimmed
// and cut to 90 characters; host, port and https from the address as typed;
// a port of 0 becomes the kind's default (4455 for "obs", else 8088); a kind
// other than "vmix", "obs" or "none" becomes "vmix"; SRT inputs trimmed,
// blanks dropped, at most 16; destinations given an id when they have none
// ("d" + 8 random characters), names trimmed and cut to 80 characters, at
// most 16. Every other member passes as it is.
void normalize_room_source(records::Room& room);

// Writes one scanned source into `room`: kind, host, the item's port (0
// included), enabled; the item's agent port when not 0; the item's trimmed
// name (cut to 90 characters) when not blank; a source without a MultiCorder
// (OBS) clears expect.multi. The rest of the room stays.
void apply_source_fields(records::Room& room, records::SourceKind kind, std::string_view host,
                         const records::BulkItem& item);

// The room of `request` (already normalized) stored in `rooms`: the first
// room with its id is updated in place (the stored password and agent token
// kept when asked for and the received ones are empty, the stored name kept
// when the received one is empty); otherwise it is appended with a new id
// (named "Sala {:02}" when nameless). The stored room's id; nothing when the
// list is full and the room would be added.
std::optional<std::uint32_t> store_room(std::vector<records::Room>& rooms, const records::RoomReq& request);

struct BulkCounts {
  std::uint64_t added = 0;
  std::uint64_t skipped = 0;
};

// The first 64 items, in order: a source some room already has (same host
// and port) is skipped; otherwise it goes into the first room without a host,
// or into a new numbered room while the list has room for one (the batch
// stops at the limit). Items whose host is blank count nowhere.
BulkCounts assign_sources(std::vector<records::Room>& rooms, const std::vector<records::BulkItem>& items);

// Removes every room with `id`; false (nothing removed) when that would leave
// the list without a room.
bool remove_room(std::vector<records::Room>& rooms, std::uint32_t id);

// Moves the first room with `id` one place: later for a positive `dir`,
// earlier for a negative one. Past either end, `dir` 0 or no such room:
// nothing moves.
void move_room(std::vector<records::Room>& rooms, std::uint32_t id, std::int32_t dir);

boost::asio::awaitable<net::Response> handle_save_room(std::shared_ptr<hub::CentralState> state,
                                                       net::Request& request);
boost::asio::awaitable<net::Response> handle_bulk_rooms(std::shared_ptr<hub::CentralState> state,
                                                        net::Request& request);
boost::asio::awaitable<net::Response> handle_delete_room(std::shared_ptr<hub::CentralState> state,
                                                         net::Request& request);
boost::asio::awaitable<net::Response> handle_move_room(std::shared_ptr<hub::CentralState> state,
                                                       net::Request& request);

}  // namespace tvm::server
