/*
 * Registers the JSON descriptions of Monitor, Destination, Preview and Room. It also gives their
 * defaults, the choice of a new room's id, and one-line readers and writers. The readers differ
 * only in which json entry point they call (read_text, read_document or read_body) for the same
 * record type. A change to a description therefore reaches config.json, the import and request
 * bodies together. The writers go through the same descriptions, and next_room_id is the only
 * function here with logic of its own.
 */
#include "records/room.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "records/json/json.h"

using namespace tvm::records;

// All four descriptions are RecordKind::Lenient, and no member is given a presence, unlike the
// request records. Each key string is spelled exactly as its C++ member, so the JSON names and the
// field names match one for one.
TVM_JSON_DESCRIBE(Monitor, json::RecordKind::Lenient, json::member<&Monitor::record>("record"),
                  json::member<&Monitor::multi>("multi"), json::member<&Monitor::stream>("stream"),
                  json::member<&Monitor::srt>("srt"), json::member<&Monitor::audio>("audio"))

TVM_JSON_DESCRIBE(Destination, json::RecordKind::Lenient, json::member<&Destination::id>("id"),
                  json::member<&Destination::name>("name"), json::member<&Destination::kind>("kind"),
                  json::member<&Destination::channel>("channel"), json::member<&Destination::url>("url"),
                  json::member<&Destination::required>("required"))

TVM_JSON_DESCRIBE(Preview, json::RecordKind::Lenient, json::member<&Preview::kind>("kind"),
                  json::member<&Preview::url>("url"), json::member<&Preview::refreshMs>("refreshMs"))

TVM_JSON_DESCRIBE(Room, json::RecordKind::Lenient, json::member<&Room::id>("id"),
                  json::member<&Room::name>("name"), json::member<&Room::kind>("kind"),
                  json::member<&Room::host>("host"), json::member<&Room::port>("port"),
                  json::member<&Room::https>("https"), json::member<&Room::username>("username"),
                  json::member<&Room::password>("password"), json::member<&Room::agentPort>("agentPort"),
                  json::member<&Room::agentToken>("agentToken"), json::member<&Room::expect>("expect"),
                  json::member<&Room::srtInputs>("srtInputs"), json::member<&Room::preview>("preview"),
                  json::member<&Room::audioUrl>("audioUrl"),
                  json::member<&Room::destinations>("destinations"), json::member<&Room::enabled>("enabled"),
                  json::member<&Room::windowStart>("windowStart"),
                  json::member<&Room::windowEnd>("windowEnd"), json::member<&Room::notes>("notes"),
                  json::member<&Room::via>("via"), json::member<&Room::agentId>("agentId"))

namespace tvm::records {

// A value-initialised Room, so every default comes from the member initialisers in the header: id
// 1, name "Sala 01", port 8088, agentPort 8799, enabled true, and so on.
Room room_defaults() {
  return Room{};
}

// "{:02}" pads to at least two digits and never truncates. The name replaces the default "Sala 01"
// even when number is 1.
Room new_numbered_room(std::uint32_t number) {
  Room room = room_defaults();
  room.id = number;
  room.name = fmt::format("Sala {:02}", number);
  return room;
}

// A linear pass finds the highest id, and the common case returns one past it. Duplicate ids do no
// harm, and an empty list gives 1.
std::optional<std::uint32_t> next_room_id(const std::vector<Room>& rooms) {
  std::uint32_t highest = 0;
  for (const auto& room : rooms) highest = std::max(highest, room.id);
  // For ids {3, 7} the result is 8; {0} or an empty list gives 1. The fallback below runs only
  // when some room holds the largest uint32_t.
  if (highest < std::numeric_limits<std::uint32_t>::max()) return highest + 1;
  std::vector<std::uint32_t> used;
  used.reserve(rooms.size());
  for (const auto& room : rooms) used.push_back(room.id);
  std::sort(used.begin(), used.end());
  // The search starts at 1, so id 0 is never handed out, even when no room holds it.
  std::uint32_t candidate = 1;
  for (const std::uint32_t id : used) {
    // This skips 0 and repeated ids. For sorted ids {1, 1, 2, 4, …, max}, the candidate goes 1 → 2
    // → 3, and the result is 3 when 4 is seen.
    if (id < candidate) continue;
    if (id > candidate) return candidate;
    // Stopping here keeps ++candidate from wrapping to 0 when every id from 1 to the maximum is
    // held.
    if (candidate == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    ++candidate;
  }
  return candidate;
}

// The defaults are an empty id, name "Destino", kind "manual", channel 1, an empty url and
// required true.
Destination destination_defaults() {
  return Destination{};
}

json::ReadResult<Room> read_room_json(std::string_view text) {
  return json::read_text<Room>(text);
}
// Despite its name, this belongs to the *_value family: it reads a parsed document through
// read_document.
json::ReadResult<Room> read_room(const json::Document& doc) {
  return json::read_document<Room>(doc);
}
json::ReadResult<Room> read_room_body(std::string_view text) {
  return json::read_body<Room>(text);
}
json::ReadResult<std::vector<Room>> read_rooms_json(std::string_view text) {
  return json::read_text<std::vector<Room>>(text);
}
json::ReadResult<std::vector<Room>> read_rooms_value(const json::Document& doc) {
  return json::read_document<std::vector<Room>>(doc);
}

json::ReadResult<std::vector<Destination>> read_destination_json(std::string_view text) {
  return json::read_text<std::vector<Destination>>(text);
}
json::ReadResult<std::vector<Destination>> read_destination_value(const json::Document& doc) {
  return json::read_document<std::vector<Destination>>(doc);
}
json::ReadResult<std::vector<Destination>> read_destination_body(std::string_view text) {
  return json::read_body<std::vector<Destination>>(text);
}

json::ReadResult<Preview> read_preview_json(std::string_view text) {
  return json::read_text<Preview>(text);
}
json::ReadResult<Preview> read_preview_value(const json::Document& doc) {
  return json::read_document<Preview>(doc);
}
json::ReadResult<Preview> read_preview_body(std::string_view text) {
  return json::read_body<Preview>(text);
}

json::ReadResult<Monitor> read_monitor_json(std::string_view text) {
  return json::read_text<Monitor>(text);
}
json::ReadResult<Monitor> read_monitor_value(const json::Document& doc) {
  return json::read_document<Monitor>(doc);
}
json::ReadResult<Monitor> read_monitor_body(std::string_view text) {
  return json::read_body<Monitor>(text);
}

// This calls the codec directly rather than read_body, so it opens no key path or error boundary
// of its own. A failure propagates to the caller's reader as thrown.
void read_room_req_room(json::TextReader& r, Room& room) {
  json::Codec<Room>::read(r, room);
}

// The key is written first, so the writer must be positioned inside an object, where a member may
// start.
void write_monitor_pretty(json::Writer& w, std::string_view name, const Monitor& monitor) {
  w.key(name);
  json::Codec<Monitor>::write(w, monitor);
}

json::Document write_monitor(const Monitor& monitor) {
  return json::to_document(monitor);
}

// This assigns through operator[], so an existing member of that name is replaced rather than
// duplicated.
void write_expect_field(json::Document& object, std::string_view name, const Monitor& monitor) {
  object[std::string(name)] = write_monitor(monitor);
}

json::Document write_destinations(const std::vector<Destination>& destinations) {
  return json::to_document(destinations);
}

json::Document write_preview(const Preview& preview) {
  return json::to_document(preview);
}

}  // namespace tvm::records
