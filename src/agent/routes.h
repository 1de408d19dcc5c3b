#pragma once
// The agent's HTTP interface: one table of routes, each with its access rule,
// walked by one registration loop.
//
//   GET  /agent/status       agent token   machine status for the central
//   GET  /agent/file         agent token   size and age of one media file
//   GET  /agent/ui           this machine  the agent's page
//   GET  /agent/api/state    this machine  what the page shows
//   POST /agent/api/config   this machine  settings change
//   POST /agent/api/discover this machine  search for centrals
//   POST /agent/api/show     this machine  show the configuration window
//   GET  /health             open          liveness

#include <memory>

#include "agent/agent_state.h"
#include "net/router.h"

namespace tvm::agent {

inline constexpr std::string_view kLocalOnly = "disponível apenas nesta máquina";

std::shared_ptr<const net::Router> build_agent_router(const std::shared_ptr<AgentState>& state);

}  // namespace tvm::agent
