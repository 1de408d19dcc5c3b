#pragma once
// One cycle of a directly polled room (vMix or OBS read by the central):
// the source, the room's agent and its destination pages read side by side,
// merged into one reading and handed to the evaluation. The state kept from
// cycle to cycle lives in the poller, private to the room's task.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "engine/poll_context.h"
#include "hub/central_state.h"
#include "records/agent.h"
#include "records/live.h"
#include "records/room.h"
#include "sources/obs_status.h"

namespace tvm::engine {

using PollInstant = std::chrono::steady_clock::time_point;
// Monotonic now; the pacing of the agent and of the destination pages is
// judged by it, so tests can move it by hand.
using PollClock = std::function<PollInstant()>;

// The settings' intervals as one cycle uses them.
struct CycleFigures {
  std::chrono::milliseconds poll;            // 500..10000
  std::uint64_t previewMs = 0;               // 500..30000
  std::chrono::milliseconds requestTimeout;  // 1500..4000
};
CycleFigures cycle_figures(std::uint64_t pollMs, std::uint64_t previewMs);

inline constexpr std::chrono::milliseconds kVmixTcpDeadline{1500};
inline constexpr std::chrono::seconds kDestinationInterval{20};
inline constexpr std::chrono::milliseconds kShortestPause{150};

// 3 s, or 30 s from the third failed status request in a row.
std::chrono::seconds agent_interval(std::uint32_t failures);
// Whether the whole seconds from `last` to `now` reach `interval`; always
// when there was no `last`.
bool interval_passed(const std::optional<PollInstant>& last, PollInstant now, std::chrono::seconds interval);
// Whether the room has a destination whose page can be checked.
bool has_page_destinations(const records::Room& room);

// The destination pages of the room, one after the other in the room's order
// (a later destination with the same id replaces the earlier result).
boost::asio::awaitable<hub::DestinationChecks> check_room_destinations(net::HttpClient& client,
                                                                       records::Room room);

struct RoomPollState {
  sources::ObsLinkState obs;
  std::optional<PollInstant> lastAgentCheckAt;
  std::uint32_t agentFailures = 0;
  std::optional<records::AgentStatus> lastAgentStatus;
  std::optional<records::AgentFile> lastAgentFile;
  std::optional<PollInstant> lastDestinationCheckAt;
  hub::DestinationChecks destinationResults;
};

class DirectRoomPoller {
 public:
  // `vmixTcpPort`: vMix's TCP API, tried when its Web Controller fails.
  DirectRoomPoller(records::Room room, PollContext context, PollClock clock, std::uint16_t vmixTcpPort);

  // One cycle, up to and including the hand-over of its reading; returns the
  // cycle's poll interval.
  boost::asio::awaitable<std::chrono::milliseconds> run_cycle();

  const RoomPollState& state() const { return state_; }

 private:
  boost::asio::awaitable<void> read_source(net::HttpClient& client, CycleFigures figures,
                                           records::Sample& reading);
  boost::asio::awaitable<void> ask_agent(net::HttpClient& client, bool due,
                                         std::optional<Result<records::AgentStatus>>& answer);
  boost::asio::awaitable<void> check_pages(net::HttpClient& client, bool due,
                                           std::optional<hub::DestinationChecks>& results);
  // The agent's facts of one file; nothing when it could not give them.
  boost::asio::awaitable<std::optional<records::AgentFile>> fetch_agent_file(net::HttpClient& client,
                                                                             std::string path);
  boost::asio::awaitable<void> merge_agent(net::HttpClient& client,
                                           std::optional<Result<records::AgentStatus>> answer,
                                           records::Sample& reading);

  records::Room room_;
  PollContext context_;
  PollClock clock_;
  std::uint16_t vmixTcpPort_;
  RoomPollState state_;
};

}  // namespace tvm::engine
