// The request bodies of the central's API: content type, the four failure
// kinds, required and optional members, array forms and key paths.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "records/requests.h"

namespace {

using namespace tvm::records;

// Content type sent by run_json and by most direct calls; the table in ContentTypeAndFailureKinds
// shows is_json_content_type accepts it.
constexpr std::string_view kJson = "application/json";

// Turns a failure into the text the tables expect: the two kinds without error text give a fixed
// phrase, while Syntax and Data keep their error text behind a prefix, so a row's expected string
// shows both the kind and the message.
std::string describe(const BodyFailure& f) {
  switch (f.kind) {
    case BodyFailureKind::NoJsonContentType:
      return "no json content type";
    case BodyFailureKind::BodyNotReadable:
      return "body not readable";
    case BodyFailureKind::Syntax:
      return "syntax: " + f.error.text();
    case BodyFailureKind::Data:
      return "data: " + f.error.text();
  }
  // Reached only if kind holds a value outside the four enumerators; it also gives the function a
  // return on every path.
  return "?";
}

// "ok" followed by the record as a compact value, or the failure.
template <class T>
std::string outcome(const BodyResult<T>& r) {
  // write_value writes members in byte order of their names, not declaration order: a BulkItem
  // declared kind, host, port, name, agentPort comes out as agentPort, host, kind, name, port.
  return r.ok() ? "ok " + json::write_value(r.value()) : describe(r.error());
}

using Read = std::function<std::string(const BodyRequest&)>;

// Wraps read_request_body<T> into a Read, so records of different types share one case table; the
// lambda captures nothing, so each call reads the request afresh.
template <class T>
Read reader() {
  return [](const BodyRequest& req) { return outcome(read_request_body<T>(req)); };
}

// The acknowledgement reader gives an optional record: a null value means the request carried no
// record, which the tests show happens when the content type is absent, even with an unreadable or
// malformed body.
const Read kAck = [](const BodyRequest& req) {
  auto r = read_ack_req_body(req);
  if (!r.ok()) return describe(r.error());
  return r.value() ? "ok " + json::write_value(*r.value()) : std::string("no record");
};

// Expected value for the array-form SettingsReq case: only port is set, every other member keeps
// the Settings defaults, which is what reading {"port": 9000} yields.
Settings settings_with_port(std::uint16_t port) {
  Settings s;
  s.port = port;
  return s;
}

// A room read from a body starts from the room defaults: its name does not
// follow its id.
Room room_with_id(std::uint32_t id) {
  // Starting from room_defaults keeps the name "Sala 01" whatever the id, unlike
  // new_numbered_room, which names the room after its number.
  Room r = room_defaults();
  r.id = id;
  return r;
}

// One table row: what labels a failing expectation, read picks the record reader, body is the text
// sent, expected is the outcome or describe text.
struct BodyCase {
  const char* what;
  Read read;
  std::string body;
  std::string expected;
};

// Every row is sent with the JSON content type and the third BodyRequest member left at its
// default, which the direct calls show is a readable body, so only syntax and data failures can
// come out of these rows.
void run_json(const std::vector<BodyCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(BodyRequest{kJson, c.body}), c.expected) << c.what << ": " << c.body;
  }
}

// Each case of the API's edge list, read as the server would hand it over.
TEST(RequestBodies, EdgeCases) {
  // 65536 is one past the u16 range; the reported column 36 is the last digit of the number, the
  // same "last character read" position the other rows use.
  const std::string room_port = R"({"room": {"name": "A", "port": 65536}})";
  // Points to note in the rows: a short ArmReq array fails even though "by" may be absent from the
  // object form, short ArchiveReq arrays read, an extra array element is a syntax error rather
  // than a data one, and "Armed" is skipped as a foreign key so `armed` is reported missing.
  run_json({
      {"mode {}", reader<ModeReq>(), "{}", "data: missing field `mode` at line 1 column 2"},
      {"mode []", reader<ModeReq>(), "[]",
       "data: invalid length 0, expected struct ModeReq with 1 element at line 1 column 2"},
      {"arm object", reader<ArmReq>(), R"({"armed": true})", R"(ok {"armed":true,"by":null})"},
      {"arm [true]", reader<ArmReq>(), "[true]",
       "data: invalid length 1, expected struct ArmReq with 2 elements at line 1 column 6"},
      {"arm [true,null]", reader<ArmReq>(), "[true, null]", R"(ok {"armed":true,"by":null})"},
      {"arm Armed", reader<ArmReq>(), R"({"Armed": true})",
       "data: missing field `armed` at line 1 column 15"},
      {"ack {}", kAck, "{}", R"(ok {"by":null})"},
      {"ack []", kAck, "[]",
       "data: invalid length 0, expected struct AckReq with 1 element at line 1 column 2"},
      {"archive {}", reader<ArchiveReq>(), "{}", R"(ok {"all":false})"},
      {"archive []", reader<ArchiveReq>(), "[]", R"(ok {"all":false})"},
      {"archive [true]", reader<ArchiveReq>(), "[true]", R"(ok {"all":true})"},
      {"archive [true,1]", reader<ArchiveReq>(), "[true, 1]",
       "syntax: trailing characters at line 1 column 8"},
      {"bulk item of 3", reader<BulkReq>(), R"({"items": [["vmix", "10.0.0.5", 8088]]})",
       R"(ok {"items":[{"agentPort":0,"host":"10.0.0.5","kind":"vmix","name":"","port":8088}]})"},
      {"bulk item of 2", reader<BulkReq>(), R"({"items": [["vmix", "10.0.0.5"]]})",
       "data: items[0]: invalid length 2, expected struct BulkItem with 5 elements at line 1 column 31"},
      {"bulk item without port", reader<BulkReq>(),
       R"({"items": [{"kind": "obs", "host": "a", "port": 4455}, {"kind": "vmix", "host": "b"}]})",
       "data: items[1]: missing field `port` at line 1 column 84"},
      {"bulk item without kind and host", reader<BulkReq>(), R"({"items": [{"port": 1}]})",
       "data: items[0]: missing field `kind` at line 1 column 22"},
      {"scan null", reader<ScanReq>(), R"({"spec": "auto", "vmixPort": null})",
       R"(ok {"obsPort":null,"spec":"auto","vmixPort":null})"},
      {"scan absent", reader<ScanReq>(), R"({"spec": "auto"})",
       R"(ok {"obsPort":null,"spec":"auto","vmixPort":null})"},
      {"scan 65536", reader<ScanReq>(), R"({"spec": "auto", "vmixPort": 65536})",
       "data: vmixPort: invalid value: integer `65536`, expected u16 at line 1 column 34"},
      {"scan string", reader<ScanReq>(), R"({"spec": "auto", "vmixPort": "8088"})",
       "data: vmixPort: invalid type: string \"8088\", expected u16 at line 1 column 35"},
      {"move dir -1", reader<MoveReq>(), R"({"id": 3, "dir": -1})", R"(ok {"dir":-1,"id":3})"},
      {"move id -1", reader<MoveReq>(), R"({"id": -1, "dir": 1})",
       "data: id: invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {"move id 1.5", reader<MoveReq>(), R"({"id": 1.5, "dir": 1})",
       "data: id: invalid type: floating point `1.5`, expected u32 at line 1 column 10"},
      {"settings [{}]", reader<SettingsReq>(), "[{}]",
       "data: invalid length 1, expected struct SettingsReq with 3 elements at line 1 column 4"},
      {"settings [{},null,null]", reader<SettingsReq>(), R"([{"port": 9000}, null, null])",
       "ok " + json::write_value(SettingsReq{settings_with_port(9000), {}, {}})},
      {"room port", reader<RoomReq>(), room_port,
       "data: room.port: invalid value: integer `65536`, expected u16 at line 1 column 36"},
  });
}

// Acknowledgements may come without any Content-Type; every other request
// needs a JSON one.
TEST(RequestBodies, ContentTypeAndFailureKinds) {
  // The order of checks shows here: content type first, then readability, then syntax, then data.
  const Read mode = reader<ModeReq>();
  // With no Content-Type the acknowledgement yields no record without reading the body, so an
  // unreadable or broken body does not fail it.
  EXPECT_EQ(kAck(BodyRequest{std::nullopt, ""}), "no record");
  EXPECT_EQ(kAck(BodyRequest{std::nullopt, "{not json", false}), "no record");
  // Only an absent type is let through for acknowledgements; a present non-JSON type still fails.
  EXPECT_EQ(kAck(BodyRequest{"text/plain", "{}"}), "no json content type");
  EXPECT_EQ(kAck(BodyRequest{kJson, R"({"by": "Ana"})"}), R"(ok {"by":"Ana"})");
  // Readability is checked after the content type and before any parsing.
  EXPECT_EQ(kAck(BodyRequest{kJson, "{}", false}), "body not readable");
  EXPECT_EQ(mode(BodyRequest{std::nullopt, R"({"mode": "demo"})"}), "no json content type");
  EXPECT_EQ(mode(BodyRequest{"text/plain", R"({"mode": "demo"})"}), "no json content type");
  EXPECT_EQ(mode(BodyRequest{kJson, R"({"mode": "demo"})", false}), "body not readable");
  EXPECT_EQ(mode(BodyRequest{kJson, R"({"mode": "demo"})"}), R"(ok {"mode":"demo"})");
  // The body ends after its 15th character inside the object, so the EOF is reported at column 15.
  EXPECT_EQ(mode(BodyRequest{kJson, R"({"mode": "demo")"}),
            "syntax: EOF while parsing an object at line 1 column 15");
  EXPECT_EQ(mode(BodyRequest{kJson, R"({"mode": 1})"}),
            "data: mode: invalid type: integer `1`, expected a string at line 1 column 10");
  // An empty body is a syntax error, not a missing record, for every reader but the
  // acknowledgement without a type.
  EXPECT_EQ(mode(BodyRequest{kJson, ""}), "syntax: EOF while parsing a value at line 1 column 1");
  EXPECT_EQ(mode(BodyRequest{kJson, " \t\r\n"}), "syntax: EOF while parsing a value at line 2 column 1");
  // A second value after the record is trailing characters, reported at its first character (the
  // `{` at column 15).
  EXPECT_EQ(mode(BodyRequest{kJson, R"({"mode": "a"} {})"}),
            "syntax: trailing characters at line 1 column 15");
  // Trailing whitespace, newline included, is accepted after the record.
  EXPECT_EQ(mode(BodyRequest{kJson, "{\"mode\": \"a\"} \n"}), R"(ok {"mode":"a"})");

  // The accepted forms: type and subtype match without regard to case, parameters may carry spaces
  // and empty entries, and any subtype ending in "+json" with a nonempty prefix counts; text/json,
  // a parameter without a value, an unclosed quote, a list of types, a space before the slash and
  // "+json" inside a parameter are all rejected.
  const std::pair<std::string_view, bool> types[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON;charset=\"UTF-8\"", true},
      {" application/json ; charset=utf-8 ;", true},
      {"application/json;;a=b", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON; q=1", true},
      {"application/ld+json", true},
      {"text/json", false},
      {"text/plain", false},
      {"application/xml", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/+json", false},
      {"application/x-www-form-urlencoded", false},
      {"application", false},
      {"application/", false},
      {"/json", false},
      {"", false},
      {"application/json; charset", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json, text/plain", false},
      {"application /json", false},
      {"multipart/form-data; boundary=x+json", false},
  };
  // Each type is checked both on the predicate and through a real request reader with an array
  // body, so the reader must gate on the same rule.
  for (const auto& [type, json_type] : types) {
    EXPECT_EQ(is_json_content_type(type), json_type) << type;
    EXPECT_EQ(mode(BodyRequest{type, R"(["x"])"}), json_type ? R"(ok {"mode":"x"})" : "no json content type")
        << type;
  }
}

// The array-form text of every request record, met by an empty array.
TEST(RequestBodies, ArrayFormTexts) {
  // An empty array reports the struct's name and its member count, singular for one element.
  const std::pair<Read, const char*> records[] = {
      {kAck, "struct AckReq with 1 element"},
      {reader<ArmReq>(), "struct ArmReq with 2 elements"},
      {reader<BulkReq>(), "struct BulkReq with 1 element"},
      {reader<BulkItem>(), "struct BulkItem with 5 elements"},
      {reader<ModeReq>(), "struct ModeReq with 1 element"},
      {reader<MoveReq>(), "struct MoveReq with 2 elements"},
      {reader<OpenReq>(), "struct OpenReq with 1 element"},
      {reader<RoomReq>(), "struct RoomReq with 3 elements"},
      {reader<SaveReq>(), "struct SaveReq with 2 elements"},
      {reader<ScanReq>(), "struct ScanReq with 3 elements"},
      {reader<AgentReq>(), "struct AgentReq with 1 element"},
      {reader<LoginReq>(), "struct LoginReq with 1 element"},
      {reader<ScenarioReq>(), "struct ScenarioReq with 2 elements"},
      {reader<SettingsReq>(), "struct SettingsReq with 3 elements"},
  };
  for (const auto& [read, text] : records) {
    EXPECT_EQ(read(BodyRequest{kJson, "[]"}),
              "data: invalid length 0, expected " + std::string(text) + " at line 1 column 2");
    // Cuts the text before " with", e.g. "struct AckReq with 1 element" becomes "struct AckReq",
    // the name a null body reports.
    const std::string name = std::string(text).substr(0, std::string(text).find(" with"));
    // Column 4 is the last letter of "null".
    EXPECT_EQ(read(BodyRequest{kJson, "null"}),
              "data: invalid type: null, expected " + name + " at line 1 column 4");
  }
}

// Required members, defaults and the array forms record by record.
TEST(RequestBodies, MembersAndArrayForms) {
  // Key paths join member names with dots and array positions with brackets, so an array-form
  // BulkReq gives "[0][0].port"; duplicate keys are data errors; escaped keys match after
  // unescaping; a syntax error inside a skipped unknown key still carries that key as its path.
  run_json({
      {"bulk empty", reader<BulkReq>(), R"({"items": []})", R"(ok {"items":[]})"},
      {"bulk missing", reader<BulkReq>(), "{}", "data: missing field `items` at line 1 column 2"},
      {"bulk path", reader<BulkReq>(),
       R"({"items": [["a","h",1], ["a","h",2], {"kind": "a", "host": "h", "port": 70000}]})",
       "data: items[2].port: invalid value: integer `70000`, expected u16 at line 1 column 77"},
      {"bulk array form path", reader<BulkReq>(), R"([[{"kind": "a", "host": "h", "port": "x"}]])",
       "data: [0][0].port: invalid type: string \"x\", expected u16 at line 1 column 40"},
      {"bulk item full", reader<BulkItem>(), R"(["obs", "h", 4455, "Sala", 8799])",
       R"(ok {"agentPort":8799,"host":"h","kind":"obs","name":"Sala","port":4455})"},
      {"bulk item six", reader<BulkItem>(), R"(["obs", "h", 4455, "Sala", 8799, 1])",
       "syntax: trailing characters at line 1 column 34"},
      {"bulk item twice", reader<BulkReq>(),
       R"({"items": [{"kind": "a", "host": "h", "host": "i", "port": 1}]})",
       "data: items[0]: duplicate field `host` at line 1 column 44"},
      {"bulk item text", reader<BulkReq>(), R"({"items": ["x"]})",
       "data: items[0]: invalid type: string \"x\", expected struct BulkItem at line 1 column 14"},
      {"bulk items object", reader<BulkReq>(), R"({"items": {}})",
       "data: items: invalid type: map, expected a sequence at line 1 column 10"},
      {"move one", reader<MoveReq>(), "[1]",
       "data: invalid length 1, expected struct MoveReq with 2 elements at line 1 column 3"},
      {"move missing dir", reader<MoveReq>(), R"({"id": 1})", "data: missing field `dir` at line 1 column 9"},
      {"move dir range", reader<MoveReq>(), R"({"id": 1, "dir": 2147483648})",
       "data: dir: invalid value: integer `2147483648`, expected i32 at line 1 column 27"},
      {"open", reader<OpenReq>(), R"({"what": "url:https://x"})", R"(ok {"what":"url:https://x"})"},
      {"save default", reader<SaveReq>(), R"(["csv"])", R"(ok {"fmt":"csv","open":false})"},
      {"save open", reader<SaveReq>(), R"({"open": true, "fmt": "html"})",
       R"(ok {"fmt":"html","open":true})"},
      {"scan array", reader<ScanReq>(), R"(["10.0.0.0/24", 8088])",
       R"(ok {"obsPort":null,"spec":"10.0.0.0/24","vmixPort":8088})"},
      {"agent", reader<AgentReq>(), R"({"agentId": "ag-1"})", R"(ok {"agentId":"ag-1"})"},
      {"agent duplicate", reader<AgentReq>(), R"({"agentId": "a", "agentId": "b"})",
       "data: duplicate field `agentId` at line 1 column 26"},
      {"login", reader<LoginReq>(), R"({"password": "s\u00e9nha"})", "ok {\"password\":\"s\xC3\xA9nha\"}"},
      {"login null", reader<LoginReq>(), R"({"password": null})",
       "data: password: invalid type: null, expected a string at line 1 column 17"},
      {"scenario", reader<ScenarioReq>(), R"(["1", "rec-stop"])",
       "data: [0]: invalid type: string \"1\", expected u32 at line 1 column 4"},
      {"scenario missing", reader<ScenarioReq>(), R"({"scenario": "x"})",
       "data: missing field `roomId` at line 1 column 17"},
      {"room keep flags", reader<RoomReq>(), R"([{"id": 4}, true])",
       "ok " + json::write_value(RoomReq{room_with_id(4), true, false})},
      {"room destination path", reader<RoomReq>(), R"({"room": {"destinations": [{"channel": "1"}]}})",
       "data: room.destinations[0].channel: invalid type: string \"1\", expected u8 at line 1 column 42"},
      {"room array path", reader<RoomReq>(), R"([{"expect": {"srt": 1}}])",
       "data: [0].expect.srt: invalid type: integer `1`, expected a boolean at line 1 column 21"},
      {"room missing", reader<RoomReq>(), R"({"keepPassword": true})",
       "data: missing field `room` at line 1 column 22"},
      {"settings path", reader<SettingsReq>(), R"({"settings": {"pollMs": -5}, "telegramToken": "t"})",
       "data: settings.pollMs: invalid value: integer `-5`, expected u64 at line 1 column 26"},
      {"settings secrets", reader<SettingsReq>(),
       R"({"settings": {}, "newRemotePassword": "p", "telegramToken": null})",
       "ok " + json::write_value(SettingsReq{Settings{}, "p", {}})},
      {"settings two", reader<SettingsReq>(), R"([{}, "p"])",
       "data: invalid length 2, expected struct SettingsReq with 3 elements at line 1 column 9"},
      {"escaped key", reader<ModeReq>(), R"({"\u006dode": "demo"})", R"(ok {"mode":"demo"})"},
      {"unknown keys skipped", reader<ModeReq>(),
       R"({"x": {"y": [1, {"z": []}]}, "mode": "real", "w": null})", R"(ok {"mode":"real"})"},
      {"unknown key bad", reader<ModeReq>(), R"({"x": [1, }, "mode": "real"})",
       "syntax: x: expected value at line 1 column 11"},
  });
}

// Each record is written, read back and compared with the written text reparsed, so a member lost
// or altered on reading shows up; the values sit at range edges or need escaping.
TEST(RequestBodies, RoundTrips) {
  // Both flags true, so neither keeps its default false.
  RoomReq room{new_numbered_room(12), true, true};
  room.room.destinations.push_back(destination_defaults());
  // The quote inside the password checks string escaping both ways.
  room.room.password = "p\"w";
  SettingsReq settings{Settings{}, "nova", "123:abc"};
  // A two-byte UTF-8 é checks that non-ASCII text survives writing and reading.
  settings.settings.operator_ = "Jos\xC3\xA9";
  // MoveReq takes the largest u32 and the smallest i32, written as -2147483647 - 1 because the
  // literal 2147483648 does not fit an int.
  const std::vector<std::pair<Read, std::string>> cases = {
      {reader<ArmReq>(), json::write_text(ArmReq{true, "Ana"}, json::Layout::Compact)},
      {reader<BulkReq>(),
       json::write_text(BulkReq{{{"vmix", "h", 8088, "S", 8799}, {"obs", "i", 4455, "", 0}}})},
      {reader<MoveReq>(), json::write_text(MoveReq{4294967295u, -2147483647 - 1})},
      {reader<RoomReq>(), json::write_text(room)},
      {reader<ScanReq>(), json::write_text(ScanReq{"auto", 1, {}})},
      {reader<ScenarioReq>(), json::write_text(ScenarioReq{7, "offline"})},
      {reader<SettingsReq>(), json::write_text(settings)},
  };
  for (const auto& [read, body] : cases) {
    // Reparsing the body and writing it as a document gives the expected compact text; the
    // comparison relies on write_document and write_value writing equal data alike.
    auto doc = json::parse_document(body);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(read(BodyRequest{kJson, body}), "ok " + json::write_document(*doc)) << body;
  }
  // Each record written in its array form (declaration order) reads back.
  auto as_array = [](const json::Document& object, std::initializer_list<const char*> names) {
    // Elements follow the order of names as listed, which the caller gives in declaration order;
    // at picks each member from the written object.
    json::Document a = json::Document::array();
    for (const char* n : names) a.push_back(object.at(n));
    return json::write_document(a);
  };
  // A nonzero agentPort, so the fifth array element is really read rather than left at its default
  // 0.
  auto item = json::to_document(BulkItem{"obs", "h", 4455, "S", 1});
  EXPECT_EQ(
      reader<BulkItem>()(BodyRequest{kJson, as_array(item, {"kind", "host", "port", "name", "agentPort"})}),
      "ok " + json::write_document(item));
}

}  // namespace
