// The room polling task against the simulators and stand-in servers on
// loopback: vMix and OBS rooms read every cycle, a vMix that goes down, the
// TCP fallback, the agent's pacing and recording file, destination pages,
// agent-routed and idle rooms, and a cancelled task letting its connection go.

#include "engine/room_poller.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/direct_poller.h"
#include "engine/engine_test_util.h"
#include "engine/stand_in_server.h"
#include "hub/central_state.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/websocket_server.h"
#include "records/config.h"
#include "records/json/json.h"
#include "runtime/runtime_test_util.h"
#include "simulators/obs_simulator.h"
#include "simulators/vmix_simulator.h"
#include "sources/recording_file.h"

namespace tvm::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using records::Sample;

// The room id every test polls; Readings::add fails the test on any reading for another room.
constexpr std::uint32_t kPolledRoom = 3;
// Three files in one folder: one modified 120 s ago and two modified 5 s ago; b.mp4 is the first
// of the two newest.
constexpr std::string_view kAgentStatus = R"({"agent":"tarvo-vondra-agent","files":[
  {"folder":"D:\\Gravacoes","path":"D:\\Gravacoes\\antigo.mp4","size":10,"modifiedAgoS":120},
  {"folder":"D:\\Gravacoes","path":"D:\\Gravacoes\\b.mp4","size":20,"modifiedAgoS":5},
  {"folder":"D:\\Gravacoes","path":"D:\\Gravacoes\\c.mp4","size":30,"modifiedAgoS":5}]})";

// The readings a task hands over, for a test thread to wait on.
class Readings {
 public:
  // Wakes every thread in wait_for, which checks the count again itself.
  void add(std::uint32_t room_id, Sample sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(room_id, kPolledRoom);
    list_.push_back(std::move(sample));
    arrived_.notify_all();
  }
  // The first `n` readings; fails the test when they do not come in time.
  std::vector<Sample> wait_for(std::size_t n) {
    // Waits up to 15 s and then returns a copy of the whole list, which may hold more than n
    // readings.
    std::unique_lock<std::mutex> lock(mutex_);
    EXPECT_TRUE(arrived_.wait_for(lock, 15s, [&] { return list_.size() >= n; }))
        << "readings: " << list_.size();
    return list_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Sample> list_;
};

// agentPort 0 means no agent is asked unless a test sets a port; kind is parsed from text, so
// tests can also pass kinds that have no poller.
records::Room room_at(std::string kind, std::uint16_t port) {
  records::Room room;
  room.id = kPolledRoom;
  room.name = "Sala 03";
  room.kind = decltype(room.kind)::from_text(std::move(kind));
  room.host = "127.0.0.1";
  room.port = port;
  room.agentPort = 0;
  return room;
}

class RoomPollerTest : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // The state gets its own HTTP client on the test run time, and a 500 ms poll period.
    state_ = std::make_shared<hub::CentralState>();
    state_->httpClient = std::make_shared<net::HttpClient>(runtime_->io_context());
    state_->config.update([](records::Config& c) { c.settings.pollMs = 500; });
    server_ = std::make_unique<testing::StandInServer>(*runtime_);
    readings_ = std::make_shared<Readings>();
    context_.state = state_;
    // The callback holds its own shared pointer to Readings, so a task that is still running never
    // writes into a freed list.
    context_.evaluate = [readings = readings_](std::uint32_t id, Sample s) {
      readings->add(id, std::move(s));
    };
  }
  void TearDown() override {
    for (const auto& task : tasks_) task.cancel();
    tasks_.clear();
    server_.reset();
    state_->httpClient.reset();
    RuntimeTest::TearDown();
  }

  runtime::TaskHandle<void> start(records::Room room, PollerHooks hooks = {}) {
    // The handle is also kept in tasks_, so TearDown cancels every task a test started.
    tasks_.push_back(
        runtime::spawn(*runtime_, poll_room_loop(std::move(room), context_, false, std::move(hooks))));
    return tasks_.back();
  }

  simulators::SimulatorInstance vmix(std::uint16_t http_port = 0, std::uint16_t tcp_port = 0) {
    auto started = simulators::start_vmix_simulator_instance(*runtime_, 0, http_port, tcp_port);
    // A failed start returns an empty instance, which the tests catch by asserting a non-zero
    // httpPort.
    if (!started.ok()) return {};
    return *started;
  }

  void control(const simulators::SimulatorInstance& instance, std::string name, std::string value) {
    EXPECT_TRUE(testing::switched(run(state_->httpClient->send(
        testing::simulator_control(instance.httpPort, std::move(name), std::move(value))))));
  }

  // A direct poller whose pacing clock the test moves.
  std::unique_ptr<DirectRoomPoller> direct(records::Room room, std::uint16_t tcp_port = 8099) {
    // The poller reads time from now_, so a test decides exactly when each cycle happens; the
    // default TCP port matches PollerHooks' default of 8099.
    return std::make_unique<DirectRoomPoller>(
        std::move(room), context_, [this] { return now_; }, tcp_port);
  }
  Sample cycle(DirectRoomPoller& poller, std::chrono::milliseconds at) {
    // Each `at` is an offset from one fixed instant, so offsets from 0 ms up compare the way the
    // tests expect.
    now_ = PollInstant(1000h) + at;
    const std::size_t before = readings_->size();
    run(poller.run_cycle());
    // One cycle hands over exactly one reading; the test waits for it and returns it.
    return readings_->wait_for(before + 1).back();
  }

  std::shared_ptr<hub::CentralState> state_;
  std::unique_ptr<testing::StandInServer> server_;
  std::shared_ptr<Readings> readings_;
  PollContext context_;
  PollInstant now_{};
  std::vector<runtime::TaskHandle<void>> tasks_;
};

TEST(RoomPollerRulesTest, WhichRoomsArePollable) {
  struct Case {
    const char* what;
    void (*edit)(records::Room&);
    bool pollable;
  };
  // Kinds must match in lower case, an agent route needs an agent id but no host, and a via parsed
  // from "Agent" stays direct.
  const Case cases[] = {
      {"vmix with a host", [](records::Room&) {}, true},
      {"obs with a host", [](records::Room& r) { r.kind = tvm::records::SourceKind::Obs; }, true},
      {"disabled", [](records::Room& r) { r.enabled = false; }, false},
      {"blank host", [](records::Room& r) { r.host = " \t "; }, false},
      {"kind in capitals", [](records::Room& r) { r.kind = decltype(r.kind)::from_text("VMIX"); }, false},
      {"other kind", [](records::Room& r) { r.kind = decltype(r.kind)::from_text("ndi"); }, false},
      {"agent with identity, no host",
       [](records::Room& r) { r.via = tvm::records::Via::Agent, r.agentId = "ag1", r.host = ""; }, true},
      {"agent without identity", [](records::Room& r) { r.via = tvm::records::Via::Agent; }, false},
      {"via Agent is direct",
       [](records::Room& r) { r.via = decltype(r.via)::from_text("Agent"), r.agentId = "ag1", r.host = ""; },
       false},
      {"disabled agent room",
       [](records::Room& r) { r.via = tvm::records::Via::Agent, r.agentId = "ag1", r.enabled = false; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    records::Room room = room_at("vmix", 8088);
    c.edit(room);
    EXPECT_EQ(room_is_pollable(room), c.pollable);
  }
}

TEST(RoomPollerRulesTest, CycleFiguresAgentPacingAndTheRecentFile) {
  struct Figures {
    std::uint64_t pollMs, previewMs;
    std::int64_t poll, preview, timeout;
  };
  // Each row is pollMs and previewMs, then the poll, preview and request time-out in milliseconds;
  // 100 and 0 give 500, 500 and 1500, while 20000 and 60000 are held to 10000, 30000 and 4000.
  const Figures figures[] = {
      {100, 0, 500, 500, 1500}, {20000, 60000, 10000, 30000, 4000}, {2500, 2000, 2500, 2000, 3500}};
  for (const Figures& f : figures) {
    const CycleFigures got = cycle_figures(f.pollMs, f.previewMs);
    EXPECT_EQ(got.poll.count(), f.poll);
    EXPECT_EQ(got.previewMs, static_cast<std::uint64_t>(f.preview));
    EXPECT_EQ(got.requestTimeout.count(), f.timeout);
  }

  // Fewer than three failures paces the agent every 3 s; three or more slow it to 30 s.
  EXPECT_EQ(agent_interval(2), 3s);
  EXPECT_EQ(agent_interval(3), 30s);
  const PollInstant t0(1000h);
  EXPECT_TRUE(interval_passed(std::nullopt, t0, 3s));
  // 2999 ms is not yet 3 s: only whole seconds count.
  EXPECT_FALSE(interval_passed(t0, t0 + 2999ms, 3s)) << "whole seconds only";
  EXPECT_TRUE(interval_passed(t0, t0 + 3s, 3s));

  records::AgentStatus status;
  EXPECT_FALSE(sources::recent_agent_file(status.files));
  auto file = [](std::string path, std::uint64_t ago) {
    records::AgentFile f;
    f.path = std::move(path);
    f.modifiedAgoS = ago;
    return f;
  };
  // A file modified 119 s ago is recent and one 120 s ago is not, so b is picked and a alone gives
  // nothing.
  status.files = {file("a", 120), file("b", 119)};
  EXPECT_EQ(sources::recent_agent_file(status.files)->path, "b") << "119 s is recent, 120 s is not";
  status.files = {file("a", 120), file("b", 7), file("c", 3), file("d", 3)};
  EXPECT_EQ(sources::recent_agent_file(status.files)->path, "c") << "the first of the newest";
  status.files = {file("a", 120)};
  EXPECT_FALSE(sources::recent_agent_file(status.files));
}

TEST_F(RoomPollerTest, AVmixRoomIsReadEveryCycleUntilItGoesDown) {
  const simulators::SimulatorInstance instance = vmix();
  ASSERT_NE(instance.httpPort, 0);
  records::Room room = room_at("vmix", instance.httpPort);
  room.srtInputs = {"SRT Remoto"};
  PollerHooks hooks;
  // Pointing the TCP fallback at this instance makes a down simulator fail on both routes.
  hooks.vmixTcpPort = instance.tcpPort;  // a down instance fails its TCP API too
  start(room, hooks);

  for (const Sample& s : readings_->wait_for(2)) {
    EXPECT_TRUE(s.ok) << s.error.value_or("");
    EXPECT_EQ(s.software, "vMix");
    EXPECT_EQ(s.rec.word(), "on");
    ASSERT_EQ(s.srtDetail.size(), 1u);
    EXPECT_EQ(s.srtDetail[0].state.word(), "on");
    EXPECT_FALSE(s.agentChecked) << "agentPort 0 never asks an agent";
  }

  control(instance, "down", "1");
  // Counted after the switch, so the loop below looks only at readings that follow it.
  const std::size_t before = readings_->size();
  // The reading in flight when the switch flipped may still be good.
  Sample failed;
  // Up to three readings are checked, stopping at the first that failed.
  for (std::size_t n = before + 1; n <= before + 3; ++n) {
    failed = readings_->wait_for(n).back();
    if (!failed.ok) break;
  }
  EXPECT_FALSE(failed.ok);
  // The Web Controller's error, not the TCP API's.
  EXPECT_EQ(failed.error, "tempo esgotado (sem resposta)");
  // A failed reading carries no recording word.
  EXPECT_EQ(failed.rec.word(), "");
}

TEST_F(RoomPollerTest, TheTcpFallbackGivesAGoodReading) {
  EXPECT_EQ(PollerHooks{}.vmixTcpPort, 8099) << "vMix's own TCP API port unless a test points elsewhere";
  const simulators::SimulatorInstance instance = vmix();
  ASSERT_NE(instance.httpPort, 0);
  std::uint16_t closed_port = 0;
  {
    auto closed = net::bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(closed.ok());
    closed_port = closed->port();
  }
  // The host text's own scheme, port and path are dropped for TCP.
  records::Room room = room_at("vmix", instance.httpPort);
  // The host text carries a scheme, the closed port and a path; the TCP fallback still reaches the
  // simulator, so only the host part is used.
  room.host = "http://127.0.0.1:" + std::to_string(closed_port) + "/api";
  PollerHooks hooks;
  hooks.vmixTcpPort = instance.tcpPort;
  start(room, hooks);
  const Sample s = readings_->wait_for(1).front();
  EXPECT_TRUE(s.ok) << s.error.value_or("");
  EXPECT_EQ(s.software, "vMix");
  EXPECT_EQ(s.rec.word(), "on");
}

TEST_F(RoomPollerTest, AnObsRoomGivesAFullReadingWithAScreenshotAndTheAgentsRecentFile) {
  simulators::ObsSimulatorSettings settings;
  settings.password = "pelut";
  const auto port = simulators::start_obs_simulator(*runtime_, "127.0.0.1", 0, settings);
  ASSERT_TRUE(port.ok()) << port.error();
  server_->reply("/agent/status", net::Response::json(200, std::string(kAgentStatus)));
  // Answers any file request with that same path, so the reading shows which path was asked for.
  server_->answer("/agent/file", [](const std::map<std::string, std::string>& query) {
    records::AgentFile file;
    file.path = query.at("path");
    return net::Response::json(200, records::json::write_text(file));
  });
  records::Room room = room_at("obs", *port);
  room.password = "pelut";
  room.preview.kind = "auto";
  room.agentPort = server_->port();
  start(room);

  const Sample s = readings_->wait_for(1).front();
  EXPECT_TRUE(s.ok) << s.error.value_or("");
  EXPECT_EQ(s.software, "OBS");
  EXPECT_EQ(s.rec.word(), "on");
  // OBS has no multi-recording word to give, so the reading shows "na".
  EXPECT_EQ(s.multi.word(), "na");
  EXPECT_TRUE(s.program);
  ASSERT_TRUE(s.previewImage);
  EXPECT_GT(s.previewImage->size(), 100u);
  EXPECT_TRUE(s.agentChecked);
  ASSERT_TRUE(s.agent);
  // OBS names no recording file: the newest watched file stands in.
  ASSERT_TRUE(s.agentFile);
  // b.mp4 is picked over c.mp4, which is equally new, because it comes first.
  EXPECT_EQ(s.agentFile->path, "D:\\Gravacoes\\b.mp4");
}

TEST_F(RoomPollerTest, TheAgentIsAskedEvery3sThenEvery30sAfterThreeFailures) {
  server_->reply("/agent/status", net::Response::json(500, "{}"));
  // The agent answers 500 throughout this stage, and no source is read, so each cycle's error is
  // the unsupported-kind text.
  records::Room room = room_at("ndi", 1);  // no source to read: only the agent goes out
  room.agentPort = server_->port();
  auto poller = direct(room);
  auto asks = [&] { return server_->count("/agent/status"); };

  struct Step {
    std::int64_t at_ms;
    bool asked;
    std::uint32_t failures;
  };
  // Each row is a time, whether the agent was asked, and the failure count after it: asks at 0,
  // 3000 and 6000 ms reach three failures, so the next ask waits 30 s, until 36000 ms.
  const Step failing[] = {{0, true, 1},     {2999, false, 1},  {3000, true, 2}, {6000, true, 3},
                          {9000, false, 3}, {35999, false, 3}, {36000, true, 4}};
  for (const Step& step : failing) {
    SCOPED_TRACE(step.at_ms);
    const std::size_t before = asks();
    const Sample s = cycle(*poller, std::chrono::milliseconds(step.at_ms));
    EXPECT_EQ(asks() - before, step.asked ? 1u : 0u);
    EXPECT_EQ(s.agentChecked, step.asked);
    EXPECT_FALSE(s.agent);
    EXPECT_EQ(poller->state().agentFailures, step.failures);
    EXPECT_EQ(s.error, "tipo de fonte não suportado");
  }

  // One success, and the pace is back to 3 s.
  server_->reply("/agent/status", net::Response::json(200, std::string(kAgentStatus)));
  // Although the agent now answers, 65999 ms is still inside the 30 s pace counted from 36000, so
  // it is not asked.
  EXPECT_FALSE(cycle(*poller, 65999ms).agentChecked);
  const Sample good = cycle(*poller, 66000ms);
  EXPECT_TRUE(good.agentChecked);
  EXPECT_TRUE(good.agent);
  EXPECT_EQ(poller->state().agentFailures, 0u);
  // Nothing records in this room, so no file is asked even after a good status.
  EXPECT_FALSE(good.agentFile) << "nothing records: no file is asked";
  const Sample between = cycle(*poller, 68000ms);
  EXPECT_FALSE(between.agentChecked);
  // Between asks the last good status is carried, and after one success the pace is 3 s again: not
  // asked at 68000 ms, asked at 69000 ms.
  EXPECT_TRUE(between.agent) << "the last good status is carried";
  EXPECT_TRUE(cycle(*poller, 69000ms).agentChecked);
}

TEST_F(RoomPollerTest, TheRecordingFileIsTheSourcesPathOrElseTheAgentsNewestFile) {
  const simulators::SimulatorInstance instance = vmix();
  ASSERT_NE(instance.httpPort, 0);
  const std::string vmix_path = "C:\\Gravacoes\\sala01.mp4";
  server_->reply("/agent/status", net::Response::json(200, std::string(kAgentStatus)));
  bool knows_vmix_path = true;
  server_->answer("/agent/file", [&](const std::map<std::string, std::string>& query) {
    const std::string& path = query.at("path");
    if (path == vmix_path && !knows_vmix_path) return net::Response::json(404, "{}");
    records::AgentFile file;
    file.path = path;
    file.size = 99;
    return net::Response::json(200, records::json::write_text(file));
  });
  records::Room room = room_at("vmix", instance.httpPort);
  room.agentPort = server_->port();
  auto poller = direct(room, instance.tcpPort);
  // The paths the poller asked the agent about, in request order.
  auto files_asked = [&] {
    std::vector<std::string> paths;
    for (const testing::SeenRequest& r : server_->seen())
      if (r.path == "/agent/file") paths.push_back(r.query.at("path"));
    return paths;
  };

  // The first cycle asks the agent, takes vMix's own recording path, and asks the agent for that
  // file.
  Sample s = cycle(*poller, 0ms);
  ASSERT_TRUE(s.ok) << s.error.value_or("");
  EXPECT_EQ(s.recFile, vmix_path);
  ASSERT_TRUE(s.agentFile);
  EXPECT_EQ(s.agentFile->path, vmix_path);
  EXPECT_EQ(files_asked(), (std::vector<std::string>{vmix_path}));

  // A cycle that does not ask the agent carries its status, not its file.
  s = cycle(*poller, 1000ms);
  EXPECT_FALSE(s.agentChecked);
  EXPECT_TRUE(s.agent);
  EXPECT_FALSE(s.agentFile);

  // The agent cannot read vMix's path: its newest recent file instead.
  knows_vmix_path = false;
  // At 3000 ms the agent is asked again; vMix's path now gets a 404, so a second request goes out
  // for b.mp4, the newest recent file.
  s = cycle(*poller, 3000ms);
  ASSERT_TRUE(s.agentFile);
  EXPECT_EQ(s.agentFile->path, "D:\\Gravacoes\\b.mp4");
  EXPECT_EQ(files_asked(), (std::vector<std::string>{vmix_path, vmix_path, "D:\\Gravacoes\\b.mp4"}));

  // Not recording: no file is asked at all.
  control(instance, "rec", "0");
  // With recording off the agent is still asked for its status, but no file is requested, so the
  // count stays at 3.
  s = cycle(*poller, 6000ms);
  EXPECT_TRUE(s.agentChecked);
  EXPECT_EQ(s.rec.word(), "off");
  EXPECT_FALSE(s.agentFile);
  EXPECT_EQ(files_asked().size(), 3u);
}

TEST_F(RoomPollerTest, DestinationPagesAreCheckedEvery20sAndCarriedInEveryReading) {
  server_->reply("/ok", net::Response::text(200, ""));
  server_->reply("/fora", net::Response::text(503, ""));
  server_->reply("/live", net::Response::text(200, R"("isLive":true)"));
  auto destination = [&](std::string id, std::string kind, std::string path) {
    records::Destination d;
    d.id = std::move(id);
    d.kind = std::move(kind);
    d.url = server_->url(path);
    return d;
  };
  records::Room room = room_at("ndi", 1);
  // Two "a" destinations, a manual one and a page that reports live: only the three non-manual
  // pages are requested.
  room.destinations = {destination("a", "http", "/ok"), destination("a", "http", "/fora"),
                       destination("b", "manual", "/ok"), destination("c", "youtube", "/live")};
  auto poller = direct(room);

  const Sample first = cycle(*poller, 0ms);
  const hub::DestinationChecks stored = state_->rooms.destination_checks(kPolledRoom);
  ASSERT_EQ(stored.size(), 2u);
  // Both "a" pages are checked, and the 503 from the later one replaces the first result under the
  // shared id.
  EXPECT_EQ(stored.at("a").detail, "HTTP 503") << "the later destination of the same id wins";
  EXPECT_EQ(records::word_of(stored.at("c").state), "on");
  EXPECT_EQ(first.destinationStates, stored);
  const std::size_t asked = server_->seen().size();
  EXPECT_EQ(asked, 3u);

  // At 19999 ms no page is asked and the stored checks are carried; at 20000 ms all three are
  // asked again, doubling the count.
  EXPECT_EQ(cycle(*poller, 19999ms).destinationStates, stored);
  EXPECT_EQ(server_->seen().size(), asked);
  cycle(*poller, 20000ms);
  EXPECT_EQ(server_->seen().size(), 2 * asked);

  // A room without page destinations never asks nor stores.
  records::Room manual = room_at("ndi", 1);
  manual.id = kPolledRoom;
  manual.destinations = {destination("b", "manual", "/ok")};
  // The stored checks are emptied first, so an empty result shows this poller neither checked nor
  // wrote anything.
  state_->rooms.put_destination_checks(kPolledRoom, {});
  auto quiet = direct(manual);
  EXPECT_TRUE(cycle(*quiet, 0ms).destinationStates.empty());
  EXPECT_EQ(server_->seen().size(), 2 * asked);
}

TEST_F(RoomPollerTest, AnAgentRoomReportsItsAgentLostUnlessItIsConnectedApprovedAndRecent) {
  records::Room room = room_at("vmix", 1);
  room.via = tvm::records::Via::Agent;
  room.agentId = "ag-1";
  room.destinations.emplace_back();
  room.destinations.back().id = "d";
  room.destinations.back().kind = "http";
  room.destinations.back().url = server_->url("/ok");
  server_->reply("/ok", net::Response::text(200, ""));
  hub::AgentInfo agent;
  agent.agentId = "ag-1";
  agent.connected = true;
  agent.approved = false;
  // Connected and seen recently, but not approved, which is enough for the room to report its
  // agent lost.
  agent.lastSeenInstant = std::chrono::steady_clock::now() + 1h;  // ahead of now counts as recent
  state_->agents.put(agent);
  PollerHooks hooks;
  // A short routed period, so the task produces readings within the test's wait.
  hooks.agentRoutedPeriod = 10ms;
  runtime::TaskHandle<void> task = start(room, hooks);

  const Sample lost = readings_->wait_for(2).back();
  EXPECT_EQ(lost.error, "agente da sala sem contato com a central");
  EXPECT_TRUE(lost.agentLost);
  EXPECT_FALSE(lost.ok);
  // Destination pages are checked even while the agent is lost.
  EXPECT_EQ(records::word_of(state_->rooms.destination_checks(kPolledRoom).at("d").state), "on");
  task.cancel();
  // The first task is fully ended before the second starts, so the checks awaited below can only
  // come from the new task.
  run(task.join());

  // Approved and heard from: no reading of its own, only the pages.
  agent.approved = true;
  state_->agents.put(agent);
  // Emptied so the wait below ends only once the new task has checked the page.
  state_->rooms.put_destination_checks(kPolledRoom, {});
  const std::size_t before = readings_->size();
  start(room, hooks);
  run(runtime::testing::until([&] { return !state_->rooms.destination_checks(kPolledRoom).empty(); }));
  // With the agent approved the task only checks pages; no reading is handed over.
  EXPECT_EQ(readings_->size(), before);
}

TEST_F(RoomPollerTest, ARoomThatCannotBePolledIsEvaluatedOnceThenKeepsTheDashboardFresh) {
  records::Room room = room_at("vmix", 1);
  room.enabled = false;
  PollerHooks hooks;
  hooks.idlePeriod = 5ms;
  // An earlier dirty mark is taken, so each mark waited for below comes from the idle task.
  state_->feed.take_dirty();
  start(room, hooks);
  // The single reading for a room that cannot be polled is a default-built Sample.
  EXPECT_EQ(readings_->wait_for(1).front(), Sample());
  for (int mark = 0; mark < 3; ++mark)
    run(runtime::testing::until([&] { return state_->feed.take_dirty(); }));
  EXPECT_EQ(readings_->size(), 1u);
}

// Accepts one connection, never answers, and reports when the peer ends it.
asio::awaitable<void> hold_one_connection(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                          std::shared_ptr<std::promise<void>> accepted,
                                          std::shared_ptr<std::promise<void>> ended) {
  asio::ip::tcp::socket socket = co_await acceptor->async_accept(asio::use_awaitable);
  accepted->set_value();
  char buffer[512];
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  ended->set_value();
}

TEST_F(RoomPollerTest, CancellingThePollerClosesTheConnectionItIsWaitingOn) {
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
      runtime_->io_context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto accepted = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> accepted_seen = accepted->get_future();
  std::future<void> end_seen = ended->get_future();
  runtime::TaskHandle<void> server =
      runtime::spawn(*runtime_, hold_one_connection(acceptor, accepted, ended));
  // The longest request time-out (4 s), so only the cancellation can end the
  // exchange before the wait below gives up.
  state_->config.update([](records::Config& c) { c.settings.pollMs = 10'000; });
  runtime::TaskHandle<void> task = start(room_at("vmix", acceptor->local_endpoint().port()));
  // The poller is connected and waiting on a server that never answers.
  ASSERT_EQ(accepted_seen.wait_for(10s), std::future_status::ready);
  task.cancel();
  EXPECT_EQ(end_seen.wait_for(3s), std::future_status::ready) << "the connection outlived its task";
  // A reading cancelled mid-request never reaches the evaluation.
  EXPECT_EQ(readings_->size(), 0u) << "the reading in flight is dropped";
  server.cancel();
}

// The OBS simulator's session, counted while it lasts: it ends when the
// client's connection does.
struct LiveSessions {
  // Number of OBS sessions currently open on the simulator.
  std::atomic<int> count{0};
};
struct SessionMark {
  // Counts the session in on construction and out on destruction; copying is deleted so no count
  // is taken twice.
  explicit SessionMark(std::shared_ptr<LiveSessions> live) : live_(std::move(live)) { ++live_->count; }
  ~SessionMark() { --live_->count; }
  SessionMark(const SessionMark&) = delete;
  SessionMark& operator=(const SessionMark&) = delete;

 private:
  std::shared_ptr<LiveSessions> live_;
};

asio::awaitable<void> counted_obs_session(net::WsConnection ws, std::shared_ptr<LiveSessions> live,
                                          std::shared_ptr<const simulators::ObsSimulatorSettings> settings,
                                          std::shared_ptr<const simulators::ObsRecordingSwitch> recording) {
  // The mark lives until the simulator's session returns, which happens when the client's
  // connection ends.
  const SessionMark mark(std::move(live));
  co_await simulators::serve_obs_simulator_session(std::move(ws), std::move(settings), std::move(recording));
}

TEST_F(RoomPollerTest, CancellingAnObsPollerEndsItsSessionOnTheSimulator) {
  auto listener = net::bind_listener("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  const std::uint16_t port = listener->port();
  auto live = std::make_shared<LiveSessions>();
  auto settings = std::make_shared<const simulators::ObsSimulatorSettings>();
  auto recording = std::make_shared<const simulators::ObsRecordingSwitch>();
  net::WsServerOptions options;
  options.subprotocols = {std::string(simulators::kObsJsonSubprotocol)};
  // Every accepted connection is served by the counted OBS session, with the OBS subprotocol
  // offered.
  net::WsSessionHandler session = [live, settings, recording](net::WsConnection ws, const net::Request&) {
    return counted_obs_session(std::move(ws), live, settings, recording);
  };
  runtime::TaskHandle<Result<void>> server = runtime::spawn(
      *runtime_, net::serve_websocket(std::move(*listener), std::move(session), std::move(options)));

  records::Room room = room_at("obs", port);
  room.password = std::string(simulators::kObsSimulatorDefaultPassword);
  runtime::TaskHandle<void> task = start(room);
  // Two good readings from a single session show that the poller keeps its link open between
  // readings.
  ASSERT_TRUE(readings_->wait_for(2).back().ok) << "the link is kept open between readings";
  EXPECT_EQ(live->count.load(), 1);
  task.cancel();
  // After cancellation the session count must fall back to zero.
  run(runtime::testing::until([&] { return live->count.load() == 0; }));
  server.cancel();
}

}  // namespace
}  // namespace tvm::engine
