/*
 * Binds each source kind to a read function and a connection-test function through one constexpr
 * table. A compile-time check requires one complete row per kind in enumerator order, so
 * source_driver can index the table by the kind's value. The vMix reader fetches state through the
 * Web Controller and then checks the room's SRT inputs; the OBS reader delegates to
 * read_obs_status with the caller's link state. The tests make a fresh fetch or connection on each
 * call and turn the result into a summary line and an inputs list.
 */
#include "sources/source_drivers.h"

#include <fmt/format.h>

#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

#include "base/endpoint.h"
#include "base/result.h"
#include "records/source_kinds.h"
#include "sources/obs_client.h"
#include "sources/vmix_client.h"
#include "sources/vmix_inputs.h"

namespace tvm::sources {

namespace {

using records::json::Document;

// An unknown state reads N/D rather than PARADO.
std::string_view state_word(const std::optional<bool>& on) {
  if (!on) return "N/D";
  return *on ? "ATIVO" : "PARADO";
}

boost::asio::awaitable<records::Sample> read_vmix(SourceReadInputs inputs) {
  const records::Room& room = *inputs.room;
  VmixReadTargets targets;
  targets.client = inputs.client;
  targets.http_host = room.host;
  targets.http_port = room.port;
  targets.https = room.https;
  targets.user = room.username;
  targets.password = room.password;
  targets.http_timeout = inputs.requestTimeout;
  // The TCP target takes only the host part of what the operator typed; its port comes from the
  // inputs, not from the room.
  targets.tcp_host = base::parse_endpoint(room.host).host;
  targets.tcp_port = inputs.vmixTcpPort;
  targets.tcp_deadline = inputs.vmixTcpDeadline;
  // Every failure of the Web Controller, a refused password included, gets
  // the TCP API's chance; the TCP API's own error is dropped, the operator
  // knows the Web Controller's.
  auto fetching = fetch_vmix_state(VmixApi::kWebController, std::move(targets));
  auto fetched = co_await std::move(fetching);
  // On failure only the HTTP part of the error is kept.
  VmixResult read = fetched.ok() ? VmixResult(std::move(*fetched)) : VmixResult(fetched.error().http);
  co_return check_vmix_inputs(std::move(read), room.srtInputs);
}

boost::asio::awaitable<records::Sample> read_obs(SourceReadInputs inputs) {
  // The room is copied into the reading; inputs.obs must point to link state that lives until the
  // await ends.
  auto reading = read_obs_status(*inputs.room, *inputs.obs, inputs.previewMs);
  co_return co_await std::move(reading);
}

boost::asio::awaitable<records::Sample> read_nothing(SourceReadInputs) {
  records::Sample reading;
  reading.error = "tipo de fonte não suportado";
  co_return reading;
}

// The test reads over HTTP only, with the fixed kVmixTestTimeout; audioMeters reports whether the
// state carried master levels.
boost::asio::awaitable<ConnectionTestResult> test_vmix(net::HttpClient& http, const records::Room& room) {
  ConnectionTestResult result;
  VmixResult read = co_await fetch_vmix_state_http(http, room.host, room.port, room.https, room.username,
                                                   room.password, kVmixTestTimeout);
  if (!read.ok()) {
    result.error = read.error().text;
    co_return result;
  }
  result.ok = true;
  result.summary = vmix_summary(*read);
  result.inputs = vmix_inputs_reply(*read);
  result.audioMeters = read->master.has_value();
  co_return result;
}

// The test opens its own client with the default timings, independent of any link state kept
// between readings.
boost::asio::awaitable<ConnectionTestResult> test_obs(net::HttpClient&, const records::Room& room) {
  ConnectionTestResult result;
  Result<ObsClient> client = co_await connect_obs(room.host, room.port, room.https, room.password);
  if (!client.ok()) {
    result.error = client.error();
    co_return result;
  }
  // Named, not temporaries inside the co_await (a g++ 12 trap).
  std::string record_request = "GetRecordStatus";
  std::string inputs_request = "GetInputList";
  Document no_data;
  Document no_data_again;
  const Result<Document> record =
      co_await send_obs_request(*client, std::move(record_request), std::move(no_data));
  const Result<Document> inputs =
      co_await send_obs_request(*client, std::move(inputs_request), std::move(no_data_again));

  // The record state is ? when GetRecordStatus failed; otherwise it is ATIVO only for a boolean
  // true outputActive and PARADO for anything else.
  std::string_view recording = "?";
  if (record.ok()) {
    const auto active = record->find("outputActive");
    recording = active != record->end() && active->is_boolean() && active->get<bool>() ? "ATIVO" : "PARADO";
  }
  result.ok = true;
  result.summary = fmt::format("OBS {} · WebSocket {} · REC {}", client->obsVersion(),
                               client->obsWebSocketVersion(), recording);
  // A failed GetInputList gives an empty array, while a reply without an inputs member, or one
  // that is not an object, gives null, so a caller can tell the two cases apart.
  if (!inputs.ok()) {
    result.inputs = Document::array();
  } else if (const auto list = inputs->is_object() ? inputs->find("inputs") : inputs->end();
             list != inputs->end()) {
    result.inputs = *list;
  } else {
    result.inputs = nullptr;
  }
  // Dropping the client closes the connection and ends its reader.
  co_return result;
}

boost::asio::awaitable<ConnectionTestResult> test_nothing(net::HttpClient&, const records::Room&) {
  ConnectionTestResult result;
  result.error = "tipo de fonte sem conector";
  co_return result;
}

constexpr SourceDriver kSourceDrivers[] = {
    {records::SourceKind::Vmix, read_vmix, test_vmix},
    {records::SourceKind::Obs, read_obs, test_obs},
    {records::SourceKind::None, read_nothing, test_nothing},
};

static_assert(
    [] {
      std::size_t index = 0;
      for (const SourceDriver& row : kSourceDrivers) {
        // Each row's kind must equal its position and both functions must be set, and the final
        // count must match kSourceKinds, so a new kind without a row fails to compile.
        if (static_cast<std::size_t>(row.kind) != index++) return false;
        if (row.read == nullptr || row.test == nullptr) return false;
      }
      return index == std::size(records::kSourceKinds);
    }(),
    "one row of functions per SourceKind, in the order of the enumerators");

}  // namespace

// Indexing by the enumerator's value is valid for every SourceKind because the table holds one row
// per kind, as asserted above.
const SourceDriver& source_driver(records::SourceKind kind) {
  return kSourceDrivers[static_cast<std::size_t>(kind)];
}

std::string vmix_summary(const VmixState& state) {
  return fmt::format("vMix {} {} · REC {} · MULTI {} · TX {} · {} entradas · {} ms", state.version,
                     state.edition, state_word(state.recording), state_word(state.multiCorder),
                     state_word(state.streaming), state.inputs.size(), state.latencyMs);
}

// Builds one object per input, in state order, with its number, state, title and type.
Document vmix_inputs_reply(const VmixState& state) {
  Document inputs = Document::array();
  for (const VmixInput& input : state.inputs) {
    inputs.push_back(Document{
        {"number", input.number}, {"state", input.state}, {"title", input.title}, {"type", input.type}});
  }
  return inputs;
}

}  // namespace tvm::sources
