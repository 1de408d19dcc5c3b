#pragma once
// Live readings: one Sample per reading of a room's production source, with
// the SRT flows (SrtRt), the agent's link figures (LinkRt) and the states of
// the room's destinations (DestinationState); and the agent's hello.
//
// On the agent link a Sample travels as the member "sample" of a "status"
// message built as a JSON value, so it is read from a parsed document (the
// last occurrence of a repeated member wins) and written with its members in
// byte order of their names.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/agent.h"
#include "records/domain.h"
#include "records/json/json.h"

namespace tvm::records {

// The state word of a reading that named none: the empty text, which is what
// a reading without the member has always carried and written.
inline KeptWord<OutputState> no_state_word() {
  return KeptWord<OutputState>::from_text("");
}

// The latest known state of one destination of a room.
struct DestinationState {
  std::string id;
  std::string name;
  std::string kind;
  DestState state = DestState::Unknown;
  std::string detail;                    // short Portuguese explanation
  std::optional<std::string> checkedAt;  // stored timestamp; nothing when not checked
  bool required = false;

  bool operator==(const DestinationState&) const = default;
};
TVM_JSON_RECORD(DestinationState);

// Live figures of one SRT flow.
struct SrtRt {
  std::string name;
  // "on", "warn", "off" or "unknown"; a peer's other word is kept as sent.
  KeptWord<OutputState> state = no_state_word();
  std::string detail;
  std::string source;  // "entrada" or "captura"
  std::optional<double> mbps;
  std::optional<double> lossPct;
  std::optional<double> retransPct;
  std::optional<double> rttMs;

  bool operator==(const SrtRt&) const = default;
};
TVM_JSON_RECORD(SrtRt);

// Figures of the agent's link to the central.
struct LinkRt {
  double rttMs = 0.0;
  double jitterMs = 0.0;
  double lossPct = 0.0;

  bool operator==(const LinkRt&) const = default;
};
TVM_JSON_RECORD(LinkRt);

// The agent's first message on the agent link (next to "t": "hello").
struct AgentHello {
  std::string agentId;
  std::string hostname;
  std::string room;
  std::string key;  // pairing key; empty when none
  std::string version;
  std::string software;  // "vmix", "obs" or "none"

  bool operator==(const AgentHello&) const = default;
};
TVM_JSON_RECORD(AgentHello);

struct Sample {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::string> warning;
  std::optional<std::uint64_t> latencyMs;
  std::string software;
  std::string version;
  std::string edition;
  // The words a peer sends are kept as sent, an empty one included.
  KeptWord<OutputState> rec = no_state_word();     // "on", "off", "paused" or "unknown"
  KeptWord<OutputState> multi = no_state_word();   // "on", "off", "unknown" or "na"
  KeptWord<OutputState> stream = no_state_word();  // "on", "off", "reconnecting" or "unknown"
  std::optional<std::uint64_t> recDuration;
  std::optional<std::string> recFile;
  std::optional<std::uint64_t> streamDuration;
  std::vector<std::pair<std::uint8_t, bool>> streamChannels;  // channel number, streaming
  std::optional<std::string> program;
  std::optional<std::string> previewInput;
  std::optional<std::string> preset;
  std::optional<double> audioL;  // linear amplitude, 1.0 is full scale
  std::optional<double> audioR;
  std::optional<bool> audioMuted;
  std::optional<double> masterVolume;
  std::optional<double> fps;
  std::optional<std::uint64_t> skippedTotal;
  std::optional<std::uint64_t> framesTotal;
  std::optional<double> skippedPct;
  std::optional<double> cpu;
  std::optional<double> mem;
  std::optional<double> diskFreeGb;
  std::optional<std::uint64_t> outBytes;
  std::optional<double> kbps;
  std::optional<double> congestion;
  std::vector<SrtRt> srtDetail;
  std::optional<AgentStatus> agent;
  bool agentChecked = false;
  std::optional<AgentFile> agentFile;
  std::optional<std::uint64_t> inputsCount;
  std::optional<double> demoDisk;
  std::optional<std::uint64_t> demoFile;
  std::optional<LinkRt> link;
  bool agentLost = false;

  // In-process only, never in any JSON form; empty in every Sample read.
  std::optional<std::vector<std::uint8_t>> previewImage;      // JPEG bytes
  std::map<std::string, DestinationState> destinationStates;  // by destination id

  bool operator==(const Sample&) const = default;
};
TVM_JSON_RECORD(Sample);

// Readers over parsed values (the agent-link messages).
json::ReadResult<Sample> read_sample(const json::Document& value);
json::ReadResult<std::vector<SrtRt>> read_srt_rt(const json::Document& value);
json::ReadResult<std::optional<LinkRt>> read_link_rt(const json::Document& value);
json::ReadResult<AgentHello> read_agent_hello(const json::Document& message);

// Writers of the value form.
json::Document write_sample(const Sample& sample);
// Sets object[name] to the list as an array of SrtRt objects.
void write_srt_rt(json::Document& object, std::string_view name, const std::vector<SrtRt>& list);
// Sets object["link"] to the figures, or to null when there are none.
void write_link_rt(json::Document& object, const std::optional<LinkRt>& link);

}  // namespace tvm::records
