// The central and the room agent together, in one process on 127.0.0.1: the
// agent's link supervisor and central session against the central's agent
// link, admission, evaluation and API, with the vMix and OBS simulators as
// the machine's software. Every wait polls the central or the agent with a
// deadline; nothing is timed.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_state.h"
#include "agent/agent_test_util.h"
#include "agent/link_harness.h"
#include "agent/run_agent.h"
#include "records/agent.h"
#include "runtime/runtime.h"
#include "simulators/obs_simulator.h"
#include "simulators/vmix_simulator.h"

namespace tvm::agent {
namespace {

using testing::eventually;
using testing::Json;
using testing::LiveCentral;
using namespace std::chrono_literals;

constexpr std::string_view kCentralKey = "PAR234";
constexpr std::string_view kObsPassword = "senha-obs";
constexpr std::uint32_t kRoomId = 1;

// The central's configuration: agents accepted, a pairing key, no automatic
// acceptance, and one free room whose name the agents ask for.
std::string central_config(std::uint64_t poll_ms) {
  return fmt::format(
      R"({{"mode":"real","event":{{"name":"Congresso"}},)"
      R"("settings":{{"acceptAgents":true,"autoAcceptAgents":false,"agentKey":"{}","pollMs":{}}},)"
      R"("rooms":[{{"id":{},"name":"Sala 01"}}]}})",
      kCentralKey, poll_ms, kRoomId);
}

class CentralAgentTest : public ::testing::Test {
 protected:
  CentralAgentTest() {
    central_.write_config(central_config(1000));
    auto vmix = simulators::start_vmix_simulator_instance(*runtime_, 0, 0, 0);
    EXPECT_TRUE(vmix.ok()) << vmix.error();
    if (vmix.ok()) vmix_ = *vmix;
  }

  void TearDown() override {
    for (const auto& agent : agents_) stop_agent(*agent);
    central_.stop();
    runtime_->shutdown();
  }

  // An agent of room "Sala 01" reading the vMix simulator, its central
  // this test's; `key` as typed on its page.
  records::AgentConfig vmix_agent(std::string_view key) const {
    records::AgentConfig config;
    config.central = fmt::format("127.0.0.1:{}", central_.port());
    config.key = std::string(key);
    config.roomName = "Sala 01";
    config.software = records::AgentSoftware::Vmix;
    config.vmixTcpPort = vmix_.tcpPort;
    config.vmixHttpPort = vmix_.httpPort;
    config.pollMs = 1000;
    return config;
  }

  std::shared_ptr<AgentState> start(const records::AgentConfig& config, bool obs = false,
                                    std::string bind = "127.0.0.1") {
    auto agent = testing::start_agent(*runtime_, dir_.path() / "agente", config,
                                      testing::stand_in_machine("PRODUCAO-01", !obs, obs), std::move(bind));
    if (agent) agents_.push_back(agent);
    return agent;
  }

  void stop(const std::shared_ptr<AgentState>& agent) {
    stop_agent(*agent);
    std::erase(agents_, agent);
  }

  // Waits for the agent's link state; the last status seen goes into the
  // failure message.
  static ::testing::AssertionResult link_reaches(const AgentState& agent, std::string_view word) {
    AgentLinkStatus last;
    const bool reached = eventually([&] {
      last = read_agent_link_status(agent);
      return records::word_of(last.state) == word;
    });
    if (reached) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "link state \"" << records::word_of(last.state) << "\" ("
                                         << last.message << "), expected \"" << word << "\"";
  }

  // Waits until the central has evaluated more than `already` samples of
  // the room.
  bool samples_pass(std::size_t already, std::uint32_t room_id = kRoomId) const {
    return eventually([&] { return central_.samples().count(room_id) > already; });
  }

  testing::TempFolder dir_;
  std::unique_ptr<runtime::Runtime> runtime_ = runtime::build_runtime();
  LiveCentral central_{*runtime_, dir_.path() / "central"};
  simulators::SimulatorInstance vmix_;
  std::vector<std::shared_ptr<AgentState>> agents_;
};

// The pairing key typed into agent.json admits the agent at once: welcome
// into the room it asked for, its readings evaluated there; stopping the
// simulator's recording becomes the room's "Gravação parada".
TEST_F(CentralAgentTest, PairingKeyWelcomesAndTheReadingsReachTheRoom) {
  ASSERT_TRUE(central_.start());
  const records::AgentConfig config = vmix_agent(kCentralKey);
  auto agent = start(config);
  ASSERT_TRUE(agent);

  ASSERT_TRUE(link_reaches(*agent, "online"));
  const AgentLinkStatus link = read_agent_link_status(*agent);
  EXPECT_EQ(link.roomId, kRoomId);
  EXPECT_EQ(link.roomName, "Sala 01");
  EXPECT_EQ(link.centralName, "Congresso");
  ASSERT_TRUE(samples_pass(0));

  Json seen;
  EXPECT_TRUE(central_.wait_for_snapshot(
      [&](const Json& snap) {
        const Json entry = testing::snapshot_agent(snap, config.agentId);
        const Json room = testing::snapshot_room(snap, kRoomId);
        return entry.is_object() && entry.value("approved", false) && entry.value("connected", false) &&
               room.is_object() && room["rt"].value("rec", std::string()) == "on" &&
               room["rt"].value("software", std::string()) == "vMix";
      },
      &seen))
      << seen.dump();

  const auto stopped = testing::http_exchange(vmix_.httpPort, "GET", "/mock?rec=0");
  ASSERT_TRUE(stopped && stopped->status == 200);
  EXPECT_TRUE(central_.wait_for_snapshot(
      [](const Json& snap) {
        return testing::has_condition(testing::snapshot_room(snap, kRoomId), "Gravação parada");
      },
      &seen))
      << testing::snapshot_room(seen, kRoomId).dump();
}

// Without the key the agent waits: pending on both sides and no reading
// evaluated, until the operator approves it; then its readings fill the room.
TEST_F(CentralAgentTest, WithoutTheKeyTheAgentWaitsForApproval) {
  ASSERT_TRUE(central_.start());
  const records::AgentConfig config = vmix_agent("");
  auto agent = start(config);
  ASSERT_TRUE(agent);

  ASSERT_TRUE(link_reaches(*agent, "pending"));
  Json seen;
  ASSERT_TRUE(central_.wait_for_snapshot(
      [&](const Json& snap) {
        const Json entry = testing::snapshot_agent(snap, config.agentId);
        return entry.is_object() && entry.value("connected", false) && !entry.value("approved", true);
      },
      &seen))
      << seen.dump();
  EXPECT_EQ(central_.samples().total(), 0U);

  const auto approved =
      central_.post("/api/agents/approve", fmt::format(R"({{"agentId":"{}"}})", config.agentId));
  ASSERT_TRUE(approved);
  ASSERT_EQ(approved->status, 200) << approved->body;
  EXPECT_EQ(testing::json_body(approved).value("roomId", 0U), kRoomId);

  ASSERT_TRUE(link_reaches(*agent, "online"));
  ASSERT_TRUE(samples_pass(0));
  EXPECT_TRUE(central_.wait_for_snapshot(
      [](const Json& snap) {
        const Json room = testing::snapshot_room(snap, kRoomId);
        return room.is_object() && room["rt"].value("conn", std::string()) == "online";
      },
      &seen))
      << testing::snapshot_room(seen, kRoomId).dump();
}

// The operator's refusal reaches the agent, which shows "rejected".
TEST_F(CentralAgentTest, RejectedAgentShowsTheRefusal) {
  ASSERT_TRUE(central_.start());
  const records::AgentConfig config = vmix_agent("");
  auto agent = start(config);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(link_reaches(*agent, "pending"));
  ASSERT_TRUE(central_.wait_for_snapshot(
      [&](const Json& snap) { return testing::snapshot_agent(snap, config.agentId).is_object(); }));

  const auto rejected =
      central_.post("/api/agents/reject", fmt::format(R"({{"agentId":"{}"}})", config.agentId));
  ASSERT_TRUE(rejected);
  ASSERT_EQ(rejected->status, 200) << rejected->body;
  ASSERT_TRUE(link_reaches(*agent, "rejected"));
  EXPECT_EQ(read_agent_link_status(*agent).message, "A central recusou este agente");
  EXPECT_EQ(central_.samples().total(), 0U);
}

// An agent of an OBS machine with the preview on: its screenshots become the
// room's preview, served by the central as a JPEG.
TEST_F(CentralAgentTest, ObsScreenshotsBecomeTheRoomsPreview) {
  auto obs_port = simulators::start_obs_simulator(*runtime_, "127.0.0.1", 0, std::string(kObsPassword));
  ASSERT_TRUE(obs_port.ok()) << obs_port.error();
  ASSERT_TRUE(central_.start());
  records::AgentConfig config = vmix_agent(kCentralKey);
  config.software = records::AgentSoftware::Obs;
  config.obsPort = *obs_port;
  config.obsPassword = std::string(kObsPassword);
  config.preview = true;
  auto agent = start(config, true);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(link_reaches(*agent, "online"));

  std::optional<net::testing::RawResponse> preview;
  ASSERT_TRUE(eventually([&] {
    preview = central_.get(fmt::format("/api/preview/{}", kRoomId));
    return preview && preview->status == 200;
  })) << (preview ? preview->status : 0);
  EXPECT_EQ(preview->header("Content-Type"), "image/jpeg");
  ASSERT_GE(preview->body.size(), 3U);
  EXPECT_EQ(preview->body.substr(0, 3), "\xFF\xD8\xFF");  // a JPEG's start of image
  Json seen;
  EXPECT_TRUE(central_.wait_for_snapshot(
      [](const Json& snap) {
        const Json room = testing::snapshot_room(snap, kRoomId);
        return room.is_object() && room["cfg"].value("kind", std::string()) == "obs";
      },
      &seen))
      << testing::snapshot_room(seen, kRoomId).dump();
}

// A new polling period saved in the central's settings reaches the attached
// agent ("config"): from a period of 10 s it goes to 0.5 s, so readings
// arrive far faster than the old period allows.
TEST_F(CentralAgentTest, PollingPeriodFromTheCentralsSettingsReachesTheAgent) {
  central_.write_config(central_config(10'000));
  ASSERT_TRUE(central_.start());
  auto agent = start(vmix_agent(kCentralKey));
  ASSERT_TRUE(agent);
  ASSERT_TRUE(link_reaches(*agent, "online"));
  ASSERT_TRUE(samples_pass(0));

  Json snapshot;
  ASSERT_TRUE(
      central_.wait_for_snapshot([](const Json& snap) { return snap.contains("settings"); }, &snapshot));
  Json settings = snapshot["settings"];
  settings["pollMs"] = 500;
  Json request = Json::object();
  request["settings"] = settings;
  const auto saved = central_.post("/api/settings", records::json::write_document(request));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->status, 200) << saved->body;

  // At the old period this many readings would take over 50 s; at the new
  // one they take about 3 s. The deadline only bounds a fault.
  const std::size_t before = central_.samples().count(kRoomId);
  EXPECT_TRUE(eventually([&] { return central_.samples().count(kRoomId) >= before + 6; }, 25s))
      << central_.samples().count(kRoomId) - before << " readings since the change";
}

// The central stops and starts again on the same folder and port: the agent
// finds it again by itself and its readings reach the new run, welcomed into
// the same room by its binding.
TEST_F(CentralAgentTest, AgentReconnectsAfterTheCentralRestarts) {
  ASSERT_TRUE(central_.start());
  auto agent = start(vmix_agent(""));  // no key: only the binding admits it again
  ASSERT_TRUE(agent);
  ASSERT_TRUE(link_reaches(*agent, "pending"));
  ASSERT_TRUE(central_.wait_for_snapshot([&](const Json& snap) {
    return testing::snapshot_agent(snap, agent->config_copy().agentId).is_object();
  }));
  const auto approved = central_.post("/api/agents/approve",
                                      fmt::format(R"({{"agentId":"{}"}})", agent->config_copy().agentId));
  ASSERT_TRUE(approved && approved->status == 200);
  ASSERT_TRUE(link_reaches(*agent, "online"));
  ASSERT_TRUE(samples_pass(0));

  const std::uint16_t port = central_.port();
  central_.stop();
  ASSERT_TRUE(link_reaches(*agent, "offline"));
  EXPECT_NE(read_agent_link_status(*agent).message.find("Sem conexão com a central: "), std::string::npos);

  ASSERT_TRUE(central_.start(port));
  ASSERT_EQ(central_.port(), port);
  ASSERT_TRUE(link_reaches(*agent, "online"));
  EXPECT_TRUE(samples_pass(0));
  EXPECT_EQ(read_agent_link_status(*agent).roomId, kRoomId);
}

// An attached agent that comes back from another loopback address (its
// interface bound to 127.0.0.2) without the key is welcomed, not held: the
// central counts every loopback peer as the one host 127.0.0.1, the room's
// recorded host.
TEST_F(CentralAgentTest, AttachedAgentFromAnotherLoopbackAddressIsWelcomedWithoutTheKey) {
  ASSERT_TRUE(central_.start());
  records::AgentConfig config = vmix_agent(kCentralKey);
  auto first = start(config);
  ASSERT_TRUE(first);
  ASSERT_TRUE(link_reaches(*first, "online"));
  stop(first);

  config.key.clear();
  auto again = start(config, false, "127.0.0.2");
  ASSERT_TRUE(again);
  ASSERT_TRUE(link_reaches(*again, "online"));
  EXPECT_EQ(read_agent_link_status(*again).roomId, kRoomId);
  const std::size_t before = central_.samples().count(kRoomId);
  EXPECT_TRUE(samples_pass(before));
}

// A room's identity is public in every snapshot, so from an address other
// than the room's recorded host an attached agent without the key waits for
// the operator; with the key it is welcomed and the room moves to it.
TEST_F(CentralAgentTest, AttachedAgentFromAnotherHostNeedsTheKey) {
  ASSERT_TRUE(central_.start());
  records::AgentConfig config = vmix_agent(kCentralKey);
  auto first = start(config);
  ASSERT_TRUE(first);
  ASSERT_TRUE(link_reaches(*first, "online"));
  stop(first);
  // As if it had been attached from another machine.
  central_.state()->config.update([](records::Config& cfg) { cfg.rooms.front().host = "10.20.30.40"; });

  config.key.clear();
  auto keyless = start(config);
  ASSERT_TRUE(keyless);
  ASSERT_TRUE(link_reaches(*keyless, "pending"));
  stop(keyless);

  config.key = std::string(kCentralKey);
  auto keyed = start(config);
  ASSERT_TRUE(keyed);
  ASSERT_TRUE(link_reaches(*keyed, "online"));
  EXPECT_EQ(central_.state()->config.copy().rooms.front().host, "127.0.0.1");
}

}  // namespace
}  // namespace tvm::agent
