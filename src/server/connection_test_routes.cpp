/*
 * Answers the room form's connection test. The route normalizes the posted room and refuses an
 * empty host. When asked, it borrows the stored room's password or agent token under a
 * configuration read. It then runs the driver for the room's kind once and, if an agent port is
 * set, asks the agent for its status. The reply lists what was tried and what answered; nothing is
 * written back.
 */
#include "server/connection_test_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "base/text.h"
#include "hub/central_state.h"
#include "server/replies.h"
#include "server/room_routes.h"
#include "sources/agent_client.h"
#include "sources/source_drivers.h"

namespace tvm::server {

namespace {

using records::json::Document;

// The stored room's source as normalize_room_source would leave it, so a
// room saved before that rule (or imported) compares the same way.
records::Room normalized_source_of(const records::Room& stored) {
  // A copy, so normalizing never changes the stored configuration.
  records::Room source = stored;
  normalize_room_source(source);
  return source;
}

}  // namespace

void borrow_stored_secrets(records::RoomReq& request, const std::vector<records::Room>& stored_rooms) {
  records::Room& room = request.room;
  const bool want_password = request.keepPassword && room.password.empty();
  const bool want_token = request.keepAgentToken && room.agentToken.empty();
  // Nothing is looked up when neither secret is asked for or both were typed.
  if (!want_password && !want_token) return;
  const auto it = std::find_if(stored_rooms.begin(), stored_rooms.end(),
                               [&](const records::Room& r) { return r.id == room.id; });
  if (it == stored_rooms.end()) return;
  const records::Room stored = normalized_source_of(*it);
  // The normalized copy is used only for comparing; the secrets themselves are taken from the
  // stored room as saved.
  const bool same_host = base::ascii_iequals(stored.host, room.host);
  if (want_password && same_host && stored.kind == room.kind && stored.port == room.port &&
      stored.https == room.https) {
    room.password = it->password;
  }
  if (want_token && same_host && stored.agentPort == room.agentPort) room.agentToken = it->agentToken;
}

std::string agent_line(const records::AgentStatus& status) {
  // `{:.0f}` rounds: a CPU of 37.6 shows as "CPU 38%".
  return fmt::format("Agente OK · {} · CPU {:.0f}% · {} disco(s)", status.hostname, status.cpu,
                     status.disks.size());
}

boost::asio::awaitable<net::Response> handle_test_connection(std::shared_ptr<hub::CentralState> state,
                                                             net::Request& request) {
  auto body = take_body<records::RoomReq>(request);
  if (!body.ok()) co_return body.error();
  records::RoomReq room_req = std::move(body).value();
  // Normalized before the host check and before borrowing, so both see the room in the same form
  // as stored rooms.
  normalize_room_source(room_req.room);
  if (room_req.room.host.empty()) co_return reply_error(400, "informe o IP ou host");
  if (room_req.keepPassword || room_req.keepAgentToken) {
    // The configuration lock is taken only when a secret may be borrowed, and only for the lookup.
    state->config.read([&](const records::Config& config) { borrow_stored_secrets(room_req, config.rooms); });
  }
  const records::Room& room = room_req.room;

  Document reply = Document::object();
  reply["host"] = room.host;
  reply["port"] = room.port;
  reply["kind"] = room.kind.word();
  // The kind is settled by now: a word outside the set became vMix.
  const sources::SourceDriver& driver =
      sources::source_driver(room.kind.known().value_or(records::SourceKind::Vmix));
  // The test is started here and awaited on the next line; `room` refers into room_req, which
  // lives for the whole coroutine.
  auto testing = driver.test(*state->httpClient, room);
  const sources::ConnectionTestResult tested = co_await std::move(testing);
  reply["ok"] = tested.ok;
  if (!tested.ok) {
    reply["error"] = tested.error;
  } else {
    reply["summary"] = tested.summary;
    reply["inputs"] = tested.inputs;
    if (tested.audioMeters) reply["audioMeters"] = *tested.audioMeters;
  }

  // An agent port of 0 means the room names no agent, and then the reply has no "agent" field.
  if (room.agentPort != 0) {
    const Result<records::AgentStatus> agent = co_await sources::fetch_agent_status(
        *state->httpClient, room.host, room.agentPort, room.agentToken, sources::kAgentRequestTimeout);
    // A failed agent request still gives a 200 reply, with a fixed line in its place.
    reply["agent"] = agent.ok() ? agent_line(*agent) : std::string("Agente não encontrado (opcional)");
  }
  co_return reply_ok(std::move(reply));
}

}  // namespace tvm::server
