#pragma once
// The agent's records: the status of its production machine (AgentStatus with
// its disks, files and GPUs) and its own configuration (AgentConfig, kept in
// agent.json).
//
// AgentStatus travels in two forms: as compact text in declaration order (the
// body of GET /agent/status, read by the central when it polls an agent) and
// as a JSON value with members in byte order of their names (the member
// `agent` of a Sample on the agent link). AgentFile alone is also the body of
// GET /agent/file and the member `agentFile` of a Sample.
//
// DiscoveredCentral is one central that answered the agent's network search,
// listed under "found" on the agent's page and in its search reply.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/token.h"
#include "records/domain.h"
#include "records/json/json.h"

namespace tvm::records {

struct AgentDisk {
  std::string mount;
  double totalGb = 0.0;  // units of 2^30 bytes
  double freeGb = 0.0;
  double freePct = 0.0;

  bool operator==(const AgentDisk&) const = default;
};
TVM_JSON_RECORD(AgentDisk);

struct AgentFile {
  std::string folder;  // empty when the file was asked for by path
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t modifiedAgoS = 0;  // 0 when the file's time lies in the future

  bool operator==(const AgentFile&) const = default;
};
TVM_JSON_RECORD(AgentFile);

struct GpuInfo {
  std::string name;
  std::optional<double> utilPct;
  std::optional<double> tempC;
  std::optional<double> memUsedMb;
  std::optional<double> memTotalMb;
  std::optional<double> encoderPct;

  bool operator==(const GpuInfo&) const = default;
};
TVM_JSON_RECORD(GpuInfo);

struct AgentStatus {
  std::string agent;  // "tarvo-vondra-agent" from a real agent
  std::string version;
  std::string hostname;
  double cpu = 0.0;  // percent
  double mem = 0.0;  // percent of the physical memory
  std::uint64_t uptimeS = 0;
  std::vector<AgentDisk> disks;
  std::vector<AgentFile> files;
  bool vmixRunning = false;
  bool obsRunning = false;
  std::vector<GpuInfo> gpus;
  std::optional<double> netTxMbps;
  std::optional<double> netRxMbps;
  std::optional<bool> acOnline;
  std::optional<std::uint8_t> batteryPct;
  std::optional<double> swCpu;
  std::optional<std::string> srtCapture;

  bool operator==(const AgentStatus&) const = default;
};
TVM_JSON_RECORD(AgentStatus);

// One central that answered the agent's search; `ip` is "127.0.0.1" for any
// loopback sender (the search sets it so).
struct DiscoveredCentral {
  std::string ip;
  std::uint16_t port = 0;  // the central's web port
  std::string name;        // the central's event name
  std::string version;

  bool operator==(const DiscoveredCentral&) const = default;
};
TVM_JSON_RECORD(DiscoveredCentral);

inline constexpr std::size_t kAgentIdLength = 20;

// The agent's configuration; `agentId` is drawn anew (20 token characters) for
// every record made from the defaults.
struct AgentConfig {
  std::string agentId = base::random_token(kAgentIdLength);
  std::string central;  // empty: find the central on the local network
  std::string key;
  std::string roomName;
  // A word outside the set (a hand-edited agent.json) reads as auto and is
  // saved back as it was.
  KeptWord<AgentSoftware> software = AgentSoftware::Auto;
  std::uint16_t vmixTcpPort = 8099;
  std::uint16_t vmixHttpPort = 8088;
  std::string vmixUser;
  std::string vmixPass;
  std::uint16_t obsPort = 4455;
  std::string obsPassword;
  std::uint64_t pollMs = 1000;
  bool preview = true;
  bool srtCapture = false;
  std::string srtPorts;  // ports separated by white space or commas
  std::vector<std::string> watch;

  bool operator==(const AgentConfig&) const = default;
};
TVM_JSON_RECORD(AgentConfig);

// ---- AgentStatus -----------------------------------------------------------

// The body of GET /agent/status.
json::ReadResult<AgentStatus> read_agent_status_json(std::string_view text);
// The member `agent` of a Sample: null gives nothing.
json::ReadResult<std::optional<AgentStatus>> read_agent_status_value(const json::Document& value);
// Compact text in declaration order, appended to `out`.
void write_agent_status_json(std::string& out, const AgentStatus& status);
// The value form (members in byte order when written out).
json::Document write_agent_status(const AgentStatus& status);

// ---- AgentFile -------------------------------------------------------------

// The body of GET /agent/file.
json::ReadResult<AgentFile> read_agent_file_json(std::string_view text);
json::ReadResult<AgentFile> read_agent_file_value(const json::Document& value);
// Compact text in declaration order, appended to `out`.
void write_agent_file_json(std::string& out, const AgentFile& file);
json::Document write_agent_file(const AgentFile& file);

// ---- value members of the room status and the agent's page ------------------

// Sets object["gpus"] to the list as an array of GpuInfo objects.
void write_gpu_info(json::Document& object, const std::vector<GpuInfo>& gpus);
// Sets object["disks"] to the list as an array of AgentDisk objects.
void write_agent_disk(json::Document& object, const std::vector<AgentDisk>& disks);

// ---- DiscoveredCentral -----------------------------------------------------

// The centrals as an array of {"ip", "name", "port", "version"} objects, in
// the list's order ("[]" when empty). Cannot fail.
json::Document write_discovered_centrals(const std::vector<DiscoveredCentral>& centrals);

// ---- AgentConfig -----------------------------------------------------------

AgentConfig agent_config_defaults();
// The text of agent.json; leading byte-order marks are skipped.
json::ReadResult<AgentConfig> read_agent_config_json(std::string_view text);
// agent.json's layout: declaration order, two-space indent, no final line break.
std::string write_agent_config_json(const AgentConfig& config);

}  // namespace tvm::records
