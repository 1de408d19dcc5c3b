#pragma once
// The settings change of POST /agent/api/config, applied member by member to
// the configuration in effect. A member of the wrong type is skipped and the
// others still apply, so a page of an older version cannot block a save.

#include <optional>

#include "records/agent.h"
#include "records/json/document.h"

namespace tvm::agent {

// The longest room name kept, in characters.
inline constexpr std::size_t kRoomNameMaxChars = 90;
// The most watched folders kept from one change.
inline constexpr std::size_t kWatchMaxFolders = 10;

// Applies `body` (only an object has an effect) to `config`. Returns the
// autostart wish ("autostart" true or false), applied by the caller after the
// save.
std::optional<bool> apply_agent_settings(records::AgentConfig& config, const records::json::Document& body);

}  // namespace tvm::agent
