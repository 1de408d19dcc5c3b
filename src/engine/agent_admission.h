#pragma once
// Admission of room agents: what the central does with an agent's hello
// (welcome it into a room, hold it for the operator, or bind it to a room at
// once), and the messages it sends an agent about its room.
//
// Plain functions on the shared state, called from the agent link's sessions,
// the approve handler and the reconciler, concurrently. Each takes the
// configuration's lock alone and releases it before the agents' lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/central_state.h"
#include "records/domain.h"
#include "records/live.h"

namespace tvm::engine {

// The message sent to an agent about its room.
enum class AssignmentKind : std::uint8_t { Welcome, Config };

inline constexpr std::string_view kPendingMessage =
    "Aguardando aprova\xC3\xA7\xC3\xA3o na central (ou informe a chave de pareamento)";
// Rooms the configuration may hold before admission stops adding new ones.
inline constexpr std::size_t kMaxRooms = 64;
// Longest room name (in characters) an agent's hello may give its room.
inline constexpr std::size_t kMaxAgentRoomName = 90;

// The key an agent sent against the stored pairing key: both trimmed of white
// space, ASCII letters compared without case, every other byte exactly. An
// empty stored key matches nothing. Compared in constant time.
bool pairing_key_matches(std::string_view sent, std::string_view stored);

// Decides one connection's hello and records the agent (replacing any entry
// with its identity): one "welcome" or "pending" queued on `outbox`, one audit
// row (for a hello without a key left waiting, only the first of its address
// each minute: Agents::claim_waiting_row), possibly a changed, saved and
// announced configuration.
//
// An agent already bound to a room is welcomed back into it when it connects
// from the room's recorded host, or from another address with the valid
// pairing key (the room's host then moves to the new address); from another
// address without the key it waits for the operator's approval. Its identity
// is visible to anyone who sees the dashboard, so it alone never moves a room
// to another machine. An unbound agent is bound to a room when its key is
// valid or the central accepts agents automatically; otherwise it waits.
void admit_agent(hub::CentralState& state, const records::AgentHello& hello, std::string ip,
                 hub::AgentOutbox outbox, std::uint64_t session_tag);

// Chooses a room for the agent and binds it (route "agent", the agent's
// identity, `ip` as host, enabled, the software it reported), all under one
// writer lock, then saves and announces the configuration. The room's id, or
// nothing when the configuration is full.
std::optional<std::uint32_t> bind_agent_room(hub::CentralState& state, const records::AgentHello& hello,
                                             std::string_view ip);

// The "welcome" or "config" message for the room, or nothing when no room has
// that id. Takes only the configuration's reader side; sends nothing.
std::optional<std::string> build_agent_assignment(const hub::CentralState& state, std::uint32_t room_id,
                                                  AssignmentKind kind);

// The "pending" message.
std::string build_agent_pending();

// The room's kind follows the software its agent reports running ("obs" or
// "vmix"); an OBS room expects no multicorder. Saves and announces.
void set_room_software_from_agent(hub::CentralState& state, std::uint32_t room_id,
                                  records::SourceKind software);

// Stores an approved agent's preview image as its room's latest; an image
// from an agent that is unknown, not approved or without a room is dropped.
void store_agent_preview(hub::CentralState& state, const std::string& agent_id,
                         std::vector<std::uint8_t> jpeg);
// The same, only while the agent's entry is the one the session with
// `session_tag` wrote: an older session of the same agent files nothing.
void store_agent_preview(hub::CentralState& state, const std::string& agent_id, std::uint64_t session_tag,
                         std::vector<std::uint8_t> jpeg);

}  // namespace tvm::engine
