#pragma once
// The central's configuration: the event with its alert rules, the system
// settings and the whole record kept in config.json. Every member has a fixed
// default, so a record read from any source can always be completed.
//
// Three reader families per record (json.h): *_json over the text of
// config.json (line and column), *_value over a parsed document (the
// configuration import), *_body over a request body (key path). The readers
// take any word and any value that fits a member's type; range limits belong
// to the requests that change these records.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/domain.h"
#include "records/json/json.h"
#include "records/room.h"

namespace tvm::records {

// "Congresso • Operação Multissalas": 36 bytes of UTF-8 (U+2022, U+00E7, U+00E3).
inline constexpr std::string_view kDefaultEventName =
    "Congresso \xE2\x80\xA2 Opera\xC3\xA7\xC3\xA3o Multissalas";

// The event itself: its name, profile, watched outputs, the room grid's width,
// the alert rules and its time window.
struct EventCfg {
  std::string name{kDefaultEventName};
  std::string profile = "record";  // "record", "stream" or "hybrid"
  Monitor monitor;
  std::uint8_t cols = 3;  // 0: automatic
  std::uint32_t confirmSeconds = 5;
  // Interval at which the dashboard repeats its alarm while a critical
  // incident is unacknowledged.
  std::uint32_t criticalSeconds = 20;
  std::uint32_t offlineSeconds = 6;
  std::uint32_t silenceSeconds = 25;
  double silenceDb = -55.0;
  std::uint32_t recStallSeconds = 30;
  double diskWarnPct = 15.0;
  double diskCritPct = 5.0;
  double dropWarnPct = 1.0;
  bool armed = true;
  std::string scheduleStart;  // "%Y-%m-%dT%H:%M" local; empty: no start
  std::string scheduleEnd;    // same form; empty: no end

  bool operator==(const EventCfg&) const = default;
};
TVM_JSON_RECORD(EventCfg);

// The central's system settings.
struct Settings {
  std::uint16_t port = 8765;
  bool remoteAccess = false;
  std::string remotePasswordHash;  // opaque to this layer; empty: none set
  std::uint64_t pollMs = 1500;
  bool sound = true;
  std::string webhookUrl;
  std::string telegramToken;  // secret: plain in memory, protected in config.json
  std::string telegramChat;
  std::string scanRanges = "auto";
  // JSON "operator" (a C++ keyword): the actor of operator actions.
  std::string operator_ = "Operador";
  std::uint64_t previewMs = 2000;
  bool firstRunDone = false;
  bool acceptAgents = true;
  std::string agentKey;  // pairing key; start-up fills an empty one
  bool autoAcceptAgents = false;

  bool operator==(const Settings&) const = default;
};
TVM_JSON_RECORD(Settings);

// The nine rooms of a configuration without a file: "Sala 01" .. "Sala 09".
std::vector<Room> default_rooms();

// The central's whole configuration: the content of config.json, the live
// configuration and the body of the configuration import.
struct Config {
  std::uint32_t version = 1;
  KeptWord<Mode> mode = Mode::Real;  // the loader settles other words
  EventCfg event;
  std::vector<Room> rooms = default_rooms();
  Settings settings;

  bool operator==(const Config&) const = default;
};
TVM_JSON_RECORD(Config);

// The default configuration (version 1, "real", default event and settings,
// the nine numbered rooms).
Config config_defaults();

// Readers, one per family.
json::ReadResult<EventCfg> read_event_cfg_json(std::string_view text);
json::ReadResult<EventCfg> read_event_cfg_value(const json::Document& doc);
json::ReadResult<EventCfg> read_event_cfg_body(std::string_view body);

json::ReadResult<Settings> read_settings_json(std::string_view text);
json::ReadResult<Settings> read_settings_value(const json::Document& doc);
json::ReadResult<Settings> read_settings_body(std::string_view body);

// config.json's text (the loader strips a leading byte-order mark first) and
// the parsed body of the configuration import.
json::ReadResult<Config> read_config_json(std::string_view text);
json::ReadResult<Config> read_config_value(const json::Document& doc);

// config.json's text: members in declaration order, two-space indent.
std::string write_config_json(const Config& config);

// Sets the member "settings" of an object value being built to the settings
// as an object value (members in byte order of their names). Secrets are
// included: the public view blanks them itself.
void write_settings(json::Document& object, const Settings& settings);

}  // namespace tvm::records
