#pragma once
// The agent's page (src/agent/web/agent.html), built into the executable at
// build time by scripts/embed_resources.cmake.

#include <string_view>

namespace tvm::agent {

std::string_view agent_page();

}  // namespace tvm::agent
