/*
 * Describes which JSON key each member of EventCfg, Settings and Config is read from and written
 * to, then gives thin readers and writers that hand each record type to the generic json entry
 * points. The readers differ only in their source: read_text takes config.json text, read_document
 * takes an already parsed document, and read_body takes a request body. The member rows are the
 * only link between a struct member and its key. A struct member with no row here is neither read
 * nor written by these functions.
 */
#include "records/config.h"

using namespace tvm::records;
using json::member;

// The key strings are what config.json and request bodies contain, so renaming one stops existing
// files from filling that member. The codec for each row is chosen from the member's C++ type.
TVM_JSON_DESCRIBE(
    EventCfg, json::RecordKind::Lenient, member<&EventCfg::name>("name"),
    member<&EventCfg::profile>("profile"), member<&EventCfg::monitor>("monitor"),
    member<&EventCfg::cols>("cols"), member<&EventCfg::confirmSeconds>("confirmSeconds"),
    member<&EventCfg::criticalSeconds>("criticalSeconds"),
    member<&EventCfg::offlineSeconds>("offlineSeconds"), member<&EventCfg::silenceSeconds>("silenceSeconds"),
    member<&EventCfg::silenceDb>("silenceDb"), member<&EventCfg::recStallSeconds>("recStallSeconds"),
    member<&EventCfg::diskWarnPct>("diskWarnPct"), member<&EventCfg::diskCritPct>("diskCritPct"),
    member<&EventCfg::dropWarnPct>("dropWarnPct"), member<&EventCfg::armed>("armed"),
    member<&EventCfg::scheduleStart>("scheduleStart"), member<&EventCfg::scheduleEnd>("scheduleEnd"))

TVM_JSON_DESCRIBE(Settings, json::RecordKind::Lenient, member<&Settings::port>("port"),
                  member<&Settings::remoteAccess>("remoteAccess"),
                  member<&Settings::remotePasswordHash>("remotePasswordHash"),
                  member<&Settings::pollMs>("pollMs"), member<&Settings::sound>("sound"),
                  member<&Settings::webhookUrl>("webhookUrl"),
                  member<&Settings::telegramToken>("telegramToken"),
                  member<&Settings::telegramChat>("telegramChat"),
                  member<&Settings::scanRanges>("scanRanges"), member<&Settings::operator_>("operator"),
                  member<&Settings::previewMs>("previewMs"), member<&Settings::firstRunDone>("firstRunDone"),
                  member<&Settings::acceptAgents>("acceptAgents"), member<&Settings::agentKey>("agentKey"),
                  member<&Settings::autoAcceptAgents>("autoAcceptAgents"))

TVM_JSON_DESCRIBE(Config, json::RecordKind::Lenient, member<&Config::version>("version"),
                  member<&Config::mode>("mode"), member<&Config::event>("event"),
                  member<&Config::rooms>("rooms"), member<&Config::settings>("settings"))

namespace tvm::records {

// Numbering starts at 1, so the rooms come from new_numbered_room(1) through new_numbered_room(9).
// Config's rooms initialiser calls this function, so every Config built as Config{} gets these
// nine rooms, including the fresh one a record codec assigns before reading.
std::vector<Room> default_rooms() {
  std::vector<Room> rooms;
  rooms.reserve(9);
  for (std::uint32_t n = 1; n <= 9; ++n) rooms.push_back(new_numbered_room(n));
  return rooms;
}

// Every default comes from the member initialisers in config.h, so changing a default there also
// changes this result.
Config config_defaults() {
  return Config{};
}

// The three EventCfg readers share one description and differ only in where the bytes come from.
json::ReadResult<EventCfg> read_event_cfg_json(std::string_view text) {
  return json::read_text<EventCfg>(text);
}
json::ReadResult<EventCfg> read_event_cfg_value(const json::Document& doc) {
  return json::read_document<EventCfg>(doc);
}
json::ReadResult<EventCfg> read_event_cfg_body(std::string_view body) {
  return json::read_body<EventCfg>(body);
}

json::ReadResult<Settings> read_settings_json(std::string_view text) {
  return json::read_text<Settings>(text);
}
json::ReadResult<Settings> read_settings_value(const json::Document& doc) {
  return json::read_document<Settings>(doc);
}
json::ReadResult<Settings> read_settings_body(std::string_view body) {
  return json::read_body<Settings>(body);
}

json::ReadResult<Config> read_config_json(std::string_view text) {
  return json::read_text<Config>(text);
}
json::ReadResult<Config> read_config_value(const json::Document& doc) {
  return json::read_document<Config>(doc);
}

// Uses the same member table as the readers, so a written file reads back into an equal Config.
std::string write_config_json(const Config& config) {
  return json::write_text(config);
}

// Assigns through operator[], which replaces any settings member the object already holds.
void write_settings(json::Document& object, const Settings& settings) {
  object["settings"] = json::to_document(settings);
}

}  // namespace tvm::records
