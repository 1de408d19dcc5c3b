#include "engine/room_poller.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "engine/demo_room.h"
#include "engine/direct_poller.h"
#include "hub/central_state.h"
#include "records/source_kinds.h"
#include "runtime/task.h"

namespace tvm::engine {

namespace {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

bool agent_is_fresh(hub::CentralState& state, const std::string& agent_id,
                    std::chrono::steady_clock::time_point now) {
  const std::optional<hub::AgentInfo> agent = state.agents.find(agent_id);
  if (!agent || !agent->connected || !agent->approved) return false;
  // A last contact that lies ahead of now is fresh.
  return now - agent->lastSeenInstant < kAgentSilenceLimit;
}

boost::asio::awaitable<void> direct_loop(records::Room room, PollContext context, Clock clock,
                                         std::uint16_t vmix_tcp_port) {
  DirectRoomPoller poller(std::move(room), std::move(context), std::move(clock), vmix_tcp_port);
  for (;;) {
    // The sleep is real time whatever clock paces the agent.
    const auto started = std::chrono::steady_clock::now();
    const std::chrono::milliseconds poll = co_await poller.run_cycle();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const auto remaining = poll - elapsed;
    // A cycle that overran its interval still leaves a short pause.
    if (remaining > kShortestPause) {
      co_await runtime::sleep_for(remaining);
    } else {
      co_await runtime::sleep_for(kShortestPause);
    }
  }
}

// The agent brings the readings over its own link; this task only notices
// when it is gone, and checks the destination pages the agent cannot see.
boost::asio::awaitable<void> agent_routed_loop(records::Room room, PollContext context, Clock clock,
                                               std::chrono::milliseconds period) {
  std::optional<std::chrono::steady_clock::time_point> last_pages;
  for (;;) {
    co_await runtime::sleep_for(period);
    const auto now = clock();
    if (!agent_is_fresh(*context.state, room.agentId, now)) {
      records::Sample lost;
      lost.error = "agente da sala sem contato com a central";
      lost.agentLost = true;
      context.evaluate(room.id, std::move(lost));
    }
    if (interval_passed(last_pages, now, kDestinationInterval) && has_page_destinations(room)) {
      last_pages = now;
      const std::shared_ptr<net::HttpClient> client = context.state->httpClient;
      hub::DestinationChecks results = co_await check_room_destinations(*client, room);
      context.state->rooms.put_destination_checks(room.id, std::move(results));
    }
  }
}

// A room that cannot be read is evaluated once, so it shows up classified
// from its configuration; after that only the dashboard is kept fresh.
boost::asio::awaitable<void> idle_loop(records::Room room, PollContext context,
                                       std::chrono::milliseconds period) {
  context.evaluate(room.id, records::Sample());
  for (;;) {
    co_await runtime::sleep_for(period);
    context.state->feed.mark_dirty();
  }
}

}  // namespace

bool room_is_pollable(const records::Room& room) {
  if (!room.enabled) return false;
  if (room.via == records::Via::Agent) return !room.agentId.empty();
  return !base::trim_unicode(room.host).empty() && records::is_readable_kind(room.kind);
}

boost::asio::awaitable<void> poll_room_loop(records::Room room, PollContext context, bool demo) {
  // Not a coroutine itself: the hooks are built here, outside any co_await.
  return poll_room_loop(std::move(room), std::move(context), demo, PollerHooks());
}

boost::asio::awaitable<void> poll_room_loop(records::Room room, PollContext context, bool demo,
                                            PollerHooks hooks) {
  Clock clock = hooks.clock ? std::move(hooks.clock) : Clock([] { return std::chrono::steady_clock::now(); });
  if (demo) {
    co_await run_demo_room(std::move(room), std::move(context));
  } else if (!room_is_pollable(room)) {
    co_await idle_loop(std::move(room), std::move(context), hooks.idlePeriod);
  } else if (room.via == records::Via::Agent) {
    co_await agent_routed_loop(std::move(room), std::move(context), std::move(clock),
                               hooks.agentRoutedPeriod);
  } else {
    co_await direct_loop(std::move(room), std::move(context), std::move(clock), hooks.vmixTcpPort);
  }
}

}  // namespace tvm::engine
