#pragma once
// One WebSocket session from the agent to its central: hello, admission,
// a reading of the room every period, pings, previews. The link supervisor
// runs one session after another.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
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

// The waits of a session; tests shorten them and drive the clock.
struct SessionTimings {
  // Not an aggregate: g++ 12 destroys a braced temporary of one twice.
  SessionTimings() = default;

  // The whole opening of the WebSocket.
  std::chrono::milliseconds connect_limit{5'000};
  std::chrono::steady_clock::duration ping_period = std::chrono::seconds(2);
  // A ping without a pong for longer counts as lost; three such end the
  // session.
  std::chrono::steady_clock::duration pong_wait = std::chrono::seconds(5);
  // Monotonic now of the timers and the round trips; empty: the steady
  // clock. The session waits (real time) for the difference between a
  // tick's instant and this clock's now.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Called whenever the session has served every frame and tick due and is
  // about to wait: the clock's now and the text messages handled so far.
  // Tests learn from it that the session has caught up.
  std::function<void(std::chrono::steady_clock::time_point now, std::uint64_t texts)> caught_up;
};

// Runs one session with the configuration copy the supervisor took; `changes`
// is the supervisor's own receiver of configuration changes.
boost::asio::awaitable<SessionOutcome> run_central_session(std::shared_ptr<AgentState> state,
                                                           records::AgentConfig config,
                                                           runtime::Watch<std::uint64_t>::Receiver& changes);
boost::asio::awaitable<SessionOutcome> run_central_session(std::shared_ptr<AgentState> state,
                                                           records::AgentConfig config,
                                                           runtime::Watch<std::uint64_t>::Receiver& changes,
                                                           SessionTimings timings);

}  // namespace tvm::agent
