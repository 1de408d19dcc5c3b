// The JSON engine on small demonstration records: the reader catalogue with its
// positions and key paths, the three reading families, and the writers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/json/json.h"

namespace tvm::records {

namespace json = tvm::records::json;

// Lenient record with its own defaults, record true and stream false. A nested "expect" that is
// read alone, as {} or as [false], starts from these values and not from the {true, true} that
// DemoRoom gives its member.
struct DemoMonitor {
  bool record = true;
  bool stream = false;
};
// Each record declared here is described below with TVM_JSON_DESCRIBE. The order of members in
// that description sets the slots of the array form and the key order of the indented writer.
TVM_JSON_RECORD(DemoMonitor);

struct DemoDest {
  std::string id;
  std::string channel;
  bool required = false;
};
TVM_JSON_RECORD(DemoDest);

// Configuration-style record whose defaults (id 1, name "Sala 01", port 8088, level -55.0) survive
// any member the input leaves out. This includes an empty array, as ValuesAndDefaults checks.
struct DemoRoom {
  std::uint32_t id = 1;
  std::string name = "Sala 01";
  std::uint16_t port = 8088;
  // Default differs from DemoMonitor's own, so the tests can tell which default a nested read
  // starts from. With "expect": {} the result is {true, false}, not {true, true}.
  DemoMonitor expect{true, true};
  std::vector<DemoDest> destinations;
  std::optional<std::string> notes;
  double level = -55.0;
  // Free-form document: any JSON is kept as read. Its nesting counts toward the depth limit, and
  // its keys are written in byte order even in the indented layout.
  json::Document extra;
};
TVM_JSON_RECORD(DemoRoom);

// Request record with a single Required member. {} fails with a missing field, and [] fails with a
// length error that counts one element.
struct DemoModeReq {
  std::string mode;
};
TVM_JSON_RECORD(DemoModeReq);

// The explicitly Optional by still needs its slot in the array form: [true] is refused while
// [true, null] reads. In object form, leaving it out is accepted.
struct DemoArmReq {
  bool armed = false;
  std::optional<std::string> by;
};
TVM_JSON_RECORD(DemoArmReq);

// Request record with no Required member. An empty object, an empty array and a one-element array
// all read, and only a second element is refused.
struct DemoArchiveReq {
  bool all = false;
};
TVM_JSON_RECORD(DemoArchiveReq);

// Three Required members come first and two defaulted ones follow. A three-element array therefore
// suffices, while a two-element one fails with a message that counts all five members.
struct DemoBulkItem {
  std::string kind;
  std::string host;
  std::uint16_t port = 0;
  std::string name;
  std::uint16_t agentPort = 0;
};
TVM_JSON_RECORD(DemoBulkItem);

struct DemoBulkReq {
  std::vector<DemoBulkItem> items;
};
TVM_JSON_RECORD(DemoBulkReq);

// Mixes an unsigned id with a signed dir, so -1 is accepted for dir but refused for id with
// "expected u32".
struct DemoMoveReq {
  std::uint32_t id = 0;
  std::int32_t dir = 0;
};
TVM_JSON_RECORD(DemoMoveReq);

// Optional ports without an explicit presence: null reads as empty, while an out-of-range or
// string value is still checked against u16.
struct DemoScanReq {
  std::string spec;
  std::optional<std::uint16_t> vmixPort;
  std::optional<std::uint16_t> obsPort;
};
TVM_JSON_RECORD(DemoScanReq);

// Wraps a lenient DemoRoom in a request. Errors inside room get paths such as room.port from
// read_body, although DemoRoom itself is lenient.
struct DemoRoomReq {
  DemoRoom room;
  bool keepPassword = false;
};
TVM_JSON_RECORD(DemoRoomReq);

// One member per numeric width, each giving its own type name in errors: u8, u16, u32, u64, i32,
// f64, usize, and a two-element tuple.
struct DemoWidths {
  std::uint8_t a = 0;
  std::uint16_t b = 0;
  std::uint32_t c = 0;
  std::uint64_t d = 0;
  std::int32_t e = 0;
  double f = 0;
  // Stored as uint64_t but read through UsizeCodec, so its errors name usize instead of u64.
  std::uint64_t g = 0;
  // Read from a JSON array of exactly two items, string then u16. ["a"] gives "invalid length 1",
  // and ["a", 1, 2] gives trailing characters at the third item.
  std::pair<std::string, std::uint16_t> h;
};
TVM_JSON_RECORD(DemoWidths);

}  // namespace tvm::records

using namespace tvm::records;
using json::Presence;
using json::RecordKind;

// Every member not marked Required keeps its default when absent. Lenient and Request kinds differ
// in the array form, where a Request refuses an array that stops before a Required or Optional
// slot.
TVM_JSON_DESCRIBE(DemoMonitor, RecordKind::Lenient, json::member<&DemoMonitor::record>("record"),
                  json::member<&DemoMonitor::stream>("stream"))
TVM_JSON_DESCRIBE(DemoDest, RecordKind::Lenient, json::member<&DemoDest::id>("id"),
                  json::member<&DemoDest::channel>("channel"), json::member<&DemoDest::required>("required"))
TVM_JSON_DESCRIBE(DemoRoom, RecordKind::Lenient, json::member<&DemoRoom::id>("id"),
                  json::member<&DemoRoom::name>("name"), json::member<&DemoRoom::port>("port"),
                  json::member<&DemoRoom::expect>("expect"),
                  json::member<&DemoRoom::destinations>("destinations"),
                  json::member<&DemoRoom::notes>("notes"), json::member<&DemoRoom::level>("level"),
                  json::member<&DemoRoom::extra>("extra"))
TVM_JSON_DESCRIBE(DemoModeReq, RecordKind::Request,
                  json::member<&DemoModeReq::mode>("mode", Presence::Required))
TVM_JSON_DESCRIBE(DemoArmReq, RecordKind::Request,
                  json::member<&DemoArmReq::armed>("armed", Presence::Required),
                  json::member<&DemoArmReq::by>("by", Presence::Optional))
TVM_JSON_DESCRIBE(DemoArchiveReq, RecordKind::Request, json::member<&DemoArchiveReq::all>("all"))
TVM_JSON_DESCRIBE(DemoBulkItem, RecordKind::Request,
                  json::member<&DemoBulkItem::kind>("kind", Presence::Required),
                  json::member<&DemoBulkItem::host>("host", Presence::Required),
                  json::member<&DemoBulkItem::port>("port", Presence::Required),
                  json::member<&DemoBulkItem::name>("name"),
                  json::member<&DemoBulkItem::agentPort>("agentPort"))
TVM_JSON_DESCRIBE(DemoBulkReq, RecordKind::Request,
                  json::member<&DemoBulkReq::items>("items", Presence::Required))
TVM_JSON_DESCRIBE(DemoMoveReq, RecordKind::Request, json::member<&DemoMoveReq::id>("id", Presence::Required),
                  json::member<&DemoMoveReq::dir>("dir", Presence::Required))
TVM_JSON_DESCRIBE(DemoScanReq, RecordKind::Request,
                  json::member<&DemoScanReq::spec>("spec", Presence::Required),
                  json::member<&DemoScanReq::vmixPort>("vmixPort"),
                  json::member<&DemoScanReq::obsPort>("obsPort"))
TVM_JSON_DESCRIBE(DemoRoomReq, RecordKind::Request,
                  json::member<&DemoRoomReq::room>("room", Presence::Required),
                  json::member<&DemoRoomReq::keepPassword>("keepPassword"))
TVM_JSON_DESCRIBE(DemoWidths, RecordKind::Lenient, json::member<&DemoWidths::a>("a"),
                  json::member<&DemoWidths::b>("b"), json::member<&DemoWidths::c>("c"),
                  json::member<&DemoWidths::d>("d"), json::member<&DemoWidths::e>("e"),
                  json::member<&DemoWidths::f>("f"), json::member<&DemoWidths::g, json::UsizeCodec>("g"),
                  json::member<&DemoWidths::h>("h"))

namespace {

// Reduces a text-family read to one string, "ok" or the error text, so each case table compares a
// single value.
template <class T>
std::string text_error(const std::string& text) {
  auto r = json::read_text<T>(text);
  return r.ok() ? "ok" : r.error().text();
}

// Same reduction for read_body, whose errors are prefixed by the key path of the failing member.
template <class T>
std::string body_error(const std::string& text) {
  auto r = json::read_body<T>(text);
  return r.ok() ? "ok" : r.error().text();
}

struct JsonCase {
  const char* input;
  const char* expected;
};

// Errors of the text family (a configuration record).
TEST(JsonText, CatalogueWithPositions) {
  // A scalar's position is its last byte, and a sequence or map is reported one column before its
  // opening bracket. In {"port": 65536} the digits end at column 14. In {"port": [1]} the bracket
  // sits at column 10 and the error says 9.
  const JsonCase cases[] = {
      {R"({"id": 1, "id": 2})", "duplicate field `id` at line 1 column 14"},
      {R"({"id": 1, "id" : 2})", "duplicate field `id` at line 1 column 15"},
      {R"({"port": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {R"({"port": "8088"})", "invalid type: string \"8088\", expected u16 at line 1 column 15"},
      {R"({"port": 1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 12"},
      {R"({"port": 1e2})", "invalid type: floating point `100.0`, expected u16 at line 1 column 12"},
      {R"({"port": -1})", "invalid value: integer `-1`, expected u16 at line 1 column 11"},
      {R"({"port": null})", "invalid type: null, expected u16 at line 1 column 13"},
      {R"({"port": [1]})", "invalid type: sequence, expected u16 at line 1 column 9"},
      {R"({"name": {}})", "invalid type: map, expected a string at line 1 column 9"},
      {R"({"expect": true})",
       "invalid type: boolean `true`, expected struct DemoMonitor at line 1 column 15"},
      {R"({"destinations": [{"id": "a", "channel": 5}]})",
       "invalid type: integer `5`, expected a string at line 1 column 42"},
      {R"({"destinations": {}})", "invalid type: map, expected a sequence at line 1 column 17"},
      {R"("x")", "invalid type: string \"x\", expected struct DemoRoom at line 1 column 3"},
      {"{\n  \"id\": \"x\"\n}", "invalid type: string \"x\", expected u32 at line 2 column 11"},
      // Syntax errors.
      {"", "EOF while parsing a value at line 1 column 1"},
      {"\n", "EOF while parsing a value at line 2 column 1"},
      {"[\n", "EOF while parsing a list at line 2 column 1"},
      {"{\"id\": 1,\n", "EOF while parsing a value at line 2 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"id": 1)", "EOF while parsing an object at line 1 column 8"},
      {R"({"id" 1})", "expected `:` at line 1 column 7"},
      {R"({"id": 1 "name": "x"})", "expected `,` or `}` at line 1 column 10"},
      {R"({"id": tru})", "expected ident at line 1 column 11"},
      {R"({"id": 1,})", "trailing comma at line 1 column 10"},
      {R"({1: 2})", "expected `\"` at line 1 column 2"},
      {R"({"name": "a\qb"})", "invalid escape at line 1 column 13"},
      {R"({"name": "\ud800"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"name": "\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {R"({"name": "\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 22"},
      {R"({"name": "\u12"})", "invalid escape at line 1 column 16"},
      {"{\"name\": \"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {R"({"name": "abc)", "EOF while parsing a string at line 1 column 13"},
      {R"({"id": 01})", "invalid number at line 1 column 9"},
      {R"({"id": -})", "invalid number at line 1 column 9"},
      {R"({"level": 1.})", "invalid number at line 1 column 13"},
      {R"({"level": 1e})", "invalid number at line 1 column 13"},
      {R"({"level": 1e400})", "number out of range at line 1 column 15"},
      {R"({"id": 1}x)", "trailing characters at line 1 column 10"},
      {R"({"id": 1}  {})", "trailing characters at line 1 column 12"},
      {R"([1,])", "trailing comma at line 1 column 4"},
      {R"([1 2])", "expected `,` or `]` at line 1 column 4"},
      {R"({"x": [1, 2,]})", "expected value at line 1 column 13"},
      {R"({"x": {"a" 1}})", "expected `:` at line 1 column 12"},
      {R"({"x": {1: 1}})", "key must be a string at line 1 column 8"},
      {R"({"x": [1, 2)", "EOF while parsing a list at line 1 column 11"},
      {"{\"name\": \"\xff\"}", "invalid unicode code point at line 1 column 12"},
  };
  // The input is streamed as the failure message, so a failing row is identifiable among the many
  // cases.
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<DemoRoom>(c.input), c.expected) << c.input;
  }
}

TEST(JsonText, ValuesAndDefaults) {
  // The unknown member holds 1e999, which would be "number out of range" anywhere it is read. It
  // passes here because unknown members are skipped without checking their numbers.
  auto r = json::read_text<DemoRoom>(
      R"({"unknown": {"deep": [1, {"x": null}], "n": 1e999}, "id": 3, "notes": null,)"
      R"( "expect": {}, "name": "\ud83d\ude00 \u00e9\n", "extra": {"b": 1, "a": [true]}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->id, 3u);
  EXPECT_EQ(r->name, "\xF0\x9F\x98\x80 \xC3\xA9\n");
  EXPECT_FALSE(r->notes.has_value());
  // A nested record starts from its own defaults, not from the parent's.
  EXPECT_TRUE(r->expect.record);
  EXPECT_FALSE(r->expect.stream);
  EXPECT_EQ(r->port, 8088);
  // Order inside extra is kept as written for access by key, so "a" is found after "b" in the
  // source text.
  EXPECT_EQ(r->extra["a"][0], true);

  // Array forms of a configuration record: a short array keeps the defaults.
  auto a = json::read_text<DemoRoom>(R"([])");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->name, "Sala 01");
  EXPECT_TRUE(a->expect.stream);
  // Trace of [2, "X", 1, [false]]: id 2, name "X", port 1, and expect from the nested array
  // [false]. That gives record false and stream from DemoMonitor's default, false.
  auto b = json::read_text<DemoRoom>(R"([2, "X", 1, [false]])");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->id, 2u);
  EXPECT_EQ(b->name, "X");
  EXPECT_FALSE(b->expect.record);
  EXPECT_FALSE(b->expect.stream);
  // An array longer than the member list fails at the first extra item. In "[true, false, 1]" the
  // 1 sits at column 15, and in the second case the closing bracket after the comma sits at column
  // 14.
  EXPECT_EQ(text_error<DemoMonitor>("[true, false, 1]"), "trailing characters at line 1 column 15");
  EXPECT_EQ(text_error<DemoMonitor>("[true, false,]"), "trailing comma at line 1 column 14");
}

// Each width is checked at both ends. Values past 64 bits are kept as integer text, so the message
// quotes every digit instead of a rounded float.
TEST(JsonText, NumberWidths) {
  const JsonCase cases[] = {
      {R"({"a": 255, "b": 65535, "c": 4294967295, "d": 18446744073709551615, "e": -2147483648})", "ok"},
      {R"({"a": 256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"c": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
      // Integers beyond 64 bits are still integers, named with their digits.
      {R"({"d": 18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 26"},
      {R"({"a": 99999999999999999999999})",
       "invalid value: integer `99999999999999999999999`, expected u8 at line 1 column 29"},
      {R"({"d": -9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected u64 at line 1 column 26"},
      {R"({"e": -9223372036854775808})",
       "invalid value: integer `-9223372036854775808`, expected i32 at line 1 column 26"},
      {R"({"e": -18446744073709551616})",
       "invalid value: integer `-18446744073709551616`, expected i32 at line 1 column 27"},
      {R"({"g": 18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected usize at line 1 column 26"},
      {R"({"d": 18446744073709551616.0})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 28"},
      {R"({"h": ["a", 18446744073709551616]})",
       "invalid value: integer `18446744073709551616`, expected u16 at line 1 column 32"},
      {R"({"h": [18446744073709551616, 1]})",
       "invalid type: integer `18446744073709551616`, expected a string at line 1 column 27"},
      {R"({"f": -18446744073709551617})", "ok"},
      {R"({"d": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"e": 2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 16"},
      {R"({"e": -2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 17"},
      {R"({"f": 1})", "ok"},
      {R"({"f": "1"})", "invalid type: string \"1\", expected f64 at line 1 column 9"},
      {R"({"f": 1.7976931348623157e308})", "ok"},
      {R"({"f": 1e-400})", "ok"},
      {R"({"g": -5})", "invalid value: integer `-5`, expected usize at line 1 column 8"},
      {R"({"h": ["a", 1]})", "ok"},
      {R"({"h": ["a"]})", "invalid length 1, expected a tuple of size 2 at line 1 column 11"},
      {R"({"h": ["a", 1, 2]})", "trailing characters at line 1 column 16"},
      {R"({"h": "a"})", "invalid type: string \"a\", expected a tuple of size 2 at line 1 column 9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_error<DemoWidths>(c.input), c.expected) << c.input;
  }
  // Boundary values must land exactly, including u64 max and i32 min, with no trip through double.
  auto r = json::read_text<DemoWidths>(R"({"d": 18446744073709551615, "e": -2147483648, "f": -0.5})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->d, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r->e, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(r->f, -0.5);
  // A float member takes a wide integer at its nearest double.
  auto wide = json::read_text<DemoWidths>(R"({"f": 18446744073709551617})");
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->f, 18446744073709551616.0);
}

TEST(JsonText, DepthLimit) {
  // Builds depth opening brackets followed by depth closing ones, for example nested(2) is "[[]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse_document(nested(127)).ok());
  // 127 levels parse and 128 fail at column 128, the byte of the 128th bracket.
  auto deep = json::parse_document(nested(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 128");
  // The record itself is the first level.
  std::string in_record = R"({"extra": )" + nested(126) + "}";
  EXPECT_EQ(text_error<DemoRoom>(in_record), "ok");
  in_record = R"({"extra": )" + nested(127) + "}";
  EXPECT_EQ(text_error<DemoRoom>(in_record), "recursion limit exceeded at line 1 column 137");
  // A member nobody knows is skipped whatever its depth, without recursion.
  std::string unknown = R"({"zz": )" + nested(100000) + "}";
  EXPECT_EQ(text_error<DemoRoom>(unknown), "ok");
}

// Input that stops in the middle of a token must be read without looking past
// its last byte. Each text is copied into a heap block of exactly its size, so
// AddressSanitizer catches a read one byte too far (a std::string would hide
// it behind its terminating NUL).
TEST(JsonText, NeverReadsPastTheEnd) {
  // Each input is checked against two readers, whose errors differ for numbers inside skipped
  // members.
  struct EndCase {
    const char* input;
    const char* as_record;    // read as a record from text
    const char* as_document;  // parsed as a document
  };
  // 1e-999 underflows to 0.0 instead of failing. The document parse accepts it, and the record
  // read then fails only because a float is not a DemoRoom.
  const EndCase cases[] = {
      {"1e999", "number out of range at line 1 column 5", "number out of range at line 1 column 5"},
      {"-1.5E+999", "number out of range at line 1 column 9", "number out of range at line 1 column 9"},
      {"1e-999", "invalid type: floating point `0.0`, expected struct DemoRoom at line 1 column 6", "ok"},
      {"0.000e999", "invalid type: floating point `0.0`, expected struct DemoRoom at line 1 column 9", "ok"},
      {R"({"level": 1e999)", "number out of range at line 1 column 15",
       "number out of range at line 1 column 15"},
      {R"({"zz": [1e999)", "EOF while parsing a list at line 1 column 13",
       "number out of range at line 1 column 13"},
      {R"({"id": 12)", "EOF while parsing an object at line 1 column 9",
       "EOF while parsing an object at line 1 column 9"},
      {R"({"name": "\u00e)", "EOF while parsing a string at line 1 column 15",
       "EOF while parsing a string at line 1 column 15"},
      {R"({"name": "\ud83d\)", "EOF while parsing a string at line 1 column 17",
       "EOF while parsing a string at line 1 column 17"},
      {R"({"notes": nul)", "EOF while parsing a value at line 1 column 13",
       "EOF while parsing a value at line 1 column 13"},
  };
  for (const auto& c : cases) {
    const std::size_t size = std::strlen(c.input);
    // Exact-size allocation with no terminating byte, so any read past size touches memory outside
    // the block.
    std::unique_ptr<char[]> bytes(new char[size]);
    std::memcpy(bytes.get(), c.input, size);
    const std::string_view text(bytes.get(), size);
    auto record = json::read_text<DemoRoom>(text);
    EXPECT_EQ(record.ok() ? "ok" : record.error().text(), c.as_record) << c.input;
    auto doc = json::parse_document(text);
    EXPECT_EQ(doc.ok() ? "ok" : doc.error().text(), c.as_document) << c.input;
  }
}

// Request bodies: key paths, required members, array forms.
TEST(JsonBody, CatalogueWithKeyPaths) {
  // read_body cases. A missing Required member is reported at the closing brace, and an array form
  // is counted against the member list.
  const JsonCase mode[] = {
      {"{}", "missing field `mode` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct DemoModeReq with 1 element at line 1 column 2"},
      {R"({"mode": "demo"})", "ok"},
      {R"(["demo"])", "ok"},
      {R"({"mode":"a"} {})", "trailing characters at line 1 column 14"},
      {" ", "EOF while parsing a value at line 1 column 1"},
      {"1", "invalid type: integer `1`, expected struct DemoModeReq at line 1 column 1"},
  };
  for (const auto& c : mode) EXPECT_EQ(body_error<DemoModeReq>(c.input), c.expected) << c.input;

  const JsonCase arm[] = {
      {R"({"armed": true})", "ok"},
      {"[true]", "invalid length 1, expected struct DemoArmReq with 2 elements at line 1 column 6"},
      {"[true, null]", "ok"},
      {R"({"Armed": true})", "missing field `armed` at line 1 column 15"},
  };
  for (const auto& c : arm) EXPECT_EQ(body_error<DemoArmReq>(c.input), c.expected) << c.input;

  const JsonCase archive[] = {
      {"{}", "ok"},
      {"[]", "ok"},
      {"[true]", "ok"},
      {"[true, 1]", "trailing characters at line 1 column 8"},
  };
  for (const auto& c : archive) EXPECT_EQ(body_error<DemoArchiveReq>(c.input), c.expected) << c.input;

  // Paths name array indexes and member keys, for example items[2] for the third item and
  // items[0].port inside it.
  const JsonCase bulk[] = {
      {R"({"items": [["vmix", "h", 8088]]})", "ok"},
      {R"({"items": [["vmix", "h"]]})",
       "items[0]: invalid length 2, expected struct DemoBulkItem with 5 elements at line 1 column 24"},
      {R"({"items": [{"kind":"a","host":"h","port":1},{"kind":"a","host":"h","port":1},{"kind":"a","host":"h"}]})",
       "items[2]: missing field `port` at line 1 column 100"},
      {R"({"items": [{}]})", "items[0]: missing field `kind` at line 1 column 13"},
      {R"({"items": [{"kind":"a","host":"h","port":70000}]})",
       "items[0].port: invalid value: integer `70000`, expected u16 at line 1 column 46"},
      {R"({"items": []})", "ok"},
      {R"([[{"kind":"a","host":"h","port":"x"}]])",
       "[0][0].port: invalid type: string \"x\", expected u16 at line 1 column 35"},
  };
  for (const auto& c : bulk) EXPECT_EQ(body_error<DemoBulkReq>(c.input), c.expected) << c.input;

  const JsonCase scan[] = {
      {R"({"spec":"a","vmixPort":null})", "ok"},
      {R"({"spec":"a","vmixPort":65536})",
       "vmixPort: invalid value: integer `65536`, expected u16 at line 1 column 28"},
      {R"({"spec":"a","vmixPort":"8088"})",
       "vmixPort: invalid type: string \"8088\", expected u16 at line 1 column 29"},
  };
  for (const auto& c : scan) EXPECT_EQ(body_error<DemoScanReq>(c.input), c.expected) << c.input;

  const JsonCase move[] = {
      {R"({"id":1,"dir":-1})", "ok"},
      {R"({"id":-1,"dir":1})", "id: invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {R"({"id":1.5,"dir":1})", "id: invalid type: floating point `1.5`, expected u32 at line 1 column 9"},
  };
  for (const auto& c : move) EXPECT_EQ(body_error<DemoMoveReq>(c.input), c.expected) << c.input;

  // Paths descend through the lenient DemoRoom too. A syntax error inside the skipped unknown
  // member zz still names room.zz.
  EXPECT_EQ(body_error<DemoRoomReq>(R"({"room":{"port":65536}})"),
            "room.port: invalid value: integer `65536`, expected u16 at line 1 column 21");
  EXPECT_EQ(body_error<DemoRoomReq>(R"({"room":{"destinations":[{"channel":1}]}})"),
            "room.destinations[0].channel: invalid type: integer `1`, expected a string at line 1 column 37");
  EXPECT_EQ(body_error<DemoRoomReq>(R"({"room":{"zz":[1,}]}})"),
            "room.zz: expected value at line 1 column 18");
}

// Missing members are Data errors. A body that ends early is a Syntax error, reported at its last
// byte, column 1 for "{".
TEST(JsonBody, ErrorClasses) {
  auto data = json::read_body<DemoModeReq>("{}");
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error().kind, json::ErrorClass::Data);
  auto syntax = json::read_body<DemoModeReq>("{");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().kind, json::ErrorClass::Syntax);
  EXPECT_EQ(syntax.error().text(), "EOF while parsing an object at line 1 column 1");
}

// Parsed documents: last duplicate wins, members visited in byte order, no position.
TEST(JsonDocument, ReadsParsedValues) {
  // Unlike the text family, which refuses duplicate keys, a parsed document keeps the last value,
  // so id reads as 2.
  auto doc = json::parse_document(R"({"id": 1, "id": 2, "name": "a"})");
  ASSERT_TRUE(doc.ok());
  auto room = json::read_document<DemoRoom>(*doc);
  ASSERT_TRUE(room.ok());
  EXPECT_EQ(room->id, 2u);

  auto both_bad = json::parse_document(R"({"port": "x", "id": "y"})");
  ASSERT_TRUE(both_bad.ok());
  // "port" comes first in the text, yet "id" is the error reported. The document is walked in key
  // byte order, not source order.
  auto r = json::read_document<DemoRoom>(*both_bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "invalid type: string \"y\", expected u32");

  auto long_array = json::parse_document(R"([true, false, 3])");
  // From a document, an array longer than the member list gets a length message instead of
  // "trailing characters".
  auto m = json::read_document<DemoMonitor>(*long_array);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "invalid length 3, expected fewer elements in array");

  auto req = json::read_document<DemoArmReq>(json::Document::array({true}));
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().text(), "invalid length 1, expected struct DemoArmReq with 2 elements");
  auto missing = json::read_document<DemoArmReq>(json::Document::object());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "missing field `armed`");
  // Document errors carry no line or column, only the message.
  auto nul = json::read_document<DemoRoom>(json::Document(nullptr));
  EXPECT_EQ(nul.error().text(), "invalid type: null, expected struct DemoRoom");
  auto neg = json::read_document<DemoWidths>(json::Document{{"b", -3}});
  EXPECT_EQ(neg.error().text(), "invalid value: integer `-3`, expected u16");

  // A document holds no integer wider than 64 bits: such a number becomes
  // its nearest double, and is met as that float when read from the document.
  auto wide = json::parse_document(R"({"d": 18446744073709551616, "e": -9223372036854775809})");
  ASSERT_TRUE(wide.ok());
  EXPECT_TRUE((*wide)["d"].is_number_float());
  EXPECT_EQ(json::write_document(*wide), R"({"d":1.8446744073709552e19,"e":-9.223372036854776e18})");
  EXPECT_EQ(json::read_document<DemoWidths>(*wide).error().text(),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
}

// Fills 4 KiB of the stack with the digits '1' to '9' before formatting. noinline and volatile
// keep the fill in place and in this frame, so format_f64 runs over dirty bytes.
[[gnu::noinline]] std::string format_on_dirty_stack(double v) {
  volatile char junk[4096];
  for (std::size_t i = 0; i < sizeof junk; ++i) junk[i] = static_cast<char>('1' + i % 9);
  (void)junk[0];
  return json::format_f64(v);
}

TEST(JsonWriter, FloatForm) {
  // Integral values gain ".0". Plain decimals are used from 1e-5 up to 1e15, and exponent form is
  // used outside that range, with no "+" and no padding. Digits are the shortest that read back to
  // the same double, for example 0.1 and 1.8446744073709552e19.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-55.0, "-55.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {123456789.125, "123456789.125"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json::format_f64(v), text) << text;
  // The form must not depend on what the stack held before (digits left there
  // once leaked into the exponent).
  for (const auto& [v, text] : cases) EXPECT_EQ(format_on_dirty_stack(v), text) << text;
  // NaN has no JSON form and is written as null. The writer test shows infinity written the same
  // way.
  EXPECT_EQ(json::write_document(json::Document(std::nan(""))), "null");
}

TEST(JsonWriter, RecordsInDeclarationAndByteOrder) {
  DemoRoom room;
  room.id = 7;
  room.destinations.push_back({"d1", "ch\"1\"", true});
  room.notes = "a\nb\x01";
  room.level = std::numeric_limits<double>::infinity();
  room.extra = json::Document{{"z", 1}, {"a", {1.5, nullptr}}};
  EXPECT_EQ(json::write_text(room),
            "{\n"
            "  \"id\": 7,\n"
            "  \"name\": \"Sala 01\",\n"
            "  \"port\": 8088,\n"
            "  \"expect\": {\n"
            "    \"record\": true,\n"
            "    \"stream\": true\n"
            "  },\n"
            "  \"destinations\": [\n"
            "    {\n"
            "      \"id\": \"d1\",\n"
            "      \"channel\": \"ch\\\"1\\\"\",\n"
            "      \"required\": true\n"
            "    }\n"
            "  ],\n"
            "  \"notes\": \"a\\nb\\u0001\",\n"
            "  \"level\": null,\n"
            "  \"extra\": {\n"
            "    \"a\": [\n"
            "      1.5,\n"
            "      null\n"
            "    ],\n"
            "    \"z\": 1\n"
            "  }\n"
            "}");
  // write_value is compact and sorts every key by bytes, record members included, so it matches
  // writing the converted document.
  EXPECT_EQ(json::write_value(room),
            R"({"destinations":[{"channel":"ch\"1\"","id":"d1","required":true}],)"
            R"("expect":{"record":true,"stream":true},"extra":{"a":[1.5,null],"z":1},"id":7,)"
            R"("level":null,"name":"Sala 01","notes":"a\nb\u0001","port":8088})");
  EXPECT_EQ(json::write_document(json::to_document(room)), json::write_value(room));
  DemoBulkReq empty;
  // An empty sequence stays on one line as [], even in the indented layout.
  EXPECT_EQ(json::write_text(empty), "{\n  \"items\": []\n}");
  // Bytes that are not UTF-8 are repaired, never thrown on.
  EXPECT_EQ(json::write_document(json::Document("a\xff"
                                                "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

// Each reading family must return a value that writes back to the same text as the original. The
// sample covers multi-byte UTF-8, the u16 maximum, optional notes and a nested document.
TEST(JsonWriter, RoundTripPerFamily) {
  DemoRoom room;
  room.id = 42;
  room.name = "Audit\xC3\xB3rio \xF0\x9F\x8E\xA4";
  room.port = 65535;
  room.expect = {false, true};
  room.destinations = {{"a", "x", true}, {"b", "y", false}};
  room.notes = "nota";
  room.level = -12.25;
  room.extra = json::Document{{"k", "v"}};
  auto text = json::read_text<DemoRoom>(json::write_text(room));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(json::write_text(*text), json::write_text(room));
  auto doc = json::parse_document(json::write_value(room));
  ASSERT_TRUE(doc.ok());
  auto from_doc = json::read_document<DemoRoom>(*doc);
  ASSERT_TRUE(from_doc.ok());
  EXPECT_EQ(json::write_text(*from_doc), json::write_text(room));
  DemoRoomReq req{room, true};
  // Compact layout output must also be accepted by read_body, with the nested room and the
  // keepPassword flag intact.
  auto body = json::read_body<DemoRoomReq>(json::write_text(req, json::Layout::Compact));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(json::write_text(*body), json::write_text(req));
}

TEST(JsonError, ValueMetTexts) {
  using json::Unexpected;
  EXPECT_EQ(Unexpected::string("a\"b\\\n\t\x01").describe(), R"(string "a\"b\\\n\t\u{1}")");
  EXPECT_EQ(Unexpected::signed_int(-3).describe(), "integer `-3`");
  // Floats in messages use the same exponent form as the writer: 1e20, with no "+" and no ".0".
  EXPECT_EQ(Unexpected::floating(1e20).describe(), "floating point `1e20`");
  EXPECT_EQ(Unexpected::boolean(false).describe(), "boolean `false`");
}

}  // namespace
