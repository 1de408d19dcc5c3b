#pragma once
// A monitored room and the small records that live inside it: what must be
// running there (Monitor, also used by the event), its stream destinations and
// its preview. Plain data with their JSON descriptions; config.json, the
// configuration import and the room-save request all read them through the
// same description.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/domain.h"
#include "records/json/document.h"
#include "records/json/error.h"
#include "records/json/record.h"

namespace tvm::records {

// The outputs that must be running: at the event (EventCfg::monitor) and in
// each room (Room::expect).
struct Monitor {
  bool record = true;
  bool multi = true;
  bool stream = false;
  bool srt = false;
  bool audio = true;

  bool operator==(const Monitor&) const = default;
};
TVM_JSON_RECORD(Monitor);

// One public stream destination of a room. `kind` is a plain word: "manual",
// "vmix-channel", "obs-stream", "http", "youtube"; any other text is kept.
struct Destination {
  std::string id;
  std::string name = "Destino";
  std::string kind = "manual";
  std::uint8_t channel = 1;
  std::string url;
  bool required = true;

  bool operator==(const Destination&) const = default;
};
TVM_JSON_RECORD(Destination);

// How the dashboard shows a room's video. `kind`: "auto", "video", "image",
// "iframe", "none"; any other text is kept.
struct Preview {
  std::string kind = "auto";
  std::string url;
  std::uint32_t refreshMs = 2000;

  bool operator==(const Preview&) const = default;
};
TVM_JSON_RECORD(Preview);

// One monitored room. `kind` ("vmix", "obs", "none") and `via` ("direct",
// "agent") keep any other word as read.
struct Room {
  std::uint32_t id = 1;
  std::string name = "Sala 01";
  KeptWord<SourceKind> kind = SourceKind::Vmix;
  std::string host;
  std::uint16_t port = 8088;
  bool https = false;
  std::string username;
  std::string password;
  std::uint16_t agentPort = 8799;
  std::string agentToken;
  Monitor expect;
  std::vector<std::string> srtInputs;
  Preview preview;
  std::string audioUrl;
  std::vector<Destination> destinations;
  bool enabled = true;
  std::string windowStart;
  std::string windowEnd;
  std::string notes;
  KeptWord<Via> via = Via::Direct;
  std::string agentId;

  bool operator==(const Room&) const = default;
};
TVM_JSON_RECORD(Room);

// ---- defaults ----------------------------------------------------------------

Room room_defaults();
// room_defaults with that id and the name "Sala {:02}": 5 -> "Sala 05", 123 -> "Sala 123".
Room new_numbered_room(std::uint32_t number);
// The id a new room takes: one past the highest in use. Ids never wrap: once
// the highest is 4,294,967,295, the smallest id from 1 that no room holds.
// Absent only when every id is taken.
std::optional<std::uint32_t> next_room_id(const std::vector<Room>& rooms);
Destination destination_defaults();

// ---- readers -----------------------------------------------------------------
// Three families over the one description of each record: *_json reads the text
// of config.json (line and column), *_value a parsed document (the configuration
// import: last duplicate wins, no position), *_body a request body (key path).

json::ReadResult<Room> read_room_json(std::string_view text);
json::ReadResult<Room> read_room(const json::Document& doc);
json::ReadResult<Room> read_room_body(std::string_view text);
json::ReadResult<std::vector<Room>> read_rooms_json(std::string_view text);
json::ReadResult<std::vector<Room>> read_rooms_value(const json::Document& doc);

// A room's `destinations`: the whole list.
json::ReadResult<std::vector<Destination>> read_destination_json(std::string_view text);
json::ReadResult<std::vector<Destination>> read_destination_value(const json::Document& doc);
json::ReadResult<std::vector<Destination>> read_destination_body(std::string_view text);

json::ReadResult<Preview> read_preview_json(std::string_view text);
json::ReadResult<Preview> read_preview_value(const json::Document& doc);
json::ReadResult<Preview> read_preview_body(std::string_view text);

json::ReadResult<Monitor> read_monitor_json(std::string_view text);
json::ReadResult<Monitor> read_monitor_value(const json::Document& doc);
json::ReadResult<Monitor> read_monitor_body(std::string_view text);

// The `room` of a RoomReq body, read at the cursor of the request's reader.
// The request's record reader has already put the step that led here (`room`,
// or [0] for the array form) on the key path, so a failure names the whole
// path: room.port, room.destinations[0].channel. Failures are thrown as the
// engine's ReadFailure, like every member reader; the request reader's
// boundary turns them into its ReadError.
void read_room_req_room(json::TextReader& r, Room& room);

// ---- writers -----------------------------------------------------------------
// A Room is written into config.json directly: json::write_text(room) gives all
// 21 members in declaration order. The functions below build values placed
// inside JSON documents, whose members come out in byte order of their names.

// `"name": {record, multi, stream, srt, audio}` at the writer's position, in
// declaration order (the "monitor" of the event and the "expect" of a room in
// config.json).
void write_monitor_pretty(json::Writer& w, std::string_view name, const Monitor& monitor);
json::Document write_monitor(const Monitor& monitor);
// Sets (or replaces) member `name` of `object` to write_monitor(monitor).
void write_expect_field(json::Document& object, std::string_view name, const Monitor& monitor);
json::Document write_destinations(const std::vector<Destination>& destinations);
json::Document write_preview(const Preview& preview);

}  // namespace tvm::records
