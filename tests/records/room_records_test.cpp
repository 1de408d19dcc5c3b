// Rooms and the records inside them: defaults and numbered rooms, the three
// reading families (config.json text, imported document, request body), and
// the written forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "record_test_util.h"
#include "records/json/json.h"
#include "records/room.h"

namespace tvm::records {

// The room of a room-save body goes through read_room_req_room, the way the
// request records read it.
struct RoomReqRoomCodec : json::Codec<Room> {
  using json::Codec<Room>::read;
  // Sends the room through read_room_req_room; the using line keeps the base codec's other read
  // overloads visible, which this declaration would otherwise hide.
  static void read(json::TextReader& r, Room& room) { read_room_req_room(r, room); }
};

// A body record shaped like a room save, so read_body can be seen reporting key paths under "room"
// and array positions under "[0]".
struct RoomSaveProbe {
  Room room;
  bool keepPassword = false;
};
// Declares the probe as a JSON record; its members are described by TVM_JSON_DESCRIBE below,
// outside the namespace.
TVM_JSON_RECORD(RoomSaveProbe);

}  // namespace tvm::records

using namespace tvm::records;

// room is required and read with the custom codec, so a body without it fails with missing field
// `room`; keepPassword is optional and keeps false when absent.
TVM_JSON_DESCRIBE(RoomSaveProbe, json::RecordKind::Request,
                  json::member<&RoomSaveProbe::room, RoomReqRoomCodec>("room", json::Presence::Required),
                  json::member<&RoomSaveProbe::keepPassword>("keepPassword"))

namespace {

using tvm::records::testing::Case;
using tvm::records::testing::read_golden;

// Collapses a read result to "ok" or the error text, the form Case.expected uses.
template <class T>
std::string text_result(const json::ReadResult<T>& r) {
  return r.ok() ? "ok" : r.error().text();
}

// Parse failures get a "parse: " prefix so they cannot be mistaken for room read errors; no row in
// RoomDocument expects one.
std::string document_result_room(const char* text) {
  auto doc = json::parse_document(text);
  if (!doc.ok()) return "parse: " + doc.error().text();
  return text_result(read_room(*doc));
}

// Checks member by member, so a failure names the member, unlike comparing with room_defaults() as
// a whole.
void expect_default_room(const Room& room) {
  EXPECT_EQ(room.id, 1u);
  EXPECT_EQ(room.name, "Sala 01");
  EXPECT_EQ(room.kind.word(), "vmix");
  EXPECT_EQ(room.host, "");
  EXPECT_EQ(room.port, 8088);
  EXPECT_FALSE(room.https);
  EXPECT_EQ(room.username, "");
  EXPECT_EQ(room.password, "");
  EXPECT_EQ(room.agentPort, 8799);
  EXPECT_EQ(room.agentToken, "");
  // Monitor members are record, multi, stream, srt, audio in declaration order (see the pretty
  // output in DocumentValues), so by default record, multi and audio are on and stream and srt are
  // off.
  EXPECT_EQ(room.expect, (Monitor{true, true, false, false, true}));
  EXPECT_TRUE(room.srtInputs.empty());
  EXPECT_EQ(room.preview.kind, "auto");
  EXPECT_EQ(room.preview.url, "");
  EXPECT_EQ(room.preview.refreshMs, 2000u);
  EXPECT_EQ(room.audioUrl, "");
  EXPECT_TRUE(room.destinations.empty());
  EXPECT_TRUE(room.enabled);
  EXPECT_EQ(room.windowStart, "");
  EXPECT_EQ(room.windowEnd, "");
  EXPECT_EQ(room.notes, "");
  EXPECT_EQ(room.via.word(), "direct");
  EXPECT_EQ(room.agentId, "");
}

// Besides the named defaults, every family must give the defaults from an empty object or an empty
// array, blanks and newlines included.
TEST(RoomDefaults, DefaultRecords) {
  expect_default_room(room_defaults());
  Destination d = destination_defaults();
  EXPECT_EQ(d.id, "");
  EXPECT_EQ(d.name, "Destino");
  EXPECT_EQ(d.kind, "manual");
  EXPECT_EQ(d.channel, 1);
  EXPECT_EQ(d.url, "");
  EXPECT_TRUE(d.required);
  // Preview's aggregate order is kind, url, refreshMs.
  EXPECT_EQ(Preview{}, (Preview{"auto", "", 2000}));

  // Empty objects and empty arrays, in every family, give the defaults.
  for (const char* text : {"{}", "[]", " [ ] ", "{\n}"}) {
    // config.json text reader; the body and document readers follow with the same text.
    auto from_text = read_room_json(text);
    ASSERT_TRUE(from_text.ok()) << text;
    expect_default_room(*from_text);
    auto from_body = read_room_body(text);
    ASSERT_TRUE(from_body.ok()) << text;
    EXPECT_EQ(*from_body, room_defaults());
    auto doc = json::parse_document(text);
    ASSERT_TRUE(doc.ok());
    auto from_doc = read_room(*doc);
    ASSERT_TRUE(from_doc.ok()) << text;
    EXPECT_EQ(*from_doc, room_defaults());

    // The part readers take the same empty texts and must give their own defaults.
    EXPECT_EQ(read_monitor_json(text).value(), Monitor{});
    EXPECT_EQ(read_preview_body(text).value(), Preview{});
    // A one-element array holding the empty value reads as one default destination, not as an
    // empty list.
    auto dests = read_destination_value(json::Document::array({*doc}));
    ASSERT_TRUE(dests.ok());
    EXPECT_EQ(*dests, std::vector<Destination>{destination_defaults()});
  }
}

// Names are "Sala " plus the number padded to at least two digits: 5 gives "Sala 05", 100 gives
// "Sala 100", and the largest u32 prints in full.
TEST(RoomDefaults, NumberedRooms) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "Sala 00"},    {1, "Sala 01"},
      {5, "Sala 05"},    {9, "Sala 09"},
      {10, "Sala 10"},   {12, "Sala 12"},
      {99, "Sala 99"},   {100, "Sala 100"},
      {123, "Sala 123"}, {4294967295u, "Sala 4294967295"},
  };
  for (const auto& [number, name] : cases) {
    Room room = new_numbered_room(number);
    EXPECT_EQ(room.id, number);
    EXPECT_EQ(room.name, name);
    // Everything else is the default room.
    Room rest = room;
    // Resetting id and name to the defaults proves new_numbered_room changes nothing else.
    rest.id = 1;
    rest.name = "Sala 01";
    EXPECT_EQ(rest, room_defaults()) << name;
  }
}

// The next id is one past the largest, unless the largest is 4294967295; then it is the smallest
// id from 1 not taken. E.g. {2, kLast, 1, 1, 5}: 1 and 2 are taken, so 3; {0, kLast, 1}: 0 is not
// counted and 1 is taken, so 2.
TEST(RoomDefaults, NextRoomIdNeverWraps) {
  constexpr std::uint32_t kLast = 4294967295u;
  // next is optional, but no row here expects an empty result.
  struct Case {
    std::vector<std::uint32_t> ids;
    std::optional<std::uint32_t> next;
  };
  const Case cases[] = {
      {{}, 1u},
      {{3, 1, 2}, 4u},
      {{7}, 8u},
      {{0}, 1u},
      {{kLast - 1}, kLast},
      // Past the last id: the smallest free id from 1, gaps and order as they come.
      {{kLast}, 1u},
      {{kLast, 1, 2, 3}, 4u},
      {{2, kLast, 1, 1, 5}, 3u},
      {{0, kLast, 1}, 2u},
  };
  for (const auto& c : cases) {
    std::vector<Room> rooms;
    for (const auto id : c.ids) rooms.push_back(new_numbered_room(id));
    // PrintToString shows the id list when a row fails.
    EXPECT_EQ(next_room_id(rooms), c.next) << ::testing::PrintToString(c.ids);
  }
}

// Members absent from the input keep their own defaults; neither id nor name is derived from the
// other.
TEST(RoomDefaults, MissingMembersTakeTheirOwnDefaults) {
  // The default name does not follow the id, nor the id the name.
  auto only_id = read_room_json(R"({"id": 7})");
  ASSERT_TRUE(only_id.ok());
  EXPECT_EQ(only_id->id, 7u);
  EXPECT_EQ(only_id->name, "Sala 01");
  auto only_name = read_room_body(R"({"name": "Plenária"})");
  ASSERT_TRUE(only_name.ok());
  EXPECT_EQ(only_name->id, 1u);
  EXPECT_EQ(only_name->name, "Plenária");

  // Nested records start from their own defaults, member by member.
  auto nested = read_room_json(R"({"expect": {"stream": true}, "preview": {"url": "http://x"}})");
  ASSERT_TRUE(nested.ok());
  // Stream is the third Monitor member, so only that slot changes from the default.
  EXPECT_EQ(nested->expect, (Monitor{true, true, true, false, true}));
  EXPECT_EQ(nested->preview, (Preview{"auto", "http://x", 2000}));

  // A short array fills the first members; the rest keep their defaults.
  auto five = read_room_json(R"([4, "Sala B", "obs", "10.0.0.4", 4455])");
  ASSERT_TRUE(five.ok());
  Room expected = room_defaults();
  expected.id = 4;
  expected.name = "Sala B";
  expected.kind = tvm::records::SourceKind::Obs;
  expected.host = "10.0.0.4";
  expected.port = 4455;
  EXPECT_EQ(*five, expected);

  // Destination members in order are id, name, kind, channel, url, required: the two-element array
  // fills id and name, and the object sets only channel.
  auto dests = read_destination_json(R"([["d1", "Principal"], {"channel": 3}])");
  ASSERT_TRUE(dests.ok());
  ASSERT_EQ(dests->size(), 2u);
  EXPECT_EQ((*dests)[0], (Destination{"d1", "Principal", "manual", 1, "", true}));
  EXPECT_EQ((*dests)[1], (Destination{"", "Destino", "manual", 3, "", true}));

  // Two elements set record and multi; stream, srt and audio keep their defaults.
  auto monitor = read_monitor_json("[true, false]");
  ASSERT_TRUE(monitor.ok());
  EXPECT_EQ(*monitor, (Monitor{true, false, false, false, true}));
}

// Member names match whole and case-sensitively: a near miss is a foreign
// member, skipped with its value; the exact name fills the member.
TEST(RoomFields, NamesMatchExactly) {
  // Case changes, snake case, names with a space, the empty name and members a room does not have
  // are all skipped, so the result equals the defaults.
  auto near_misses = read_room_json(
      R"({"Port": 1, "agent_port": 2, "hasPassword": true, "hasAgentToken": true, "": 3, "id ": 4, "ID": 5})");
  ASSERT_TRUE(near_misses.ok()) << near_misses.error().text();
  EXPECT_EQ(*near_misses, room_defaults());
  auto exact = read_room_json(R"({"port": 1, "agentPort": 2, "via": "agent", "agentId": "ag1"})");
  ASSERT_TRUE(exact.ok()) << exact.error().text();
  EXPECT_EQ(exact->port, 1u);
  EXPECT_EQ(exact->agentPort, 2u);
  EXPECT_EQ(exact->via.word(), "agent");
  EXPECT_EQ(exact->agentId, "ag1");

  // The live members of a destination's state are not members of its configuration.
  auto dests = read_destination_json(R"([{"state": "on", "detail": "x", "checkedAt": null, "Channel": 4},)"
                                     R"( {"channel": 4, "required": false}])");
  ASSERT_TRUE(dests.ok()) << dests.error().text();
  EXPECT_EQ((*dests)[0], destination_defaults());
  EXPECT_EQ((*dests)[1].channel, 4u);
  EXPECT_FALSE((*dests)[1].required);

  // "Audio" and "rec" are skipped; only the exact "audio" turns audio off.
  auto monitor = read_monitor_json(R"({"Audio": false, "rec": false, "audio": false})");
  ASSERT_TRUE(monitor.ok()) << monitor.error().text();
  EXPECT_EQ(*monitor, (Monitor{true, true, false, false, false}));
}

// config.json: errors carry line and column; a repeated member fails.
TEST(RoomText, ValuesAndErrors) {
  // One element for each of the room's 21 members in declaration order, the same order
  // expect_default_room checks: id, name, kind, host and so on up to via and agentId.
  const std::string array21 =
      R"([2, "n", "obs", "h", 1, true, "u", "p", 2, "t", {}, ["a"], {}, "au", [], false, "08:00", "09:00",)"
      R"( "notas", "agent", "ag1"])";
  // Adds a 22nd element by replacing the closing bracket, one more than the room has.
  const std::string array22 = array21.substr(0, array21.size() - 1) + ", 1]";
  const Case cases[] = {
      {R"({"id": 4294967295})", "ok"},
      {R"({"id": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"port": 65535, "agentPort": 0})", "ok"},
      {R"({"port": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {R"({"port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
      {R"({"port": 8088.0})", "invalid type: floating point `8088.0`, expected u16 at line 1 column 15"},
      {R"({"port": "8088"})", "invalid type: string \"8088\", expected u16 at line 1 column 15"},
      {R"({"agentPort": 1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 17"},
      {R"({"id": 1, "id": 2})", "duplicate field `id` at line 1 column 14"},
      {R"({"name": null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"enabled": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {R"({"https": null})", "invalid type: null, expected a boolean at line 1 column 14"},
      {R"({"srtInputs": "SRT 1"})",
       "invalid type: string \"SRT 1\", expected a sequence at line 1 column 21"},
      {R"({"srtInputs": ["a", "b"]})", "ok"},
      {R"({"srtInputs": ["a", 2]})", "invalid type: integer `2`, expected a string at line 1 column 21"},
      {R"({"srtInputs": null})", "invalid type: null, expected a sequence at line 1 column 18"},
      {R"({"expect": null})", "invalid type: null, expected struct Monitor at line 1 column 15"},
      {R"({"expect": {"record": "yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 27"},
      {R"({"preview": null})", "invalid type: null, expected struct Preview at line 1 column 16"},
      {R"({"destinations": null})", "invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"destinations": {}})", "invalid type: map, expected a sequence at line 1 column 17"},
      {R"({"destinations": [1]})",
       "invalid type: integer `1`, expected struct Destination at line 1 column 19"},
      {"null", "invalid type: null, expected struct Room at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected struct Room at line 1 column 1"},
      {R"("Sala 01")", "invalid type: string \"Sala 01\", expected struct Room at line 1 column 9"},
      {"{\n  \"id\": 3,\n  \"port\": true\n}",
       "invalid type: boolean `true`, expected u16 at line 3 column 14"},
      // Keys the record does not have are skipped whole, whatever they hold.
      {R"({"hasPassword": true, "Port": "x", "x": {"a": [1, {"b": null}]}, "id": 3})", "ok"},
      {R"({"hasPassword": tru, "id": 3})", "expected ident at line 1 column 20"},
      {R"({"x": [1,], "id": 3})", "expected value at line 1 column 10"},
      {array21.c_str(), "ok"},
      {array22.c_str(), "trailing characters at line 1 column 124"},
      {R"([1, "a",])", "trailing comma at line 1 column 9"},
      {R"({"id": 1} {})", "trailing characters at line 1 column 11"},
  };
  // The input is printed with each failing row.
  for (const auto& c : cases) EXPECT_EQ(text_result(read_room_json(c.input)), c.expected) << c.input;

  // Words are plain texts, kept as written.
  auto words = read_room_json(R"({"kind": "OBS", "via": "Agent", "preview": {"kind": "gif"}})");
  ASSERT_TRUE(words.ok());
  EXPECT_EQ(words->kind.word(), "OBS");
  EXPECT_EQ(words->via.word(), "Agent");
  EXPECT_EQ(words->preview.kind, "gif");

  // The full array lands each element in its slot, the last two included.
  auto whole = read_room_json(array21);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->agentId, "ag1");
  EXPECT_EQ(whole->via.word(), "agent");
  EXPECT_FALSE(whole->enabled);
  EXPECT_EQ(whole->srtInputs, std::vector<std::string>{"a"});
}

// channel is a u8, so 0 and 255 pass and 256 or -1 fail; six elements fill a destination and a
// seventh is trailing characters; the live state members are skipped even when they hold an
// object.
TEST(DestinationText, ValuesAndErrors) {
  const Case cases[] = {
      {R"([{"channel": 0}, {"channel": 255}])", "ok"},
      {R"([{"channel": 256}])", "invalid value: integer `256`, expected u8 at line 1 column 16"},
      {R"([{"channel": -1}])", "invalid value: integer `-1`, expected u8 at line 1 column 15"},
      {R"([{"channel": 1.0}])", "invalid type: floating point `1.0`, expected u8 at line 1 column 16"},
      {R"([{"channel": "1"}])", "invalid type: string \"1\", expected u8 at line 1 column 16"},
      {R"([{"channel": null}])", "invalid type: null, expected u8 at line 1 column 17"},
      {R"([{"required": 0}])", "invalid type: integer `0`, expected a boolean at line 1 column 15"},
      {R"([{"required": "true"}])", "invalid type: string \"true\", expected a boolean at line 1 column 20"},
      {R"([{"id": "a", "id": "b"}])", "duplicate field `id` at line 1 column 17"},
      {R"([["a", "b", "c", 1, "u", true]])", "ok"},
      {R"([["a", "b", "c", 1, "u", true, 1]])", "trailing characters at line 1 column 32"},
      {R"([["a", "b", "c", 1, "u", true,]])", "trailing comma at line 1 column 31"},
      {R"([{"state": "live", "detail": {"x": 1}, "checkedAt": null}])", "ok"},
      {R"(["d1"])", "invalid type: string \"d1\", expected struct Destination at line 1 column 5"},
      {R"([null])", "invalid type: null, expected struct Destination at line 1 column 5"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"[]", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_result(read_destination_json(c.input)), c.expected) << c.input;

  // Any kind word is kept as written, and the live state member is dropped.
  auto youtube = read_destination_json(R"([{"kind": "YouTube", "state": "live"}])");
  ASSERT_TRUE(youtube.ok());
  EXPECT_EQ((*youtube)[0], (Destination{"", "Destino", "YouTube", 1, "", true}));
}

// refreshMs is a u32; the array form holds kind, url and refreshMs.
TEST(PreviewText, ValuesAndErrors) {
  const Case cases[] = {
      {R"({"refreshMs": 0})", "ok"},
      {R"({"refreshMs": 4294967295})", "ok"},
      {R"({"refreshMs": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {R"({"kind": "image", "kind": "video"})", "duplicate field `kind` at line 1 column 24"},
      {"null", "invalid type: null, expected struct Preview at line 1 column 4"},
      {R"(["video", "http://v", 5])", "ok"},
      {R"(["video", "http://v", 5, 6])", "trailing characters at line 1 column 26"},
      {R"({"url": null})", "invalid type: null, expected a string at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_result(read_preview_json(c.input)), c.expected) << c.input;

  // Only url is given; kind and refreshMs keep "auto" and 2000.
  auto only_url = read_preview_json(R"({"url": "http://cam/mjpeg"})");
  ASSERT_TRUE(only_url.ok());
  EXPECT_EQ(*only_url, (Preview{"auto", "http://cam/mjpeg", 2000}));
}

// "Stream" is a foreign name, so its integer value is skipped; six elements is one more than
// Monitor's five.
TEST(MonitorText, ValuesAndErrors) {
  const Case cases[] = {
      {R"({"stream": true, "Stream": 1})", "ok"},
      {R"({"record": null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"srt": true, "srt": false})", "duplicate field `srt` at line 1 column 19"},
      {"[true, false, true, false, true, true]", "trailing characters at line 1 column 34"},
      {"null", "invalid type: null, expected struct Monitor at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_result(read_monitor_json(c.input)), c.expected) << c.input;
}

// Request bodies: the failing member's key path from the body's root.
TEST(RoomBody, KeyPaths) {
  // Body readers prefix the error with the failing member's path from the body's root; a duplicate
  // at the root has no path.
  const Case room[] = {
      {R"({"port": 65536})", "port: invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {R"({"destinations": [{}, {"channel": "x"}]})",
       "destinations[1].channel: invalid type: string \"x\", expected u8 at line 1 column 37"},
      {R"({"id": 1, "id": 2})", "duplicate field `id` at line 1 column 14"},
      {R"({"expect": {"audio": 1}})",
       "expect.audio: invalid type: integer `1`, expected a boolean at line 1 column 22"},
  };
  // Each input is printed with its failing row.
  for (const auto& c : room) EXPECT_EQ(text_result(read_room_body(c.input)), c.expected) << c.input;

  // Reads through the probe, so paths start at "room" in object form and at "[0]" in array form,
  // e.g. "[[1, 2]]" puts 2 in the room's name slot, giving "[0][1]".
  auto save = [](const std::string& text) { return text_result(json::read_body<RoomSaveProbe>(text)); };
  const Case req[] = {
      {R"({"room": {"port": 65536}})",
       "room.port: invalid value: integer `65536`, expected u16 at line 1 column 23"},
      {R"({"room": {"destinations": [{"channel": 300}]}})",
       "room.destinations[0].channel: invalid value: integer `300`, expected u8 at line 1 column 42"},
      {R"({"room": {"srtInputs": ["a", false]}})",
       "room.srtInputs[1]: invalid type: boolean `false`, expected a string at line 1 column 34"},
      {R"({"room": {"preview": {"refreshMs": -5}}})",
       "room.preview.refreshMs: invalid value: integer `-5`, expected u32 at line 1 column 37"},
      {R"({"room": {"name": "a", "name": "b"}})", "room: duplicate field `name` at line 1 column 29"},
      {R"({"room": null})", "room: invalid type: null, expected struct Room at line 1 column 13"},
      {R"([{"port": "x"}])", "[0].port: invalid type: string \"x\", expected u16 at line 1 column 13"},
      {R"([[1, 2]])", "[0][1]: invalid type: integer `2`, expected a string at line 1 column 6"},
      {R"({"room": {}, "keepPassword": true})", "ok"},
      {R"({"keepPassword": true})", "missing field `room` at line 1 column 22"},
  };
  for (const auto& c : req) EXPECT_EQ(save(c.input), c.expected) << c.input;

  // Destinations in array form inside a body room; the name still stays "Sala 01" with id 3.
  auto ok = json::read_body<RoomSaveProbe>(R"({"room": {"id": 3, "destinations": [["d", "Canal"]]}})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->room.id, 3u);
  EXPECT_EQ(ok->room.name, "Sala 01");
  EXPECT_EQ(ok->room.destinations.at(0).name, "Canal");

  // The other body readers keep the path from their own root.
  EXPECT_EQ(text_result(read_destination_body(R"([{}, {"url": 1}])")),
            "[1].url: invalid type: integer `1`, expected a string at line 1 column 14");
  EXPECT_EQ(text_result(read_preview_body(R"({"kind": "a", "kind": "b"})")),
            "duplicate field `kind` at line 1 column 20");
  EXPECT_EQ(text_result(read_monitor_body(R"({"multi": "x"})")),
            "multi: invalid type: string \"x\", expected a boolean at line 1 column 13");
}

// The configuration import: no position, last duplicate wins, members in byte order.
TEST(RoomDocument, ValuesAndErrors) {
  // 22 elements, one past the room's 21; document readers report the length, not trailing
  // characters.
  const std::string array22 =
      R"([2, "n", "obs", "h", 1, true, "u", "p", 2, "t", {}, [], {}, "", [], true, "", "", "", "direct", "", 0])";
  // Errors from an imported document carry no line or column; a duplicate key in the text does not
  // fail; arrays longer than the record report their length.
  const Case cases[] = {
      {R"({"id": 1, "id": 9})", "ok"},
      // "agentPort" sorts before "port": its error is the one reported.
      {R"({"port": "x", "agentPort": "y"})", "invalid type: string \"y\", expected u16"},
      {R"({"name": null})", "invalid type: null, expected a string"},
      {R"({"destinations": [{"channel": 256}]})", "invalid value: integer `256`, expected u8"},
      {R"({"destinations": [["a", "b", "c", 1, "u", true, 7]]})",
       "invalid length 7, expected fewer elements in array"},
      {R"({"preview": ["image", "u", 1, 2]})", "invalid length 4, expected fewer elements in array"},
      {R"({"expect": [true, true, true, true, true, true]})",
       "invalid length 6, expected fewer elements in array"},
      {array22.c_str(), "invalid length 22, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct Room"},
      {R"({"hasPassword": true, "extra": [1, {"a": null}]})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(document_result_room(c.input), c.expected) << c.input;

  // When a key is repeated in the text, the parsed document keeps the last value, at the top level
  // and inside nested records alike.
  auto doc = json::parse_document(R"({"id": 1, "id": 9, "preview": {"kind": "a", "kind": "video"}})");
  ASSERT_TRUE(doc.ok());
  auto room = read_room(*doc);
  ASSERT_TRUE(room.ok());
  EXPECT_EQ(room->id, 9u);
  EXPECT_EQ(room->preview.kind, "video");

  // The part readers take bare documents too, with the same messages minus positions.
  auto preview = read_preview_value(json::Document(nullptr));
  EXPECT_EQ(text_result(preview), "invalid type: null, expected struct Preview");
  auto dests = read_destination_value(json::Document::array({"x"}));
  EXPECT_EQ(text_result(dests), "invalid type: string \"x\", expected struct Destination");
  // Like the text reader, a short array fills only record and multi.
  auto monitor = read_monitor_value(json::Document::array({true, false}));
  ASSERT_TRUE(monitor.ok());
  EXPECT_EQ(*monitor, (Monitor{true, false, false, false, true}));
}

// List readers want an array; an element that fails stops the whole list with that element's
// error.
TEST(RoomList, Readers) {
  const Case text[] = {
      {"[]", "ok"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
      {R"([{"id": 1}, {"id": "2"}])", "invalid type: string \"2\", expected u32 at line 1 column 22"},
  };
  for (const auto& c : text) EXPECT_EQ(text_result(read_rooms_json(c.input)), c.expected) << c.input;

  // Duplicate and unordered ids are kept as given.
  auto rooms = read_rooms_json(R"([{"id": 3}, {"id": 1}, {"id": 3}])");
  ASSERT_TRUE(rooms.ok());
  ASSERT_EQ(rooms->size(), 3u);  // no reordering, no uniqueness check
  EXPECT_EQ((*rooms)[0].id, 3u);
  EXPECT_EQ((*rooms)[1].id, 1u);
  EXPECT_EQ((*rooms)[2].id, 3u);

  // The document list reader gives the same messages without positions, and an empty array reads
  // as an empty list.
  EXPECT_EQ(text_result(read_rooms_value(json::Document::object())),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(text_result(read_rooms_value(json::Document(nullptr))),
            "invalid type: null, expected a sequence");
  auto empty = read_rooms_value(json::Document::array());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// config.json layout: an empty list stays on one line (the whole layout is
// in the room's golden text).
TEST(RoomWriter, EmptyListsInTheConfigLayout) {
  // The default text layout indents members by two spaces and keeps an empty list on its member's
  // line as "[]".
  const std::string defaults = json::write_text(room_defaults());
  EXPECT_NE(defaults.find("  \"srtInputs\": [],\n"), std::string::npos) << defaults;
  EXPECT_NE(defaults.find("  \"destinations\": [],\n"), std::string::npos) << defaults;
}

// Values placed inside documents: members in byte order of their names.
TEST(RoomWriter, DocumentValues) {
  // Document values write members in byte order of their names: channel, id, kind, name, required,
  // url.
  EXPECT_EQ(json::write_document(write_destinations({destination_defaults()})),
            R"([{"channel":1,"id":"","kind":"manual","name":"Destino","required":true,"url":""}])");
  EXPECT_EQ(json::write_document(write_destinations({})), "[]");
  EXPECT_EQ(json::write_document(write_preview(Preview{})), R"({"kind":"auto","refreshMs":2000,"url":""})");
  EXPECT_EQ(json::write_document(write_monitor(Monitor{})),
            R"({"audio":true,"multi":true,"record":true,"srt":false,"stream":false})");

  // write_expect_field replaces the old "expect" value and adds "monitor"; the object is written
  // in byte order, so "monitor" falls between "expect" and "name".
  json::Document object = json::Document::object();
  object["expect"] = "old";
  object["name"] = "x";
  write_expect_field(object, "expect", Monitor{false, false, true, true, false});
  write_expect_field(object, "monitor", Monitor{});
  EXPECT_EQ(json::write_document(object),
            R"({"expect":{"audio":false,"multi":false,"record":false,"srt":true,"stream":true},)"
            R"("monitor":{"audio":true,"multi":true,"record":true,"srt":false,"stream":false},"name":"x"})");

  // write_monitor_pretty writes one member of an object being written as text.
  std::string out;
  // With Declaration order the monitor's members come out as declared (record, multi, stream, srt,
  // audio), unlike the byte order of write_document; write_monitor_pretty writes its own key, the
  // comma after "name" and the nested object one level deeper.
  json::Writer w(out, json::Layout::Pretty, json::Order::Declaration);
  w.begin_object();
  w.key("name");
  w.string("Evento");
  write_monitor_pretty(w, "monitor", Monitor{true, false, true, false, true});
  w.end_object();
  EXPECT_EQ(out,
            "{\n"
            "  \"name\": \"Evento\",\n"
            "  \"monitor\": {\n"
            "    \"record\": true,\n"
            "    \"multi\": false,\n"
            "    \"stream\": true,\n"
            "    \"srt\": false,\n"
            "    \"audio\": true\n"
            "  }\n"
            "}");
}

// The parts of the room's golden through their own codecs (the golden covers
// them inside the room).
TEST(RoomWriter, PartsRoundTripOnTheirOwn) {
  // room.json is read from the folder read_golden picks; each part is then sent through its own
  // codec, as text and as a document, and must read back equal.
  auto golden = read_room_json(read_golden("room.json"));
  ASSERT_TRUE(golden.ok()) << golden.error().text();
  const Room& room = *golden;
  auto dests = read_destination_json(json::write_text(room.destinations));
  ASSERT_TRUE(dests.ok());
  EXPECT_EQ(*dests, room.destinations);
  auto dests_doc = read_destination_value(write_destinations(room.destinations));
  ASSERT_TRUE(dests_doc.ok());
  EXPECT_EQ(*dests_doc, room.destinations);
  auto preview = read_preview_value(write_preview(room.preview));
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(*preview, room.preview);
  auto monitor = read_monitor_value(write_monitor(room.expect));
  ASSERT_TRUE(monitor.ok());
  EXPECT_EQ(*monitor, room.expect);
}

}  // namespace
