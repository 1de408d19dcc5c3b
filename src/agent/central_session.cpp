#include "agent/central_session.h"

#include "agent/agent_state.h"

namespace tvm::agent {

boost::asio::awaitable<SessionOutcome> run_central_session(
    std::shared_ptr<AgentState> /*state*/, records::AgentConfig /*config*/,
    runtime::Watch<std::uint64_t>::Receiver& /*changes*/) {
  // The link to the central arrives with the session protocol.
  co_return SessionOutcome{SessionOutcome::Kind::kError, "ligação com a central indisponível"};
}

}  // namespace tvm::agent
