/*
 * Carries out the operator's actions on the agents' list. Approval copies the agent's entry under
 * the agents' lock and places it in a room on a blocking worker. It then marks the entry approved
 * with that room and sends the welcome assignment through the copied outbox. Rejection takes the
 * entry out under the lock, then messages the agent and writes the audit row once the lock is
 * released. Both routes mark the feed dirty at the end. A new pairing key goes through
 * change_config like any other configuration edit.
 */
#include "server/agent_routes.h"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <utility>

#include "engine/agent_admission.h"
#include "hub/audit.h"
#include "hub/central_startup.h"
#include "hub/central_state.h"
#include "records/requests.h"
#include "runtime/task.h"
#include "server/replies.h"

namespace tvm::server {

namespace {

// The approving and refusing operator is not named: the fixed word stands.
constexpr std::string_view kAgentsActor = "operador";

// A snapshot of one agent's entry, taken so that no later step (placement, sending, auditing)
// holds the agents' lock.
struct KnownAgent {
  records::AgentHello hello;  // as the placement sees it: no key
  std::string ip;
  std::shared_ptr<hub::AgentOutbox> outbox;
};

// Looks the identity up under the agents' lock and copies the fields the placement and the audit
// need; an unknown identity gives nothing.
std::optional<KnownAgent> copy_agent(hub::Agents& agents_in, const std::string& agent_id) {
  return agents_in.with(
      [&](const std::map<std::string, hub::AgentInfo>& agents) -> std::optional<KnownAgent> {
        const auto it = agents.find(agent_id);
        if (it == agents.end()) return std::nullopt;
        const hub::AgentInfo& info = it->second;
        KnownAgent known;
        known.hello.agentId = info.agentId;
        known.hello.hostname = info.hostname;
        known.hello.room = info.roomName;
        known.hello.version = info.version;
        known.hello.software = info.software;
        known.ip = info.ip;
        known.outbox = info.outbox;
        return known;
      });
}

}  // namespace

boost::asio::awaitable<net::Response> handle_approve_agent(std::shared_ptr<hub::CentralState> state,
                                                           net::Request& request) {
  auto body = take_body<records::AgentReq>(request);
  if (!body.ok()) co_return body.error();
  const std::string agent_id = std::move(body->agentId);
  // Copied rather than referenced, because the lock is released before the co_await that follows.
  std::optional<KnownAgent> known = copy_agent(state->agents, agent_id);
  if (!known) co_return reply_error(400, "agente n\xC3\xA3o encontrado");

  // The placement saves config.json and the audit row waits on the
  // database: both off the I/O workers.
  auto place = [state, hello = known->hello, ip = known->ip] {
    return engine::bind_agent_room(state->config, state->feed, hello, ip);
  };
  // The placement answers with no room id when no room can be given.
  const std::optional<std::uint32_t> room_id = co_await runtime::run_blocking(std::move(place));
  if (!room_id) co_return reply_error(400, "limite de salas atingido");

  // The entry is looked up again because the lock was not held during the placement; an entry gone
  // by then is left as it is.
  state->agents.with([&](std::map<std::string, hub::AgentInfo>& agents) {
    const auto it = agents.find(agent_id);
    if (it == agents.end()) return;
    it->second.approved = true;
    it->second.roomId = *room_id;
  });
  // The welcome is sent only when an assignment can be built for the room and the agent has an
  // outbox; the send's result is not checked.
  if (auto welcome =
          engine::build_agent_assignment(state->config, *room_id, engine::AssignmentKind::Welcome)) {
    if (known->outbox) (void)known->outbox->send(std::move(*welcome));
  }
  // The detail is formatted here, while `known` is in scope, so the blocking task carries only a
  // finished string.
  auto audit = [state, detail = fmt::format("{} ({}) \xE2\x86\x92 sala {}", known->hello.hostname, known->ip,
                                            *room_id)] {
    hub::append_audit(state->history, kAgentsActor, "aprovar agente", detail);
  };
  co_await runtime::run_blocking(std::move(audit));
  // Marked after the audit row is written, so the next feed carries the approved entry and its
  // room.
  state->feed.mark_dirty();

  records::json::Document reply = records::json::Document::object();
  reply["roomId"] = *room_id;
  co_return reply_ok(std::move(reply));
}

boost::asio::awaitable<net::Response> handle_reject_agent(std::shared_ptr<hub::CentralState> state,
                                                          net::Request& request) {
  auto body = take_body<records::AgentReq>(request);
  if (!body.ok()) co_return body.error();
  // Taken out under the agents' lock alone; the message and the audit row
  // follow once it is released (the database ranks below nothing here).
  std::optional<hub::AgentInfo> removed =
      state->agents.with([&](std::map<std::string, hub::AgentInfo>& agents) -> std::optional<hub::AgentInfo> {
        const auto it = agents.find(body->agentId);
        if (it == agents.end()) return std::nullopt;
        // Moved out before the erase, since erasing invalidates the iterator and destroys the
        // value.
        hub::AgentInfo info = std::move(it->second);
        agents.erase(it);
        return info;
      });
  if (removed) {
    // Sent outside the lock; the send's result is not checked.
    if (removed->outbox) (void)removed->outbox->send(R"({"t":"rejected"})");
    auto audit = [state, detail = fmt::format("{} ({})", removed->hostname, removed->ip)] {
      hub::append_audit(state->history, kAgentsActor, "recusar agente", detail);
    };
    co_await runtime::run_blocking(std::move(audit));
  }
  // Marked even when nothing was removed.
  state->feed.mark_dirty();
  co_return reply_ok(records::json::Document::object());
}

boost::asio::awaitable<net::Response> handle_agents_key(std::shared_ptr<hub::CentralState> state,
                                                        net::Request& /*request*/) {
  // Drawn once, outside the edit, so the stored key and the replied key are the same value.
  const std::string key = hub::new_pairing_key();
  ConfigEdit edit = [key](records::Config& config) -> Expected<ConfigChangeDone, net::Response> {
    config.settings.agentKey = key;
    ConfigChangeDone done;
    done.reply["key"] = key;
    done.audit = AuditNote{"agentes", "chave de pareamento regenerada", std::nullopt};
    return done;
  };
  co_return co_await change_config(std::move(state), std::move(edit));
}

}  // namespace tvm::server
