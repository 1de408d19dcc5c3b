/*
 * Binds the live records to their JSON descriptions: each member names its key and, where needed,
 * its codec, such as FiniteF64Codec for the link figures or a size codec inside an optional for
 * inputsCount. The read_ and write_ functions below add no logic of their own. They pass through
 * to read_document and to_document, which follow these descriptions, so adding or renaming a
 * member here changes both directions at once. Nested records reuse their own descriptions: SrtRt
 * inside srtDetail, LinkRt inside link.
 */
#include "records/live.h"

using namespace tvm::records;

// clang-format off
TVM_JSON_DESCRIBE(DestinationState, json::RecordKind::Lenient,
                  json::member<&DestinationState::id>("id"),
                  json::member<&DestinationState::name>("name"),
                  json::member<&DestinationState::kind>("kind"),
                  json::member<&DestinationState::state>("state"),
                  json::member<&DestinationState::detail>("detail"),
                  json::member<&DestinationState::checkedAt>("checkedAt"),
                  json::member<&DestinationState::required>("required"))

TVM_JSON_DESCRIBE(SrtRt, json::RecordKind::Lenient,
                  json::member<&SrtRt::name>("name"),
                  json::member<&SrtRt::state>("state"),
                  json::member<&SrtRt::detail>("detail"),
                  json::member<&SrtRt::source>("source"),
                  json::member<&SrtRt::mbps>("mbps"),
                  json::member<&SrtRt::lossPct>("lossPct"),
                  json::member<&SrtRt::retransPct>("retransPct"),
                  json::member<&SrtRt::rttMs>("rttMs"))

// The link figures refuse null when read: a figure that is not finite is sent
// as 0.0, so that one bad measurement never makes the whole sample unreadable
// for the central.
TVM_JSON_DESCRIBE(LinkRt, json::RecordKind::Lenient,
                  json::member<&LinkRt::rttMs, json::FiniteF64Codec>("rttMs"),
                  json::member<&LinkRt::jitterMs, json::FiniteF64Codec>("jitterMs"),
                  json::member<&LinkRt::lossPct, json::FiniteF64Codec>("lossPct"))

TVM_JSON_DESCRIBE(AgentHello, json::RecordKind::Lenient,
                  json::member<&AgentHello::agentId>("agentId"),
                  json::member<&AgentHello::hostname>("hostname"),
                  json::member<&AgentHello::room>("room"),
                  json::member<&AgentHello::key>("key"),
                  json::member<&AgentHello::version>("version"),
                  json::member<&AgentHello::software>("software"))

// previewImage and destinationStates stay out: they never leave the process.
TVM_JSON_DESCRIBE(Sample, json::RecordKind::Lenient,
                  json::member<&Sample::ok>("ok"),
                  json::member<&Sample::error>("error"),
                  json::member<&Sample::warning>("warning"),
                  json::member<&Sample::latencyMs>("latencyMs"),
                  json::member<&Sample::software>("software"),
                  json::member<&Sample::version>("version"),
                  json::member<&Sample::edition>("edition"),
                  json::member<&Sample::rec>("rec"),
                  json::member<&Sample::multi>("multi"),
                  json::member<&Sample::stream>("stream"),
                  json::member<&Sample::recDuration>("recDuration"),
                  json::member<&Sample::recFile>("recFile"),
                  json::member<&Sample::streamDuration>("streamDuration"),
                  json::member<&Sample::streamChannels>("streamChannels"),
                  json::member<&Sample::program>("program"),
                  json::member<&Sample::previewInput>("previewInput"),
                  json::member<&Sample::preset>("preset"),
                  json::member<&Sample::audioL>("audioL"),
                  json::member<&Sample::audioR>("audioR"),
                  json::member<&Sample::audioMuted>("audioMuted"),
                  json::member<&Sample::masterVolume>("masterVolume"),
                  json::member<&Sample::fps>("fps"),
                  json::member<&Sample::skippedTotal>("skippedTotal"),
                  json::member<&Sample::framesTotal>("framesTotal"),
                  json::member<&Sample::skippedPct>("skippedPct"),
                  json::member<&Sample::cpu>("cpu"),
                  json::member<&Sample::mem>("mem"),
                  json::member<&Sample::diskFreeGb>("diskFreeGb"),
                  json::member<&Sample::outBytes>("outBytes"),
                  json::member<&Sample::kbps>("kbps"),
                  json::member<&Sample::congestion>("congestion"),
                  json::member<&Sample::srtDetail>("srtDetail"),
                  json::member<&Sample::agent>("agent"),
                  json::member<&Sample::agentChecked>("agentChecked"),
                  json::member<&Sample::agentFile>("agentFile"),
                  json::member<&Sample::inputsCount, json::OptionalCodec<std::uint64_t, json::UsizeCodec>>(
                      "inputsCount"),
                  json::member<&Sample::demoDisk>("demoDisk"),
                  json::member<&Sample::demoFile>("demoFile"),
                  json::member<&Sample::link>("link"),
                  json::member<&Sample::agentLost>("agentLost"))
// clang-format on

namespace tvm::records {

// Reads from an already parsed value, so a repeated member has been settled before this record
// sees it. Any member the description lacks cannot be filled here.
json::ReadResult<Sample> read_sample(const json::Document& value) {
  return json::read_document<Sample>(value);
}

// The whole value must be an array; each element is read through the SrtRt description. An
// unfamiliar state word stays in the element's KeptWord instead of failing the read.
json::ReadResult<std::vector<SrtRt>> read_srt_rt(const json::Document& value) {
  return json::read_document<std::vector<SrtRt>>(value);
}

// The optional form matches write_link_rt, which writes null when there are no figures. A present
// object still has its three figures read through FiniteF64Codec, which does not accept null for a
// single figure.
json::ReadResult<std::optional<LinkRt>> read_link_rt(const json::Document& value) {
  return json::read_document<std::optional<LinkRt>>(value);
}

// Reads the hello from the whole message value; the "t" member beside the fields is not part of
// the AgentHello description.
json::ReadResult<AgentHello> read_agent_hello(const json::Document& message) {
  return json::read_document<AgentHello>(message);
}

// Builds the value form from the description alone, so in-process members such as previewImage are
// never written.
json::Document write_sample(const Sample& sample) {
  return json::to_document(sample);
}

// The member name comes from the caller, so one list type can fill differently named members; the
// entry at that name is set to the converted list.
void write_srt_rt(json::Document& object, std::string_view name, const std::vector<SrtRt>& list) {
  object[std::string(name)] = json::to_document(list);
}

// The key is fixed as "link", the same name the Sample description uses for its own link member.
void write_link_rt(json::Document& object, const std::optional<LinkRt>& link) {
  object["link"] = json::to_document(link);
}

}  // namespace tvm::records
