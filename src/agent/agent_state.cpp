#include "agent/agent_state.h"

#include <utility>

namespace tvm::agent {

records::AgentConfig AgentState::config_copy() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return config_;
}

void AgentState::set_config(records::AgentConfig config) {
  std::lock_guard<std::mutex> lock(config_mutex_);
  config_ = std::move(config);
}

AgentLinkStatus AgentState::link_copy() const {
  std::lock_guard<std::mutex> lock(link_mutex_);
  return link_;
}

void AgentState::set_found(std::vector<FoundCentral> found) {
  std::lock_guard<std::mutex> lock(link_mutex_);
  link_.found = std::move(found);
}

}  // namespace tvm::agent
