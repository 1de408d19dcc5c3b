#include "server/connection_test_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "hub/central_state.h"
#include "server/replies.h"
#include "server/room_routes.h"
#include "sources/agent_client.h"
#include "sources/obs_client.h"
#include "sources/vmix_client.h"

namespace tvm::server {

namespace {

using records::json::Document;

// How long the test waits for a vMix Web Controller, connect to last byte.
constexpr std::chrono::milliseconds kVmixTestTimeout{4'000};

std::string_view state_word(const std::optional<bool>& on) {
  if (!on) return "N/D";
  return *on ? "ATIVO" : "PARADO";
}

// The stored room's source as normalize_room_source would leave it, so a
// room saved before that rule (or imported) compares the same way.
records::Room normalized_source_of(const records::Room& stored) {
  records::Room source = stored;
  normalize_room_source(source);
  return source;
}

boost::asio::awaitable<void> test_vmix(hub::CentralState& state, const records::Room& room, Document& reply) {
  sources::VmixResult read = co_await sources::fetch_vmix_state_http(
      *state.httpClient, room.host, room.port, room.https, room.username, room.password, kVmixTestTimeout);
  if (!read.ok()) {
    reply["ok"] = false;
    reply["error"] = read.error().text;
    co_return;
  }
  reply["ok"] = true;
  reply["summary"] = vmix_summary(*read);
  reply["inputs"] = vmix_inputs_reply(*read);
  reply["audioMeters"] = read->master.has_value();
}

boost::asio::awaitable<void> test_obs(const records::Room& room, Document& reply) {
  Result<sources::ObsClient> client =
      co_await sources::connect_obs(room.host, room.port, room.https, room.password);
  if (!client.ok()) {
    reply["ok"] = false;
    reply["error"] = client.error();
    co_return;
  }
  // Named, not temporaries inside the co_await (a g++ 12 trap).
  std::string record_request = "GetRecordStatus";
  std::string inputs_request = "GetInputList";
  Document no_data;
  Document no_data_again;
  const Result<Document> record =
      co_await sources::send_obs_request(*client, std::move(record_request), std::move(no_data));
  const Result<Document> inputs =
      co_await sources::send_obs_request(*client, std::move(inputs_request), std::move(no_data_again));

  std::string_view recording = "?";
  if (record.ok()) {
    const auto active = record->find("outputActive");
    recording = active != record->end() && active->is_boolean() && active->get<bool>() ? "ATIVO" : "PARADO";
  }
  reply["ok"] = true;
  reply["summary"] = fmt::format("OBS {} · WebSocket {} · REC {}", client->obsVersion(),
                                 client->obsWebSocketVersion(), recording);
  if (!inputs.ok()) {
    reply["inputs"] = Document::array();
  } else if (const auto list = inputs->is_object() ? inputs->find("inputs") : inputs->end();
             list != inputs->end()) {
    reply["inputs"] = *list;
  } else {
    reply["inputs"] = nullptr;
  }
  // Dropping the client closes the connection and ends its reader.
}

}  // namespace

void borrow_stored_secrets(records::RoomReq& request, const std::vector<records::Room>& stored_rooms) {
  records::Room& room = request.room;
  const bool want_password = request.keepPassword && room.password.empty();
  const bool want_token = request.keepAgentToken && room.agentToken.empty();
  if (!want_password && !want_token) return;
  const auto it = std::find_if(stored_rooms.begin(), stored_rooms.end(),
                               [&](const records::Room& r) { return r.id == room.id; });
  if (it == stored_rooms.end()) return;
  const records::Room stored = normalized_source_of(*it);
  const bool same_host = base::ascii_iequals(stored.host, room.host);
  if (want_password && same_host && stored.kind == room.kind && stored.port == room.port &&
      stored.https == room.https) {
    room.password = it->password;
  }
  if (want_token && same_host && stored.agentPort == room.agentPort) room.agentToken = it->agentToken;
}

std::string vmix_summary(const sources::VmixState& state) {
  return fmt::format("vMix {} {} · REC {} · MULTI {} · TX {} · {} entradas · {} ms", state.version,
                     state.edition, state_word(state.recording), state_word(state.multiCorder),
                     state_word(state.streaming), state.inputs.size(), state.latencyMs);
}

Document vmix_inputs_reply(const sources::VmixState& state) {
  Document inputs = Document::array();
  for (const sources::VmixInput& input : state.inputs) {
    inputs.push_back(Document{
        {"number", input.number}, {"state", input.state}, {"title", input.title}, {"type", input.type}});
  }
  return inputs;
}

std::string agent_line(const records::AgentStatus& status) {
  return fmt::format("Agente OK · {} · CPU {:.0f}% · {} disco(s)", status.hostname, status.cpu,
                     status.disks.size());
}

boost::asio::awaitable<net::Response> handle_test_connection(std::shared_ptr<hub::CentralState> state,
                                                             net::Request& request) {
  auto body = take_body<records::RoomReq>(request);
  if (!body.ok()) co_return body.error();
  records::RoomReq room_req = std::move(body).value();
  normalize_room_source(room_req.room);
  if (room_req.room.host.empty()) co_return reply_error(400, "informe o IP ou host");
  if (room_req.keepPassword || room_req.keepAgentToken) {
    state->config.read([&](const records::Config& config) { borrow_stored_secrets(room_req, config.rooms); });
  }
  const records::Room& room = room_req.room;

  Document reply = Document::object();
  reply["host"] = room.host;
  reply["port"] = room.port;
  reply["kind"] = room.kind.word();
  // The kind is settled by now: a word outside the set became vMix.
  switch (room.kind.known().value_or(records::SourceKind::Vmix)) {
    case records::SourceKind::Vmix:
      co_await test_vmix(*state, room, reply);
      break;
    case records::SourceKind::Obs:
      co_await test_obs(room, reply);
      break;
    case records::SourceKind::None:
      reply["ok"] = false;
      reply["error"] = "tipo de fonte sem conector";
      break;
  }

  if (room.agentPort != 0) {
    const Result<records::AgentStatus> agent = co_await sources::fetch_agent_status(
        *state->httpClient, room.host, room.agentPort, room.agentToken, sources::kAgentRequestTimeout);
    reply["agent"] = agent.ok() ? agent_line(*agent) : std::string("Agente não encontrado (opcional)");
  }
  co_return reply_ok(std::move(reply));
}

}  // namespace tvm::server
