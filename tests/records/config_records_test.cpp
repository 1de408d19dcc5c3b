// The event, settings and configuration records: their defaults, the three
// reader families with their positions and key paths, the config.json layout
// and the object values of the public view.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "record_test_util.h"
#include "records/config.h"

namespace {

using namespace tvm::records;

using tvm::records::testing::read_golden;

template <class T>
std::string outcome(const json::ReadResult<T>& r) {
  // A success carries the written value after "ok ", so a case checks the whole record read and
  // not just that reading worked.
  return r.ok() ? "ok " + json::write_value(r.value()) : r.error().text();
}

// One reader of one family, as a function from input text to outcome.
using Reader = std::function<std::string(const std::string&)>;

template <class T>
Reader text_reader(json::ReadResult<T> (*read)(std::string_view)) {
  // This wraps a reader of raw text as a Reader that returns an outcome string.
  return [read](const std::string& in) { return outcome(read(in)); };
}

template <class T>
Reader document_reader(json::ReadResult<T> (*read)(const json::Document&)) {
  return [read](const std::string& in) {
    auto doc = json::parse_document(in);
    // A parse failure is prefixed with "parse: " so it cannot be mistaken for an error from the
    // record reader itself.
    if (!doc.ok()) return "parse: " + doc.error().text();
    return outcome(read(*doc));
  };
}

// The outcome of a successful read: T's defaults with `change` applied.
template <class T>
std::string ok(const std::function<void(T&)>& change = {}) {
  // T is value-initialised and then changed, so an expected value states only the members that
  // differ from the defaults.
  T value{};
  if (change) change(value);
  return "ok " + json::write_value(value);
}

struct ConfigCase {
  const char* what;
  Reader read;
  std::string input;
  std::string expected;
};

void run(const std::vector<ConfigCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.what << ": " << c.input;
}

// The event and settings records have three reader families (text, body, document) and the
// configuration has two. These constants let one case table run the same input through each
// family.
const Reader kEventText = text_reader(read_event_cfg_json);
const Reader kEventBody = text_reader(read_event_cfg_body);
const Reader kEventDoc = document_reader(read_event_cfg_value);
const Reader kSettingsText = text_reader(read_settings_json);
const Reader kSettingsBody = text_reader(read_settings_body);
const Reader kSettingsDoc = document_reader(read_settings_value);
const Reader kConfigText = text_reader(read_config_json);
const Reader kConfigDoc = document_reader(read_config_value);

TEST(ConfigRecords, Defaults) {
  // size() counts bytes, so the multi-byte UTF-8 sequences in the default name count once per byte
  // toward 36.
  EXPECT_EQ(kDefaultEventName.size(), 36u);
  EXPECT_EQ(EventCfg{}.name, "Congresso \xE2\x80\xA2 Opera\xC3\xA7\xC3\xA3o Multissalas");

  const Config c = config_defaults();
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.mode.word(), "real");
  ASSERT_EQ(c.rooms.size(), 9u);
  // Room i has id i + 1 and name "Sala 0" followed by that digit, giving "Sala 01" to "Sala 09".
  // The rest of each room equals room_defaults().
  for (std::uint32_t i = 0; i < 9; ++i) {
    EXPECT_EQ(c.rooms[i].id, i + 1);
    EXPECT_EQ(c.rooms[i].name, "Sala 0" + std::to_string(i + 1));
    Room expected = room_defaults();
    expected.id = i + 1;
    expected.name = c.rooms[i].name;
    EXPECT_EQ(c.rooms[i], expected);
  }
  // The whole default configuration, byte for byte as config.json holds it.
  const std::string golden = read_golden("config_defaults.json");
  ASSERT_FALSE(golden.empty());
  // Any change to a default or to the layout of config.json shows up as a difference from this
  // golden file.
  EXPECT_EQ(write_config_json(c), golden);
}

// An empty object or array gives the default record in every family.
TEST(ConfigRecords, EmptyFormsGiveDefaults) {
  const std::string event = ok<EventCfg>();
  const std::string settings = "ok " + json::write_value(Settings{});
  // The configuration is compared with config_defaults(), the nine-room record the empty forms
  // must read as.
  const std::string config = "ok " + json::write_value(config_defaults());
  std::vector<ConfigCase> cases;
  // Three inputs times eight readers gives 24 cases. The last input shows that white space and
  // newlines around and inside the braces make no difference.
  for (const char* in : {"{}", "[]", " \n{ } "}) {
    cases.push_back({"event text", kEventText, in, event});
    cases.push_back({"event body", kEventBody, in, event});
    cases.push_back({"event document", kEventDoc, in, event});
    cases.push_back({"settings text", kSettingsText, in, settings});
    cases.push_back({"settings body", kSettingsBody, in, settings});
    cases.push_back({"settings document", kSettingsDoc, in, settings});
    cases.push_back({"config text", kConfigText, in, config});
    cases.push_back({"config document", kConfigDoc, in, config});
  }
  run(cases);
  // The values behind those texts.
  const Settings s;
  EXPECT_EQ(s.port, 8765);
  EXPECT_EQ(s.pollMs, 1500u);
  EXPECT_EQ(s.previewMs, 2000u);
  EXPECT_EQ(s.scanRanges, "auto");
  EXPECT_EQ(s.operator_, "Operador");
  EXPECT_TRUE(s.sound && s.acceptAgents);
  EXPECT_FALSE(s.remoteAccess || s.firstRunDone || s.autoAcceptAgents);
  EXPECT_EQ(s.remotePasswordHash + s.webhookUrl + s.telegramToken + s.telegramChat + s.agentKey, "");
}

TEST(ConfigRecords, EventAndSettingsValues) {
  run({
      // A partial monitor keeps the Monitor defaults per member.
      {"monitor", kEventText, R"({"monitor": {"stream": true}})", ok<EventCfg>([](EventCfg& e) {
         // Only stream is given; the other four Monitor members keep their own defaults.
         e.monitor = {true, true, true, false, true};
       })},
      {"array form", kEventText, R"(["Evento"])", ok<EventCfg>([](EventCfg& e) { e.name = "Evento"; })},
      {"silenceDb integer", kEventText, R"({"silenceDb": -55})", ok<EventCfg>()},
      {"any word and range", kEventText, R"({"profile": "festa", "cols": 200})",
       ok<EventCfg>([](EventCfg& e) {
         e.profile = "festa";
         e.cols = 200;
       })},
      {"unknown nested skipped", kEventText, R"({"zz": {"a": [1, {"b": null}]}, "cols": 0})",
       ok<EventCfg>([](EventCfg& e) { e.cols = 0; })},
      {"escaped name", kEventText, R"({"\u0063ols": 4})", ok<EventCfg>([](EventCfg& e) { e.cols = 4; })},
      {"case counts", kSettingsText, R"({"port": 9000, "Port": 1})",
       ok<Settings>([](Settings& s) { s.port = 9000; })},
      {"port max", kSettingsText, R"({"port": 65535})", ok<Settings>([](Settings& s) { s.port = 65535; })},
      {"operator", kSettingsText, R"({"operator": "Ana"})",
       ok<Settings>([](Settings& s) { s.operator_ = "Ana"; })},
  });
}

// Errors of the text family, alone and inside config.json.
TEST(ConfigRecords, TextFamilyErrors) {
  run({
      {"duplicate", kEventText, R"({"name": "a", "name": "b"})",
       "duplicate field `name` at line 1 column 20"},
      {"null armed", kEventText, R"({"armed": null})",
       "invalid type: null, expected a boolean at line 1 column 14"},
      {"null name", kEventText, R"({"name": null})",
       "invalid type: null, expected a string at line 1 column 13"},
      {"null monitor", kEventText, R"({"monitor": null})",
       "invalid type: null, expected struct Monitor at line 1 column 16"},
      {"cols 256", kEventText, R"({"cols": 256})",
       "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {"cols 3.0", kEventText, R"({"cols": 3.0})",
       "invalid type: floating point `3.0`, expected u8 at line 1 column 12"},
      {"silenceDb text", kEventText, R"({"silenceDb": "x"})",
       "invalid type: string \"x\", expected f64 at line 1 column 17"},
      {"pollMs -1", kSettingsText, R"({"pollMs": -1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {"port 65536", kSettingsText, R"({"port": 65536})",
       "invalid value: integer `65536`, expected u16 at line 1 column 14"},
      {"monitor six", kEventText, R"({"monitor": [true, true, true, true, true, true]})",
       "trailing characters at line 1 column 44"},
      {"monitor comma", kEventText, R"({"monitor": [true, true, true, true, true,]})",
       "trailing comma at line 1 column 43"},
      {"event text", kEventText, R"("x")",
       "invalid type: string \"x\", expected struct EventCfg at line 1 column 3"},
      {"event number", kEventText, "12",
       "invalid type: integer `12`, expected struct EventCfg at line 1 column 2"},
      {"event bool", kEventText, "true",
       "invalid type: boolean `true`, expected struct EventCfg at line 1 column 4"},
      {"event null", kEventText, "null", "invalid type: null, expected struct EventCfg at line 1 column 4"},
      {"unknown bad", kEventText, R"({"zz": [1,}, "cols": 1})", "expected value at line 1 column 11"},
      // Inside config.json.
      {"config string", kConfigText, R"("x")",
       "invalid type: string \"x\", expected struct Config at line 1 column 3"},
      {"config number", kConfigText, "1",
       "invalid type: integer `1`, expected struct Config at line 1 column 1"},
      {"config bool", kConfigText, "false",
       "invalid type: boolean `false`, expected struct Config at line 1 column 5"},
      {"config null", kConfigText, "null", "invalid type: null, expected struct Config at line 1 column 4"},
      {"config second value", kConfigText, "{} {}", "trailing characters at line 1 column 4"},
      {"config six", kConfigText, R"([1, "real", {}, [], {}, 1])", "trailing characters at line 1 column 25"},
      {"config duplicate", kConfigText, "{\"mode\": \"a\",\n \"mode\": \"b\"}",
       "duplicate field `mode` at line 2 column 7"},
      {"bad room", kConfigText, "{\"rooms\": [{}, {\"port\": 70000}]}",
       "invalid value: integer `70000`, expected u16 at line 1 column 29"},
      {"bad nested event", kConfigText, "{\n  \"event\": {\"monitor\": {\"audio\": 1}}\n}",
       "invalid type: integer `1`, expected a boolean at line 2 column 34"},
      {"bad settings", kConfigText, R"({"settings": {"sound": "yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 28"},
      {"version", kConfigText, R"({"version": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
  });
}

TEST(ConfigRecords, EventArrayLongerThanRecordFails) {
  // 16 members fill the record; a 17th element is one too many.
  std::string seventeen =
      R"(["n", "record", {}, 3, 5, 20, 6, 25, -55.0, 30, 15.0, 5.0, 1.0, true, "", "", 1])";
  // The two families report the same overflow differently: the text reader gives the position of
  // the extra element, while the document reader gives the array's length.
  EXPECT_EQ(kEventText(seventeen), "trailing characters at line 1 column 79");
  EXPECT_EQ(kEventDoc(seventeen), "invalid length 17, expected fewer elements in array");
  // The text ends in ", 1]". Erasing three characters from size() - 4 removes ", 1" and keeps the
  // closing bracket.
  seventeen.erase(seventeen.size() - 4, 3);  // drop ", 1": sixteen members read
  EXPECT_EQ(kEventText(seventeen).substr(0, 3), "ok ");
}

// The document family: no position, last duplicate wins, byte order decides
// which member is reported first.
TEST(ConfigRecords, DocumentFamily) {
  // The document family reads members in byte order of their names. "cols" sorts before "profile",
  // so the string in cols is reported even though profile's integer is also the wrong type. Extra
  // monitor elements are counted as an array length, as for the event.
  run({
      {"last duplicate wins", kEventDoc, R"({"name": "a", "name": "b"})",
       ok<EventCfg>([](EventCfg& e) { e.name = "b"; })},
      {"byte order", kEventDoc, R"({"profile": 1, "cols": "x"})", "invalid type: string \"x\", expected u8"},
      {"monitor six", kEventDoc, R"({"monitor": [true, false, false, false, true, true]})",
       "invalid length 6, expected fewer elements in array"},
      {"monitor array", kEventDoc, R"({"monitor": [true, false]})", ok<EventCfg>([](EventCfg& e) {
         e.monitor = {true, false, false, false, true};
       })},
      {"null armed", kEventDoc, R"({"armed": null})", "invalid type: null, expected a boolean"},
      {"port 65536", kSettingsDoc, R"({"port": 65536})", "invalid value: integer `65536`, expected u16"},
      {"config null", kConfigDoc, "null", "invalid type: null, expected struct Config"},
      {"config six", kConfigDoc, R"([1, "real", {}, [], {}, 1])",
       "invalid length 6, expected fewer elements in array"},
      {"bad room", kConfigDoc, R"({"rooms": [{"id": -1}]})", "invalid value: integer `-1`, expected u32"},
      // "event" sorts before "settings": its error comes first.
      {"config byte order", kConfigDoc, R"({"settings": {"port": -1}, "event": {"cols": -1}})",
       "invalid value: integer `-1`, expected u8"},
  });
}

// The body family (the event-save request): key paths in front.
TEST(ConfigRecords, BodyFamily) {
  // Errors inside a member get a key path: dotted names for objects, and bracketed indices for
  // arrays, so [2][1] is the monitor array's second element. Duplicates and top-level trailing
  // text have no path. Settings has 15 members, so the 16-element array is one too many.
  run({
      {"monitor path", kEventBody, R"({"monitor": {"audio": "x"}})",
       "monitor.audio: invalid type: string \"x\", expected a boolean at line 1 column 25"},
      {"array path", kEventBody, R"(["n", "p", [true, 1]])",
       "[2][1]: invalid type: integer `1`, expected a boolean at line 1 column 19"},
      {"duplicate", kEventBody, R"({"name": "a", "name": "b"})",
       "duplicate field `name` at line 1 column 20"},
      {"top level", kEventBody, "[]  []", "trailing characters at line 1 column 5"},
      {"cols", kEventBody, R"({"cols": 256})",
       "cols: invalid value: integer `256`, expected u8 at line 1 column 12"},
      {"settings", kSettingsBody, R"({"pollMs": 1.5})",
       "pollMs: invalid type: floating point `1.5`, expected u64 at line 1 column 14"},
      {"settings sixteen", kSettingsBody,
       "[" +
           std::string("8765, false, \"\", 1500, true, \"\", \"\", \"\", \"auto\", "
                       "\"Operador\", 2000, false, true, \"\", false, 0") +
           "]",
       "trailing characters at line 1 column 93"},
  });
}

TEST(ConfigRecords, ConfigMembers) {
  // Each expected record is config_defaults() with one change. The same four inputs must give the
  // same records through both the text and document readers.
  Config only_settings = config_defaults();
  only_settings.settings.port = 9001;
  Config empty_rooms = config_defaults();
  empty_rooms.rooms.clear();
  Config demo = config_defaults();
  demo.mode = tvm::records::Mode::Demo;
  Config other = config_defaults();
  // An unknown mode word such as "teste" is kept as read rather than refused, and any version
  // number fits.
  other.mode = decltype(other.mode)::from_text("teste");
  other.version = 2;
  for (const Reader& read : {kConfigText, kConfigDoc}) {
    run({
        {"only settings", read, R"({"settings": {"port": 9001}})", "ok " + json::write_value(only_settings)},
        {"empty rooms", read, R"({"rooms": []})", "ok " + json::write_value(empty_rooms)},
        {"array", read, R"([1, "demo"])", "ok " + json::write_value(demo)},
        {"any word, any version", read, R"({"mode": "teste", "version": 2})",
         "ok " + json::write_value(other)},
    });
  }
}

// Member names match whole and case-sensitively; the C++ spelling of a
// member (`operator_`) is not its JSON name.
TEST(ConfigRecords, NamesMatchExactly) {
  // "Name", "name " and "" do not match any member, so they are skipped. scheduleEnd keeps its
  // text as given, without checking it as a date.
  auto event =
      read_event_cfg_json(R"({"Name": "x", "name ": "y", "": 1, "scheduleEnd": "2025-05-10T18:00"})");
  ASSERT_TRUE(event.ok()) << event.error().text();
  EventCfg expected_event;
  expected_event.scheduleEnd = "2025-05-10T18:00";
  EXPECT_EQ(*event, expected_event);

  // "operator_" is the C++ spelling and is skipped. Only "operator" sets operator_.
  auto settings =
      read_settings_json(R"({"Port": 1, "operator_": "x", "operator": "Ana", "autoAcceptAgents": true})");
  ASSERT_TRUE(settings.ok()) << settings.error().text();
  Settings expected_settings;
  expected_settings.operator_ = "Ana";
  expected_settings.autoAcceptAgents = true;
  EXPECT_EQ(*settings, expected_settings);

  // "Rooms" and "Mode" are skipped, so the nine default rooms and the default mode stay.
  auto config = read_config_json(R"({"Rooms": [], "Mode": "demo", "settings": {"port": 9000}})");
  ASSERT_TRUE(config.ok()) << config.error().text();
  Config expected_config = config_defaults();
  expected_config.settings.port = 9000;
  EXPECT_EQ(*config, expected_config);
}

TEST(ConfigRecords, ObjectValuesInByteOrder) {
  Settings s;
  s.telegramToken = "t\"k";
  s.operator_ = "Jo\xC3\xA3o";
  json::Document view = json::Document::object();
  // write_settings replaces this existing "settings" member and leaves the unrelated "zz" member
  // in place.
  view["settings"] = 1;  // replaced
  view["zz"] = true;
  write_settings(view, s);
  // Keys come out sorted by bytes. The quote in the token is escaped, while the UTF-8 bytes in the
  // operator name pass through unchanged.
  EXPECT_EQ(json::write_document(view),
            R"({"settings":{"acceptAgents":true,"agentKey":"","autoAcceptAgents":false,"firstRunDone":false,)"
            R"("operator":"Jo)"
            "\xC3\xA3"
            R"(o","pollMs":1500,"port":8765,"previewMs":2000,"remoteAccess":false,)"
            R"("remotePasswordHash":"","scanRanges":"auto","sound":true,"telegramChat":"",)"
            R"("telegramToken":"t\"k","webhookUrl":""},"zz":true})");
  // The event of the public view: all 16 members, sorted.
  EXPECT_EQ(json::write_document(json::to_document(EventCfg{})),
            R"({"armed":true,"cols":3,"confirmSeconds":5,"criticalSeconds":20,"diskCritPct":5.0,)"
            R"("diskWarnPct":15.0,"dropWarnPct":1.0,)"
            R"("monitor":{"audio":true,"multi":true,"record":true,"srt":false,"stream":false},)"
            R"("name":"Congresso )"
            "\xE2\x80\xA2 Opera\xC3\xA7\xC3\xA3o"
            R"( Multissalas","offlineSeconds":6,)"
            R"("profile":"record","recStallSeconds":30,"scheduleEnd":"","scheduleStart":"",)"
            R"("silenceDb":-55.0,"silenceSeconds":25})");
}

// The event alone, as the event-save request sends it (the whole
// configuration's round trip is its golden text).
TEST(ConfigRecords, EventBodyReadsTheWrittenEvent) {
  // The golden configuration supplies a fully set event. Writing it compactly and reading it back
  // through the body reader must give the same EventCfg.
  auto c = read_config_json(read_golden("config.json"));
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto from_body = read_event_cfg_body(json::write_text(c->event, json::Layout::Compact));
  ASSERT_TRUE(from_body.ok()) << from_body.error().text();
  EXPECT_EQ(*from_body, c->event);
}

}  // namespace
