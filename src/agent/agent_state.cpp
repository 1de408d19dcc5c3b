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

void AgentState::set_found(std::vector<records::DiscoveredCentral> found) {
  std::lock_guard<std::mutex> lock(link_mutex_);
  link_.found = std::move(found);
}

void set_agent_link_status(AgentState& state, std::string_view word, std::string_view message) {
  state.update_link([&](AgentLinkStatus& link) {
    link.state = word;
    link.message = message;
  });
}

AgentLinkStatus read_agent_link_status(const AgentState& state) {
  return state.link_copy();
}

}  // namespace tvm::agent
