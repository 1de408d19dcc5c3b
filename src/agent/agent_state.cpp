/*
 * Implements AgentState's locked accessors and its SRT capture slot. The config and the link
 * status are copied out or replaced under their own mutexes. The slot holds one running capture
 * keyed by its port list and starts a new one only when the key changes.
 */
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

SrtCaptureReading AgentState::read_srt_capture(std::string_view srt_ports) {
  if (!services.start_srt_capture) return {};
  std::vector<std::uint16_t> ports = split_list_tokens(srt_ports);
  std::string key = srt_capture_key(ports);
  std::shared_ptr<SrtCapture> capture;
  std::shared_ptr<SrtCapture> replaced;
  {
    std::lock_guard<std::mutex> lock(srt_mutex_);
    // Ports giving the same key reuse the running capture; another key, or an empty slot, starts a
    // new capture.
    if (!srt_capture_ || srt_key_ != key) {
      replaced = std::move(srt_capture_);
      srt_capture_ = services.start_srt_capture(std::move(ports));
      srt_key_ = std::move(key);
    }
    capture = srt_capture_;
  }
  // The old capture is released after the lock, so its stop and join never hold srt_mutex_.
  replaced.reset();
  // A starter that returned null gives an empty reading.
  if (!capture) return {};
  return capture->reading(SrtClock::now());
}

void AgentState::clear_srt_capture() {
  std::shared_ptr<SrtCapture> cleared;
  {
    std::lock_guard<std::mutex> lock(srt_mutex_);
    cleared = std::move(srt_capture_);
    // cleared goes out of scope after the lock, so the capture is released outside it.
    srt_key_.clear();
  }
}

void set_agent_link_status(AgentState& state, AgentLinkState link_state, std::string_view message) {
  state.update_link([&](AgentLinkStatus& link) {
    link.state = link_state;
    link.message = message;
  });
}

AgentLinkStatus read_agent_link_status(const AgentState& state) {
  return state.link_copy();
}

}  // namespace tvm::agent
