// The rooms API: saving (update in place or add), the scanned-source batch,
// removal and moves, with their limits, refusals and audit rows; and the
// cleaning of a room's source fields.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "records/config.h"
#include "records/room.h"
#include "server/api_test_util.h"
#include "server/room_routes.h"

namespace tvm::server {
namespace {

using testing::ApiTest;

// Concatenates `piece` `times` times, so tests can build text whose length in bytes differs from
// its length in characters. For example, 100 two-byte sequences make 200 bytes but 100 characters.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Builds rooms with ids 1 through `count`, in that order. The tests compare `ids_of` results
// against this order, and a count of 0 gives an empty list.
std::vector<records::Room> numbered_rooms(std::uint32_t count) {
  std::vector<records::Room> rooms;
  for (std::uint32_t id = 1; id <= count; ++id) rooms.push_back(records::new_numbered_room(id));
  return rooms;
}

// ---- cleaning a room's source ---------------------------------------------------

TEST(NormalizeRoomSource, AddressKindAndPortAreSettled) {
  // Each case gives the raw address, kind, port and https flag, then the values expected once
  // `normalize_room_source` has settled them.
  struct Case {
    std::string host;
    std::string kind;
    std::uint16_t port;
    bool https;
    std::string want_host;
    std::string want_kind;
    std::uint16_t want_port;
    bool want_https;
  };
  const Case cases[] = {
      {"WSS://10.0.0.5:8099/x", "vmix", 8088, false, "10.0.0.5", "vmix", 8099, true},
      {" http://sala3.local ", "vmix", 8088, true, "sala3.local", "vmix", 8088, false},
      {"10.0.0.5", "obs", 0, false, "10.0.0.5", "obs", 4455, false},
      {"10.0.0.5", "OBS", 0, false, "10.0.0.5", "vmix", 8088, false},
      {"10.0.0.5", "none", 0, true, "10.0.0.5", "none", 8088, true},
      {"10.0.0.5:0", "obs", 9000, false, "10.0.0.5", "obs", 4455, false},
      // An IPv6 literal keeps its brackets, so the host is read whole again.
      {"[::1]:8099", "vmix", 8088, false, "[::1]", "vmix", 8099, false},
      {"ws://[fe80::1%eth0]", "obs", 0, false, "[fe80::1%eth0]", "obs", 4455, false},
      {"[::1]", "vmix", 8088, false, "[::1]", "vmix", 8088, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.kind);
    // Starts from `room_defaults` so that fields the case does not set hold their default values.
    records::Room room = records::room_defaults();
    room.host = c.host;
    room.kind = decltype(room.kind)::from_text(c.kind);
    room.port = c.port;
    room.https = c.https;
    normalize_room_source(room);
    EXPECT_EQ(room.host, c.want_host);
    EXPECT_EQ(room.kind.word(), c.want_kind);
    EXPECT_EQ(room.port, c.want_port);
    EXPECT_EQ(room.https, c.want_https);
  }
}

// Names are counted in characters: a two-byte character counts once.
TEST(NormalizeRoomSource, NamesInputsAndDestinationsAreCut) {
  records::Room room = records::room_defaults();
  // The name has 100 two-byte characters between blanks. It is expected trimmed and cut to 90
  // characters, which is 180 bytes.
  room.name = "  " + repeated("\xC3\xA9", 100) + "  ";
  // Inputs 3, 10 and 17 are blank and dropped. That leaves 17 inputs, and only the first 16 are
  // kept, so the last one kept is "SRT 18".
  for (int i = 0; i < 20; ++i) room.srtInputs.push_back(i % 7 == 3 ? "  " : fmt::format(" SRT {} ", i));
  for (int i = 0; i < 20; ++i) {
    records::Destination destination;
    // Only the first destination carries an id. The others have empty ids, which the cleaning must
    // fill in.
    destination.id = i == 0 ? "mantido" : "";
    destination.name = " " + repeated("\xE2\x80\xA2", 85) + " ";
    room.destinations.push_back(destination);
  }
  room.password = " senha ";
  normalize_room_source(room);

  EXPECT_EQ(room.name, repeated("\xC3\xA9", 90));
  ASSERT_EQ(room.srtInputs.size(), 16u);
  EXPECT_EQ(room.srtInputs.front(), "SRT 0");
  EXPECT_EQ(room.srtInputs.back(), "SRT 18");  // 20 inputs, 3 blank: the first 16 of the 17 others
  ASSERT_EQ(room.destinations.size(), 16u);
  EXPECT_EQ(room.destinations[0].id, "mantido");
  // Each generated id has nine characters, begins with 'd', and differs from its neighbour's. The
  // id the first destination already had is kept.
  for (std::size_t i = 1; i < room.destinations.size(); ++i) {
    EXPECT_EQ(room.destinations[i].id.size(), 9u);
    EXPECT_EQ(room.destinations[i].id[0], 'd');
  }
  EXPECT_NE(room.destinations[1].id, room.destinations[2].id);
  // The 85 three-byte characters in each destination name are cut to 80 characters.
  EXPECT_EQ(room.destinations[5].name, repeated("\xE2\x80\xA2", 80));
  EXPECT_EQ(room.password, " senha ");  // credentials pass as they are
}

TEST(RoomList, MoveGoesOnePlaceAndStopsAtTheEnds) {
  struct Case {
    std::uint32_t id;
    std::int32_t dir;
    std::vector<std::uint32_t> order;
  };
  // Only the sign of `dir` matters: 5 and -9 still move the room a single place. A zero `dir` or
  // an unknown id changes nothing, and a room at either end stays put. The int32 minimum acts as
  // -1, so room 2 moves to the top.
  const Case cases[] = {
      {1, -1, {1, 2, 3, 4}},
      {4, 1, {1, 2, 3, 4}},
      {2, 0, {1, 2, 3, 4}},
      {2, 5, {1, 3, 2, 4}},
      {3, -9, {1, 3, 2, 4}},
      {1, 1, {2, 1, 3, 4}},
      {4, -1, {1, 2, 4, 3}},
      {9, 1, {1, 2, 3, 4}},
      {2, std::numeric_limits<std::int32_t>::min(), {2, 1, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.id, c.dir));
    std::vector<records::Room> rooms = numbered_rooms(4);
    move_room(rooms, c.id, c.dir);
    EXPECT_EQ(testing::ids_of(rooms), c.order);
  }
}

// The highest id 4,294,967,295 (only a file can carry it) does not wrap to 0.
TEST(RoomList, NewIdNeverWraps) {
  // The ids are 1, 2 and the uint32 maximum. Adding one past the highest id would wrap to 0, so
  // the expected new id is 3.
  std::vector<records::Room> rooms = numbered_rooms(2);
  rooms.push_back(records::new_numbered_room(std::numeric_limits<std::uint32_t>::max()));
  records::RoomReq request;
  // A zero id asks for a new room. The cleared name gets the generated two-digit form "Sala 03".
  request.room.id = 0;
  request.room.name.clear();
  EXPECT_EQ(store_room(rooms, request), 3u);
  EXPECT_EQ(rooms.back().name, "Sala 03");
}

// ---- the routes -----------------------------------------------------------------

class RoomApiTest : public ApiTest {
 protected:
  // Mounts the route table after the base fixture's setup, so that `exchange` and `post_json`
  // reach the room handlers.
  void SetUp() override {
    ApiTest::SetUp();
    serve_table();
  }

  // Reads a fresh copy of the stored config on each call. Later reads see what the routes saved,
  // and editing the returned list does not touch the stored one.
  std::vector<records::Room> rooms() const { return state_->config.copy().rooms; }
  void set_rooms(std::vector<records::Room> list) {
    // Replaces the whole room list through the config's update call, which the tests use as their
    // setup step.
    state_->config.update([&](records::Config& config) { config.rooms = std::move(list); });
  }
  // Returns the first room with the given id. If none has it, the test is marked failed without
  // stopping, and a default room is returned so the comparisons that follow still run.
  records::Room room(std::uint32_t id) const {
    for (const records::Room& r : rooms()) {
      if (r.id == id) return r;
    }
    ADD_FAILURE() << "no room " << id;
    return {};
  }
  // The id is taken as text so tests can send ids that are not numbers.
  std::optional<net::testing::RawResponse> delete_room(std::string_view id) {
    return exchange("DELETE", fmt::format("/api/rooms/{}", id));
  }
};

TEST_F(RoomApiTest, NewRoomTakesTheNextIdAndGoesLast) {
  // Id 0 and an unknown id (42) both add a room. With rooms 1 to 9 present, the new room gets id
  // 10, goes last, and its blank name "  " becomes "Sala 10".
  for (const std::string_view id : {"0", "42"}) {
    SCOPED_TRACE(id);
    set_rooms(numbered_rooms(9));
    const auto answer = post_json(
        "/api/rooms", fmt::format(R"({{"room":{{"id":{},"name":"  ","host":"192.168.0.21"}}}})", id));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"id":10,"ok":true})");
    const std::vector<records::Room> list = rooms();
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list.back().id, 10u);
    EXPECT_EQ(list.back().name, "Sala 10");
    EXPECT_EQ(list.back().host, "192.168.0.21");
  }
  // There is one audit row per loop round. Row 0 is the newest, as the delete test's order also
  // shows.
  const auto rows = audit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].actor, "Operador");
  EXPECT_EQ(rows[0].action, "sala");
  EXPECT_EQ(rows[0].detail, "sala 10 salva (vmix 192.168.0.21)");
}

TEST_F(RoomApiTest, UpdateKeepsCredentialsOnlyWhenAskedAndBlank) {
  struct Case {
    bool keep;
    std::string received;
    std::string stored;
  };
  // A stored credential survives only when keeping it was asked for and the value received is
  // blank. A non-blank value always replaces it, and a blank value without the keep flag clears
  // it.
  const Case cases[] = {
      {true, "", "antiga"},
      {false, "", ""},
      {true, "nova", "nova"},
      {false, "nova", "nova"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("keep={} received='{}'", c.keep, c.received));
    std::vector<records::Room> list = numbered_rooms(4);
    list[2].password = "antiga";
    list[2].agentToken = "antiga";
    list[2].name = "Plenária";
    set_rooms(list);
    // `{0}` fills both the password and the agent token, and `{1}` fills both keep flags. fmt
    // writes the bool as true or false, which is valid JSON.
    const auto answer = post_json(
        "/api/rooms",
        fmt::format(
            R"({{"room":{{"id":3,"name":" ","kind":"obs","host":"10.0.0.3","password":"{0}","agentToken":"{0}"}},)"
            R"("keepPassword":{1},"keepAgentToken":{1}}})",
            c.received, c.keep));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"id":3,"ok":true})");
    const records::Room stored = room(3);
    EXPECT_EQ(stored.password, c.stored);
    EXPECT_EQ(stored.agentToken, c.stored);
    EXPECT_EQ(stored.name, "Plenária");  // a blank name keeps the stored one
    EXPECT_EQ(stored.kind.word(), "obs");
    // Saving an existing id updates the room where it stands: room 3 does not move to the end of
    // the list.
    EXPECT_EQ(testing::ids_of(rooms()), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  }
  EXPECT_EQ(audit().front().detail, "sala 3 salva (obs 10.0.0.3)");
}

TEST_F(RoomApiTest, SixtyFourRoomsRefuseAnAdditionButNotAnUpdate) {
  // The list is at the 64-room cap. Adding a room is refused with no audit row and no change to
  // the list, but saving existing room 64 still succeeds.
  set_rooms(numbered_rooms(64));
  const auto refused = post_json("/api/rooms", R"({"room":{"id":0,"name":"Nova"}})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, R"({"error":"limite de 64 salas","ok":false})");
  EXPECT_EQ(rooms().size(), 64u);
  EXPECT_TRUE(audit().empty());

  const auto updated = post_json("/api/rooms", R"({"room":{"id":64,"name":"Última"}})");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->body, R"({"id":64,"ok":true})");
  EXPECT_EQ(room(64).name, "Última");
}

TEST_F(RoomApiTest, SaveRefusesBodiesThatDoNotFit) {
  // A body that is valid JSON but lacks `room`, or has a port above 65535, is refused with 422.
  // The fixture's starting nine rooms stay as they were, and no audit row is written.
  const auto missing = post_json("/api/rooms", R"({"keepPassword":true})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 422);
  EXPECT_NE(missing->body.find("missing field `room`"), std::string::npos) << missing->body;
  const auto wrong = post_json("/api/rooms", R"({"room":{"port":70000}})");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 422);
  EXPECT_EQ(rooms().size(), 9u);
  EXPECT_TRUE(audit().empty());
}

TEST_F(RoomApiTest, BulkFillsBlankRoomsThenAppends) {
  std::vector<records::Room> list = numbered_rooms(5);
  for (std::size_t i = 0; i < list.size(); ++i) list[i].host = fmt::format("10.0.0.{}", i + 1);
  // Rooms 2 and 5 have blank hosts, one of blanks and one empty, so the scanned items fill them in
  // list order before any room is appended.
  list[1].host = "  ";
  list[4].host.clear();
  list[0].port = 8088;
  set_rooms(list);
  // Trace: item 1 fills room 2 and item 2 fills room 5. Items 3, 4 and 7 are appended as rooms 6,
  // 7 and 8. Item 5 repeats item 4's host and port, and item 6 matches room 1, so both are
  // skipped. The blank-host item 8 is counted in neither total, which gives added 5 and skipped 2.
  const auto answer = post_json("/api/rooms/bulk", R"({"items":[
      {"kind":"obs","host":"10.0.1.1","port":4455,"name":" Auditório ","agentPort":8800},
      {"kind":"vmix","host":"10.0.1.2","port":8088},
      {"kind":"weird","host":"http://10.0.1.3:9000/x","port":8088},
      {"kind":"vmix","host":"10.0.1.4","port":8088},
      {"kind":"vmix","host":"10.0.1.4","port":8088},
      {"kind":"vmix","host":"10.0.0.1","port":8088},
      {"kind":"vmix","host":"10.0.0.1","port":8089},
      {"kind":"vmix","host":"  ","port":8088}]})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"added":5,"ok":true,"skipped":2})");

  const std::vector<records::Room> after = rooms();
  EXPECT_EQ(testing::ids_of(after), (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(after[1].host, "10.0.1.1");
  EXPECT_EQ(after[1].kind.word(), "obs");
  EXPECT_EQ(after[1].name, "Auditório");
  EXPECT_EQ(after[1].agentPort, 8800);
  EXPECT_FALSE(after[1].expect.multi);
  EXPECT_EQ(after[4].host, "10.0.1.2");
  EXPECT_EQ(after[5].host, "10.0.1.3");  // the port typed inside the host is not used
  EXPECT_EQ(after[5].port, 8088);
  // The unknown kind "weird" is stored as vmix, and the blank name becomes "Sala 06".
  EXPECT_EQ(after[5].kind.word(), "vmix");
  EXPECT_EQ(after[5].name, "Sala 06");
  EXPECT_EQ(after[6].host, "10.0.1.4");
  EXPECT_EQ(after[7].host, "10.0.0.1");
  EXPECT_EQ(after[7].port, 8089);

  const auto rows = audit();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].action, "descoberta");
  EXPECT_EQ(rows[0].detail, "5 fonte(s) atribu\u00edda(s) \u00e0s salas");
}

TEST_F(RoomApiTest, BulkStopsAtSixtyFourRoomsAndAuditsEvenNothing) {
  // With 63 rooms and none of them blank, the first item makes 64. After that nothing more is
  // looked at: the duplicate of room 1 is not counted as skipped.
  std::vector<records::Room> list = numbered_rooms(63);
  for (records::Room& r : list) r.host = fmt::format("10.1.0.{}", r.id);
  set_rooms(list);
  const auto answer = post_json("/api/rooms/bulk", R"({"items":[
      {"kind":"vmix","host":"10.2.0.1","port":8088},
      {"kind":"vmix","host":"10.2.0.2","port":8088},
      {"kind":"vmix","host":"10.1.0.1","port":8088}]})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, R"({"added":1,"ok":true,"skipped":0})");
  EXPECT_EQ(rooms().size(), 64u);

  // An empty batch still answers ok and still writes an audit row, with a count of 0.
  const auto empty = post_json("/api/rooms/bulk", R"({"items":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, R"({"added":0,"ok":true,"skipped":0})");
  EXPECT_EQ(audit().front().detail, "0 fonte(s) atribu\u00edda(s) \u00e0s salas");
}

TEST_F(RoomApiTest, BulkTakesTheFirstSixtyFourItems) {
  std::string items;
  // There are 70 items on one host, each with its own port from 9000 to 9069. Only the first 64
  // are taken.
  for (int i = 0; i < 70; ++i) {
    items += fmt::format(R"({}{{"kind":"vmix","host":"10.0.0.1","port":{}}})", i ? "," : "", 9000 + i);
  }
  set_rooms(numbered_rooms(1));
  const auto answer = post_json("/api/rooms/bulk", R"({"items":[)" + items + "]}");
  ASSERT_TRUE(answer);
  // The expected totals, 64 added and 64 rooms, mean the first item fills the single room and 63
  // more are appended. The last room therefore holds item 63's port, 9063.
  EXPECT_EQ(answer->body, R"({"added":64,"ok":true,"skipped":0})");
  EXPECT_EQ(rooms().size(), 64u);
  EXPECT_EQ(rooms().back().port, 9063);
}

TEST_F(RoomApiTest, DeleteKeepsAtLeastOneRoom) {
  // Removing the only room is refused with 400, and no audit row is written.
  set_rooms(numbered_rooms(1));
  const auto refused = delete_room("1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, R"({"error":"mantenha pelo menos uma sala","ok":false})");
  EXPECT_EQ(rooms().size(), 1u);
  EXPECT_TRUE(audit().empty());

  // Two rooms sharing an id (a hand-edited file) are not removed together.
  std::vector<records::Room> twins = numbered_rooms(2);
  // Both rooms now have id 1, so removing that id would leave no room. The request is refused with
  // 400.
  twins[1].id = 1;
  set_rooms(twins);
  const auto both = delete_room("1");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->status, 400);
  EXPECT_EQ(rooms().size(), 2u);
}

TEST_F(RoomApiTest, DeleteRemovesTheRoomAndAuditsEvenAnUnknownId) {
  set_rooms(numbered_rooms(4));
  const auto removed = delete_room("2");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 200);
  EXPECT_EQ(removed->body, R"({"ok":true})");
  EXPECT_EQ(testing::ids_of(rooms()), (std::vector<std::uint32_t>{1, 3, 4}));

  // An unknown id still answers ok, leaves the list unchanged, and still writes a "removida" audit
  // row.
  const auto unknown = delete_room("7");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->body, R"({"ok":true})");
  EXPECT_EQ(rooms().size(), 3u);

  const auto rows = audit();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].action, "sala");
  EXPECT_EQ(rows[0].detail, "sala 7 removida");
  EXPECT_EQ(rows[1].detail, "sala 2 removida");
}

TEST_F(RoomApiTest, DeleteRefusesAnIdThatIsNotAU32) {
  // "x" is not a number, "-1" is negative, and 4294967296 is one past the uint32 maximum. All are
  // refused with 400 and a plain-text body.
  for (const std::string_view id : {"x", "-1", "4294967296"}) {
    SCOPED_TRACE(id);
    const auto answer = delete_room(id);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, fmt::format("Invalid URL: Cannot parse `{}` to a `u32`", id));
  }
  EXPECT_EQ(rooms().size(), 9u);
}

TEST_F(RoomApiTest, MoveWritesNoAuditRow) {
  set_rooms(numbered_rooms(3));
  // The first move is at the top and changes nothing. The second moves room 1 down one place
  // despite `dir` 7. The third is at the bottom and changes nothing. None of them writes an audit
  // row.
  for (const std::string_view body : {R"({"id":1,"dir":-1})", R"({"id":1,"dir":7})", R"({"id":3,"dir":1})"}) {
    const auto answer = post_json("/api/rooms/move", body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, R"({"ok":true})");
  }
  EXPECT_EQ(testing::ids_of(rooms()), (std::vector<std::uint32_t>{2, 1, 3}));
  EXPECT_TRUE(audit().empty());
  // A body without `dir` is refused with 422.
  const auto missing = post_json("/api/rooms/move", R"({"id":1})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 422);
  EXPECT_NE(missing->body.find("missing field `dir`"), std::string::npos) << missing->body;
}

}  // namespace
}  // namespace tvm::server
