#pragma once
// The name the agent gives itself in its status and health replies.

#include <string_view>

namespace tvm::agent {

inline constexpr std::string_view kAgentName = "tarvo-vondra-agent";

}  // namespace tvm::agent
