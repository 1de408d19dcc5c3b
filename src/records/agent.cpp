/*
 * Binds each agent record to its JSON member names and codecs, then wraps the generic json readers
 * and writers in one named function per use. Status and file records each have two outputs:
 * compact text appended in declaration order, for HTTP bodies, and a json::Document to embed in a
 * larger value. The readers mirror these two outputs. The agent configuration is read from
 * agent.json's text after any leading byte-order marks and written back in the pretty layout.
 */
#include "records/agent.h"

#include <utility>

using namespace tvm::records;

// A plain float refuses null when read, so a non-finite figure measured on the
// machine is sent as 0.0: written as null it would make the whole status
// unreadable for the central.
// clang-format off
TVM_JSON_DESCRIBE(AgentDisk, json::RecordKind::Lenient,
                  json::member<&AgentDisk::mount>("mount"),
                  json::member<&AgentDisk::totalGb, json::FiniteF64Codec>("totalGb"),
                  json::member<&AgentDisk::freeGb, json::FiniteF64Codec>("freeGb"),
                  json::member<&AgentDisk::freePct, json::FiniteF64Codec>("freePct"))

TVM_JSON_DESCRIBE(AgentFile, json::RecordKind::Lenient,
                  json::member<&AgentFile::folder>("folder"),
                  json::member<&AgentFile::path>("path"),
                  json::member<&AgentFile::size>("size"),
                  json::member<&AgentFile::modifiedAgoS>("modifiedAgoS"))

TVM_JSON_DESCRIBE(GpuInfo, json::RecordKind::Lenient,
                  json::member<&GpuInfo::name>("name"),
                  json::member<&GpuInfo::utilPct>("utilPct"),
                  json::member<&GpuInfo::tempC>("tempC"),
                  json::member<&GpuInfo::memUsedMb>("memUsedMb"),
                  json::member<&GpuInfo::memTotalMb>("memTotalMb"),
                  json::member<&GpuInfo::encoderPct>("encoderPct"))

TVM_JSON_DESCRIBE(AgentStatus, json::RecordKind::Lenient,
                  json::member<&AgentStatus::agent>("agent"),
                  json::member<&AgentStatus::version>("version"),
                  json::member<&AgentStatus::hostname>("hostname"),
                  json::member<&AgentStatus::cpu, json::FiniteF64Codec>("cpu"),
                  json::member<&AgentStatus::mem, json::FiniteF64Codec>("mem"),
                  json::member<&AgentStatus::uptimeS>("uptimeS"),
                  json::member<&AgentStatus::disks>("disks"),
                  json::member<&AgentStatus::files>("files"),
                  json::member<&AgentStatus::vmixRunning>("vmixRunning"),
                  json::member<&AgentStatus::obsRunning>("obsRunning"),
                  json::member<&AgentStatus::gpus>("gpus"),
                  json::member<&AgentStatus::netTxMbps>("netTxMbps"),
                  json::member<&AgentStatus::netRxMbps>("netRxMbps"),
                  json::member<&AgentStatus::acOnline>("acOnline"),
                  json::member<&AgentStatus::batteryPct>("batteryPct"),
                  json::member<&AgentStatus::swCpu>("swCpu"),
                  json::member<&AgentStatus::srtCapture>("srtCapture"))

TVM_JSON_DESCRIBE(DiscoveredCentral, json::RecordKind::Lenient,
                  json::member<&DiscoveredCentral::ip>("ip"),
                  json::member<&DiscoveredCentral::port>("port"),
                  json::member<&DiscoveredCentral::name>("name"),
                  json::member<&DiscoveredCentral::version>("version"))

TVM_JSON_DESCRIBE(AgentConfig, json::RecordKind::Lenient,
                  json::member<&AgentConfig::agentId>("agentId"),
                  json::member<&AgentConfig::central>("central"),
                  json::member<&AgentConfig::key>("key"),
                  json::member<&AgentConfig::roomName>("roomName"),
                  json::member<&AgentConfig::software>("software"),
                  json::member<&AgentConfig::vmixTcpPort>("vmixTcpPort"),
                  json::member<&AgentConfig::vmixHttpPort>("vmixHttpPort"),
                  json::member<&AgentConfig::vmixUser>("vmixUser"),
                  json::member<&AgentConfig::vmixPass>("vmixPass"),
                  json::member<&AgentConfig::obsPort>("obsPort"),
                  json::member<&AgentConfig::obsPassword>("obsPassword"),
                  json::member<&AgentConfig::pollMs>("pollMs"),
                  json::member<&AgentConfig::preview>("preview"),
                  json::member<&AgentConfig::srtCapture>("srtCapture"),
                  json::member<&AgentConfig::srtPorts>("srtPorts"),
                  json::member<&AgentConfig::watch>("watch"))
// clang-format on

namespace tvm::records {

namespace {

// Compact text in declaration order, appended to what `out` already holds.
template <class T>
void append_compact(std::string& out, const T& value) {
  // Declaration order follows the TVM_JSON_DESCRIBE lists above, unlike the value forms below,
  // whose members come out in byte order of their names.
  json::Writer w(out, json::Layout::Compact, json::Order::Declaration);
  json::Codec<T>::write(w, value);
}

// The UTF-8 byte-order mark, three bytes long; read_agent_config_json strips any run of it from
// the front of agent.json.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

// The target is a plain AgentStatus, not an optional one as in read_agent_status_value, so only
// the value form has an empty result.
json::ReadResult<AgentStatus> read_agent_status_json(std::string_view text) {
  return json::read_text<AgentStatus>(text);
}

json::ReadResult<std::optional<AgentStatus>> read_agent_status_value(const json::Document& value) {
  return json::read_document<std::optional<AgentStatus>>(value);
}

void write_agent_status_json(std::string& out, const AgentStatus& status) {
  append_compact(out, status);
}

json::Document write_agent_status(const AgentStatus& status) {
  return json::to_document(status);
}

json::ReadResult<AgentFile> read_agent_file_json(std::string_view text) {
  return json::read_text<AgentFile>(text);
}

// The same record, taken from a value that has already been parsed, such as the member agentFile
// of a Sample.
json::ReadResult<AgentFile> read_agent_file_value(const json::Document& value) {
  return json::read_document<AgentFile>(value);
}

void write_agent_file_json(std::string& out, const AgentFile& file) {
  append_compact(out, file);
}

json::Document write_agent_file(const AgentFile& file) {
  return json::to_document(file);
}

// Touches only the "gpus" key of `object`, so the room status or page object keeps its other
// members.
void write_gpu_info(json::Document& object, const std::vector<GpuInfo>& gpus) {
  object["gpus"] = json::to_document(gpus);
}

void write_agent_disk(json::Document& object, const std::vector<AgentDisk>& disks) {
  object["disks"] = json::to_document(disks);
}

json::Document write_discovered_centrals(const std::vector<DiscoveredCentral>& centrals) {
  return json::to_document(centrals);
}

// AgentConfig{} runs the default member initialisers, so each call draws a new agentId from
// base::random_token, and the ports start at 8099, 8088 and 4455, with pollMs at 1000.
AgentConfig agent_config_defaults() {
  return AgentConfig{};
}

// Each pass compares the three bytes at `skipped`, and `skipped` grows only after a full match, so
// substr never starts past the end; a text made only of marks ends with skipped equal to its size.
json::ReadResult<AgentConfig> read_agent_config_json(std::string_view text) {
  // Editors on the production machines may save agent.json with one or more
  // byte-order marks in front. The reader starts behind them; positions are
  // given in bytes of the whole file.
  std::size_t skipped = 0;
  while (text.substr(skipped, kByteOrderMark.size()) == kByteOrderMark) skipped += kByteOrderMark.size();
  // `skipped` is where the reader starts: a file that begins with two marks gives 6, so reading
  // begins at byte 6, and any error position counts those 6 bytes.
  return json::read_text<AgentConfig>(text, false, skipped);
}

// Returns a new string, unlike the status and file writers, which append to a buffer the caller
// supplies.
std::string write_agent_config_json(const AgentConfig& config) {
  return json::write_text(config, json::Layout::Pretty);
}

}  // namespace tvm::records
