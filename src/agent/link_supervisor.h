#pragma once
// The link supervisor: the agent task that keeps the agent attached to a
// central while the agent runs. It takes the configured address, or adopts
// the one central the network search finds, runs one central session after
// another, pauses between attempts, and starts over at once when the
// configuration changes.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "agent/agent_state.h"
#include "agent/central_session.h"
#include "records/agent.h"
#include "runtime/watch.h"

namespace tvm::agent {

// One session with the central (run_central_session's shape).
using CentralSessionRun = std::function<boost::asio::awaitable<SessionOutcome>(
    std::shared_ptr<AgentState> state, records::AgentConfig config,
    runtime::Watch<std::uint64_t>::Receiver& changes)>;

// Waits `pause` or until the next configuration change, whichever comes
// first; false once the configuration channel is gone.
using LinkPause = std::function<boost::asio::awaitable<bool>(
    std::chrono::milliseconds pause, runtime::Watch<std::uint64_t>::Receiver& changes)>;

// The real pause: the run time's timer raced against the change.
boost::asio::awaitable<bool> pause_or_change(std::chrono::milliseconds pause,
                                             runtime::Watch<std::uint64_t>::Receiver& changes);

// What the supervisor waits on and runs; tests hand in their own.
struct LinkSupervisorOptions {
  // Empty: run_central_session.
  CentralSessionRun session;
  // Empty: pause_or_change.
  LinkPause pause;
  // After a search that found no central or several.
  std::chrono::milliseconds searchPause{8000};
  // After a session that ended by itself.
  std::chrono::milliseconds retryPause{3000};
};

// Forever, one cycle after another on a fresh copy of the configuration;
// the search is AgentServices::find_centrals. A configuration change ends
// any pause at once. Ends only when its task is cancelled.
boost::asio::awaitable<void> run_central_link(std::shared_ptr<AgentState> state);
boost::asio::awaitable<void> run_central_link(std::shared_ptr<AgentState> state,
                                              LinkSupervisorOptions options);

}  // namespace tvm::agent
