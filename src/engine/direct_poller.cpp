/*
 * Runs one polling cycle of a directly read room. The source read, the agent status request and
 * the destination page checks start together and are awaited as one, then the agent's answer is
 * merged into the reading, which also takes the latest page results before it goes to the
 * evaluation. RoomPollState carries the pacing times, the agent failure count and the last answers
 * from cycle to cycle. A step that is not due leaves its optional empty, and the later steps read
 * that as "keep what the last cycle had".
 */
#include "engine/direct_poller.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "engine/destination_check.h"
#include "net/http_client.h"
#include "records/config.h"
#include "records/domain.h"
#include "sources/agent_client.h"
#include "sources/recording_file.h"
#include "sources/source_drivers.h"

namespace tvm::engine {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kAgentInterval{3};
constexpr std::chrono::seconds kAgentBackoffInterval{30};
// From this many failed status requests in a row, agent_interval switches to the back-off; one
// success in merge_agent puts the count back to zero.
constexpr std::uint32_t kAgentFailuresBeforeBackoff = 3;

// Only YouTube and plain HTTP destinations have a page to check; every other kind is skipped by
// check_room_destinations and ignored by has_page_destinations.
bool is_page_kind(const std::string& kind) {
  const auto parsed = records::parse_word<records::DestKind>(kind);
  return parsed == records::DestKind::Youtube || parsed == records::DestKind::Http;
}

}  // namespace

// Each figure is clamped on its own: pollMs 100 gives poll 500 ms and requestTimeout 1500 ms;
// pollMs 8000 gives poll 8000 ms but requestTimeout only 3000 + 1000 = 4000 ms.
CycleFigures cycle_figures(std::uint64_t pollMs, std::uint64_t previewMs) {
  CycleFigures figures;
  figures.poll = std::chrono::milliseconds(std::clamp<std::uint64_t>(pollMs, 500, 10'000));
  figures.previewMs = std::clamp<std::uint64_t>(previewMs, 500, 30'000);
  figures.requestTimeout = std::chrono::milliseconds(std::clamp<std::uint64_t>(pollMs, 500, 3'000) + 1'000);
  return figures;
}

// Failures 0, 1 and 2 give 3 s; 3 and above give 30 s.
std::chrono::seconds agent_interval(std::uint32_t failures) {
  return failures >= kAgentFailuresBeforeBackoff ? kAgentBackoffInterval : kAgentInterval;
}

bool interval_passed(const std::optional<PollInstant>& last, PollInstant now, std::chrono::seconds interval) {
  if (!last) return true;
  // The cast truncates, so 2.9 s since the last check counts as 2 s and does not yet pass a 3 s
  // interval.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last) >= interval;
}

bool has_page_destinations(const records::Room& room) {
  return std::any_of(room.destinations.begin(), room.destinations.end(),
                     [](const records::Destination& d) { return is_page_kind(d.kind); });
}

boost::asio::awaitable<hub::DestinationChecks> check_room_destinations(net::HttpClient& client,
                                                                       records::Room room) {
  hub::DestinationChecks results;
  for (records::Destination& destination : room.destinations) {
    if (!is_page_kind(destination.kind)) continue;
    // The pages are checked one after another, each with the default 8 s timeout; a failed check
    // comes back as a state, not as an exception.
    records::DestinationState checked = co_await check_destination_page(client, destination);
    // The id is copied first because `checked` is moved into the same call, and the order in which
    // the two arguments are evaluated is unspecified.
    std::string id = checked.id;
    results.insert_or_assign(std::move(id), std::move(checked));
  }
  co_return results;
}

DirectRoomPoller::DirectRoomPoller(records::Room room, PollContext context, PollClock clock,
                                   std::uint16_t vmixTcpPort)
    : room_(std::move(room)),
      context_(std::move(context)),
      clock_(std::move(clock)),
      vmixTcpPort_(vmixTcpPort) {
  // An empty clock falls back to the steady clock, so production callers may pass none.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

boost::asio::awaitable<std::chrono::milliseconds> DirectRoomPoller::run_cycle() {
  using namespace boost::asio::experimental::awaitable_operators;

  // Read once per cycle, so a settings change takes effect from the next cycle on.
  const std::pair<std::uint64_t, std::uint64_t> settings =
      context_.state->config.read([](const records::Config& config) {
        return std::make_pair(config.settings.pollMs, config.settings.previewMs);
      });
  const CycleFigures figures = cycle_figures(settings.first, settings.second);
  const PollInstant started = clock_();
  // A room with agentPort 0 has no agent and is never asked.
  const bool agent_due = room_.agentPort != 0 && interval_passed(state_.lastAgentCheckAt, started,
                                                                 agent_interval(state_.agentFailures));
  const bool pages_due = interval_passed(state_.lastDestinationCheckAt, started, kDestinationInterval) &&
                         has_page_destinations(room_);

  // Held for the cycle, so a client replaced meanwhile stays alive under us.
  const std::shared_ptr<net::HttpClient> client = context_.state->httpClient;
  records::Sample reading;
  std::optional<Result<records::AgentStatus>> agent_answer;
  std::optional<hub::DestinationChecks> page_results;
  auto source_step = read_source(*client, figures, reading);
  auto agent_step = ask_agent(*client, agent_due, agent_answer);
  auto pages_step = check_pages(*client, pages_due, page_results);
  // The three steps run concurrently and the cycle waits for all of them to finish.
  co_await (std::move(source_step) && std::move(agent_step) && std::move(pages_step));

  // Runs after the joint wait because it needs the source's rec state and recFile to choose which
  // agent file to fetch.
  co_await merge_agent(*client, std::move(agent_answer), reading);

  if (page_results) {
    // Stamped after the checks end, so the 20 s interval counts from the end of the last round of
    // checks.
    state_.lastDestinationCheckAt = clock_();
    context_.state->rooms.put_destination_checks(room_.id, *page_results);
    state_.destinationResults = std::move(*page_results);
  }
  // Every reading carries the last page results, including cycles that checked nothing, so
  // destination states stay steady between checks.
  reading.destinationStates = state_.destinationResults;
  context_.evaluate(room_.id, std::move(reading));
  co_return figures.poll;
}

boost::asio::awaitable<void> DirectRoomPoller::read_source(net::HttpClient& client, CycleFigures figures,
                                                           records::Sample& reading) {
  sources::SourceReadInputs inputs;
  inputs.client = &client;
  inputs.room = &room_;
  inputs.obs = &state_.obs;
  inputs.requestTimeout = figures.requestTimeout;
  inputs.previewMs = figures.previewMs;
  inputs.vmixTcpPort = vmixTcpPort_;
  inputs.vmixTcpDeadline = kVmixTcpDeadline;
  // A kind word outside the set names no software we can read: its reading
  // is the one of a room without software, "tipo de fonte não suportado".
  const sources::SourceDriver& driver =
      sources::source_driver(room_.kind.known().value_or(records::SourceKind::None));
  auto reading_step = driver.read(inputs);
  reading = co_await std::move(reading_step);
}

boost::asio::awaitable<void> DirectRoomPoller::ask_agent(
    net::HttpClient& client, bool due, std::optional<Result<records::AgentStatus>>& answer) {
  // An empty answer tells merge_agent that the agent was not asked this cycle.
  if (!due) co_return;
  answer.emplace(co_await sources::fetch_agent_status(client, room_.host, room_.agentPort, room_.agentToken));
}

boost::asio::awaitable<void> DirectRoomPoller::check_pages(net::HttpClient& client, bool due,
                                                           std::optional<hub::DestinationChecks>& results) {
  if (!due) co_return;
  results.emplace(co_await check_room_destinations(client, room_));
}

boost::asio::awaitable<std::optional<records::AgentFile>> DirectRoomPoller::fetch_agent_file(
    net::HttpClient& client, std::string path) {
  Result<records::AgentFile> file = co_await sources::fetch_agent_file(client, room_.host, room_.agentPort,
                                                                       room_.agentToken, std::move(path));
  if (!file.ok()) co_return std::nullopt;
  co_return std::move(*file);
}

boost::asio::awaitable<void> DirectRoomPoller::merge_agent(net::HttpClient& client,
                                                           std::optional<Result<records::AgentStatus>> answer,
                                                           records::Sample& reading) {
  // Not asked: the previous status is reused, agentChecked stays false and lastAgentCheckAt is
  // left alone.
  if (!answer) {
    reading.agent = state_.lastAgentStatus;
    co_return;
  }
  // Stamped on failures too, so the next request waits a full interval, 30 s once the back-off
  // applies.
  state_.lastAgentCheckAt = clock_();
  reading.agentChecked = true;
  if (!answer->ok()) {
    // Silent: the back-off is the only trace of a missing agent.
    ++state_.agentFailures;
    // A failed request drops the kept status and file, so later cycles that skip the agent pass on
    // nothing stale.
    state_.lastAgentStatus.reset();
    state_.lastAgentFile.reset();
    co_return;
  }
  state_.agentFailures = 0;
  records::AgentStatus status = std::move(**answer);
  // The file facts are cleared on each answer and fetched again only while the source reports
  // recording.
  state_.lastAgentFile.reset();
  if (reading.rec == records::OutputState::On) {
    // The path the source reports wins; the agent's newest file stands in
    // when the source names none, or when its path cannot be read.
    std::optional<std::string> path = sources::recording_file_to_check(reading, status.files);
    if (path) state_.lastAgentFile = co_await fetch_agent_file(client, *path);
    // The newest agent file is tried only when the reading names a recFile and no file facts were
    // obtained from the chosen path.
    if (!state_.lastAgentFile && reading.recFile) {
      if (std::optional<records::AgentFile> recent = sources::recent_agent_file(status.files)) {
        state_.lastAgentFile = co_await fetch_agent_file(client, recent->path);
      }
    }
  }
  state_.lastAgentStatus = std::move(status);
  reading.agent = state_.lastAgentStatus;
  reading.agentFile = state_.lastAgentFile;
}

}  // namespace tvm::engine
