#pragma once
// One WebSocket session from the agent to its central: hello, admission,
// a reading of the room every period, pings, previews. The link supervisor
// runs one session after another.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "records/agent.h"
#include "runtime/watch.h"

namespace tvm::agent {

struct AgentState;

// How a session ended; the supervisor picks its next step from it.
struct SessionOutcome {
  enum class Kind {
    kRestart,  // the configuration changed (a close frame was sent)
    kEnd,      // the configuration channel closed
    kError,    // `error` holds the text shown after "Sem conexão com a central: "
  };
  Kind kind = Kind::kEnd;
  std::string error;
};

// Runs one session with the configuration copy the supervisor took; `changes`
// is the supervisor's own receiver of configuration changes.
boost::asio::awaitable<SessionOutcome> run_central_session(std::shared_ptr<AgentState> state,
                                                           records::AgentConfig config,
                                                           runtime::Watch<std::uint64_t>::Receiver& changes);

}  // namespace tvm::agent
