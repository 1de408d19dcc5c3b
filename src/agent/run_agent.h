#pragma once
// The start of the agent mode: agent.json, the HTTP listener, the shared
// state and the HTTP server task.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/cpu_refresher.h"
#include "agent/link_supervisor.h"
#include "base/result.h"

namespace tvm::platform {
class SecretStore;
}  // namespace tvm::platform

namespace tvm::agent {

struct AgentOptions {
  std::filesystem::path dataDir;
  std::uint16_t port = 8799;
  std::string token;
  std::vector<std::string> watch;
  std::optional<std::string> bind;
  AgentServices services;
  // The processor refresher's wait; empty for the real 2 s.
  CpuRefreshPause cpu_pause;
  // The link supervisor's session and pauses; the defaults are the real ones.
  LinkSupervisorOptions link;
  // Seals the secrets of agent.json; empty for the user's key folder
  // (platform::default_secret_key_dir).
  std::shared_ptr<platform::SecretStore> secrets;
};

// The listen address for `--bind`: the text itself when it is a plain IPv4 or
// IPv6 address, else every IPv4 interface.
std::string agent_listen_address(const std::optional<std::string>& bind);

// Loads agent.json (and writes it back: identity and sealed secrets), binds
// the listener, builds the shared state and spawns the processor refresher,
// the HTTP server and the link supervisor on the calling run time. The error
// is the bind's message; nothing runs then.
boost::asio::awaitable<Result<std::shared_ptr<AgentState>>> run_agent(AgentOptions options);

// The orderly end: cancels the tasks run_agent spawned (the listener closes,
// the refresher takes no further reading, the link to the central ends) and
// stops the SRT capture's threads.
void stop_agent(AgentState& state);

}  // namespace tvm::agent
