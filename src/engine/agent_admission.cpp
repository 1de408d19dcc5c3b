#include "engine/agent_admission.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/digest.h"
#include "base/endpoint.h"
#include "base/text.h"
#include "base/timestamps.h"
#include "base/utf8.h"
#include "hub/audit.h"
#include "records/config.h"
#include "records/json/document.h"
#include "records/source_kinds.h"

namespace tvm::engine {
namespace {

constexpr std::string_view kAuditActor = "agente";

bool is_blank(std::string_view text) {
  return base::trim_unicode(text).empty();
}

records::Room* find_room(records::Config& config, std::uint32_t id) {
  const auto it = std::find_if(config.rooms.begin(), config.rooms.end(),
                               [&](const records::Room& room) { return room.id == id; });
  return it == config.rooms.end() ? nullptr : &*it;
}

// Free rooms, by the first rule that finds one; a new room while there is
// space; nothing when the configuration is full.
records::Room* choose_room(records::Config& config, const records::AgentHello& hello, std::string_view ip) {
  auto& rooms = config.rooms;
  const auto first = [&](auto&& pred) -> records::Room* {
    const auto it = std::find_if(rooms.begin(), rooms.end(), pred);
    return it == rooms.end() ? nullptr : &*it;
  };
  if (auto* room = first([&](const records::Room& r) { return r.agentId == hello.agentId; })) return room;
  const std::string_view wanted = base::trim_unicode(hello.room);
  if (!wanted.empty()) {
    if (auto* room = first(
            [&](const records::Room& r) { return r.agentId.empty() && base::ascii_iequals(r.name, wanted); }))
      return room;
  }
  const std::string host = base::bracket_ipv6_host(ip);
  if (auto* room = first(
          [&](const records::Room& r) { return r.agentId.empty() && !is_blank(r.host) && r.host == host; }))
    return room;
  if (auto* room = first([&](const records::Room& r) { return r.agentId.empty() && is_blank(r.host); }))
    return room;

  if (rooms.size() >= kMaxRooms) return nullptr;
  const auto id = records::next_room_id(rooms);
  if (!id) return nullptr;
  records::Room added = records::new_numbered_room(*id);
  if (!hello.hostname.empty()) added.name = hello.hostname;
  rooms.push_back(std::move(added));
  return &rooms.back();
}

void bind_room(records::Room& room, const records::AgentHello& hello, std::string_view ip) {
  room.via = records::Via::Agent;
  room.agentId = hello.agentId;
  // A room's host is an address text: an IPv6 peer's address in brackets.
  room.host = base::bracket_ipv6_host(ip);
  room.enabled = true;
  // The software a hello reports, when it is one the central can read itself.
  if (const auto software = records::readable_kind_of_word(hello.software)) room.kind = *software;
  records::fit_expectations_to_kind(room);
  const std::string_view wanted = base::trim_unicode(hello.room);
  if (!wanted.empty()) room.name = std::string(base::first_utf8_characters(wanted, kMaxAgentRoomName));
}

// A configuration changed here reaches the file, the reconciler and the
// dashboard; a failed save is logged and the change stays in memory.
void save_and_announce(hub::CentralState& state) {
  (void)state.config.save_or_warn();
  state.config.announce_change();
  state.feed.mark_dirty();
}

// What admission needs of the configuration, copied under the reader side.
struct AdmissionView {
  std::string agentKey;
  bool autoAccept = false;
  std::optional<std::uint32_t> boundRoom;
  std::string boundHost;
};

AdmissionView read_admission_view(const hub::CentralState& state, const std::string& agent_id) {
  return state.config.read([&](const records::Config& config) {
    AdmissionView view{config.settings.agentKey, config.settings.autoAcceptAgents, std::nullopt, {}};
    for (const auto& room : config.rooms) {
      if (room.agentId != agent_id) continue;
      view.boundRoom = room.id;
      view.boundHost = room.host;
      break;
    }
    return view;
  });
}

// The bound agent's room follows it to the address it now connects from.
void move_bound_room(hub::CentralState& state, const std::string& agent_id, const std::string& ip) {
  state.config.update([&](records::Config& config) {
    const auto it = std::find_if(config.rooms.begin(), config.rooms.end(),
                                 [&](const records::Room& room) { return room.agentId == agent_id; });
    if (it != config.rooms.end()) it->host = base::bracket_ipv6_host(ip);
  });
  save_and_announce(state);
}

// The room the hello gets, or nothing when it waits for the operator.
std::optional<std::uint32_t> decide(hub::CentralState& state, const records::AgentHello& hello,
                                    const std::string& ip) {
  const AdmissionView view = read_admission_view(state, hello.agentId);
  const bool key_valid = pairing_key_matches(hello.key, view.agentKey);
  if (view.boundRoom) {
    if (view.boundHost == base::bracket_ipv6_host(ip)) return view.boundRoom;
    if (!key_valid) return std::nullopt;
    move_bound_room(state, hello.agentId, ip);
    return view.boundRoom;
  }
  if (key_valid || view.autoAccept) return bind_agent_room(state, hello, ip);
  return std::nullopt;
}

}  // namespace

bool pairing_key_matches(std::string_view sent, std::string_view stored) {
  const std::string expected = base::ascii_lowercase(std::string(base::trim_unicode(stored)));
  if (expected.empty()) return false;
  const std::string offered = base::ascii_lowercase(std::string(base::trim_unicode(sent)));
  // Digests of equal length, compared without an early exit: neither the
  // first differing byte nor the key's length shows in the time taken.
  const std::string a = base::sha256(expected);
  const std::string b = base::sha256(offered);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::uint32_t> bind_agent_room(hub::CentralState& state, const records::AgentHello& hello,
                                             std::string_view ip) {
  const std::optional<std::uint32_t> chosen =
      state.config.update([&](records::Config& config) -> std::optional<std::uint32_t> {
        records::Room* room = choose_room(config, hello, ip);
        if (room == nullptr) return std::nullopt;
        bind_room(*room, hello, ip);
        return room->id;
      });
  save_and_announce(state);
  return chosen;
}

std::optional<std::string> build_agent_assignment(const hub::CentralState& state, std::uint32_t room_id,
                                                  AssignmentKind kind) {
  return state.config.read([&](const records::Config& config) -> std::optional<std::string> {
    const auto it = std::find_if(config.rooms.begin(), config.rooms.end(),
                                 [&](const records::Room& room) { return room.id == room_id; });
    if (it == config.rooms.end()) return std::nullopt;
    records::json::Document message = records::json::Document::object();
    message["t"] = kind == AssignmentKind::Welcome ? "welcome" : "config";
    message["approved"] = true;
    message["roomId"] = it->id;
    message["roomName"] = it->name;
    message["srtInputs"] = it->srtInputs;
    message["pollMs"] = config.settings.pollMs;
    message["event"] = config.event.name;
    message["kind"] = it->kind.word();
    return records::json::write_document(message);
  });
}

std::string build_agent_pending() {
  records::json::Document message = records::json::Document::object();
  message["t"] = "pending";
  message["message"] = kPendingMessage;
  return records::json::write_document(message);
}

void admit_agent(hub::CentralState& state, const records::AgentHello& hello, std::string ip,
                 hub::AgentOutbox outbox, std::uint64_t session_tag) {
  const std::optional<std::uint32_t> room_id = decide(state, hello, ip);

  const std::string now = base::local_timestamp_now();
  auto shared_outbox = std::make_shared<hub::AgentOutbox>(std::move(outbox));
  hub::AgentInfo info;
  info.agentId = hello.agentId;
  info.hostname = hello.hostname;
  info.roomName = hello.room;
  info.ip = ip;
  info.version = hello.version;
  info.software = hello.software;
  info.connectedAt = now;
  info.lastSeen = now;
  info.roomId = room_id;
  info.lastSeenInstant = std::chrono::steady_clock::now();
  info.outbox = shared_outbox;
  info.sessionTag = session_tag;
  info.connected = true;
  info.approved = room_id.has_value();
  state.agents.put(std::move(info));

  std::optional<std::string> welcome;
  if (room_id) welcome = build_agent_assignment(state, *room_id, AssignmentKind::Welcome);
  // The record first, then the message: whatever the agent does once it
  // has its answer (and whoever watches the audit trail) finds the row there.
  if (welcome) {
    hub::append_audit(state, kAuditActor, "conectado",
                      fmt::format("{} ({}) \xE2\x86\x92 sala {}", hello.hostname, ip, *room_id));
    (void)shared_outbox->send(std::move(*welcome));
  } else {
    // Also an admitted agent whose room was removed meanwhile: its entry
    // stays approved, but it has no room to be welcomed into. A hello
    // without a key costs its sender nothing: one row per address and
    // minute tells the operator, a burst of them does not bury the trail.
    if (!is_blank(hello.key) || state.agents.claim_waiting_row(ip, std::chrono::steady_clock::now())) {
      hub::append_audit(state, kAuditActor, "pendente",
                        fmt::format("{} ({}) aguardando aprova\xC3\xA7\xC3\xA3o", hello.hostname, ip));
    }
    (void)shared_outbox->send(build_agent_pending());
  }
  state.feed.mark_dirty();
}

void set_room_software_from_agent(hub::CentralState& state, std::uint32_t room_id,
                                  records::SourceKind software) {
  state.config.update([&](records::Config& config) {
    if (records::Room* room = find_room(config, room_id)) records::set_source_kind(*room, software);
  });
  save_and_announce(state);
}

namespace {

void store_preview(hub::CentralState& state, const std::string& agent_id,
                   std::optional<std::uint64_t> session_tag, std::vector<std::uint8_t> jpeg) {
  const std::optional<std::uint32_t> room_id = state.agents.with(
      [&](const std::map<std::string, hub::AgentInfo>& agents) -> std::optional<std::uint32_t> {
        const auto it = agents.find(agent_id);
        if (it == agents.end() || !it->second.approved) return std::nullopt;
        if (session_tag && it->second.sessionTag != *session_tag) return std::nullopt;
        return it->second.roomId;
      });
  if (!room_id) return;
  state.rooms.put_preview(*room_id, std::move(jpeg));
  (void)state.rooms.update_runtime(*room_id, [](records::RoomRuntime& rt) { ++rt.previewRev; });
  state.feed.mark_dirty();
}

}  // namespace

void store_agent_preview(hub::CentralState& state, const std::string& agent_id,
                         std::vector<std::uint8_t> jpeg) {
  store_preview(state, agent_id, std::nullopt, std::move(jpeg));
}

void store_agent_preview(hub::CentralState& state, const std::string& agent_id, std::uint64_t session_tag,
                         std::vector<std::uint8_t> jpeg) {
  store_preview(state, agent_id, session_tag, std::move(jpeg));
}

}  // namespace tvm::engine
