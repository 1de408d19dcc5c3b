#pragma once
// The agent's page as stored in src/agent/web/, byte for byte.

#include <string_view>

namespace tvm::agent::web {

extern const std::string_view kAgentHtml;

}  // namespace tvm::agent::web
