// The agent's central session against the real central's route table: the
// refusal of a central that takes no agents, and a paired agent welcomed
// into a room whose samples reach the central's evaluation.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_state.h"
#include "agent/agent_test_util.h"
#include "agent/central_session.h"
#include "base/endpoint.h"
#include "records/config.h"
#include "runtime/runtime_test_util.h"
#include "server/api_test_util.h"
#include "server/routes.h"

namespace tvm::agent {
namespace {

using namespace std::chrono_literals;

// The agent's key and the central's agent key are both set to this value; with automatic
// acceptance off, the paired test still expects the agent to be listed as approved.
constexpr std::string_view kPairingKey = "chave-de-pareamento";

// The samples the central hands to its evaluation, for the test thread.
class SampleBox {
 public:
  // Appends under the lock and wakes every waiter in first(). Room is the room id the central
  // delivered with the sample.
  void add(std::uint32_t room, records::Sample sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.emplace_back(room, std::move(sample));
    arrived_.notify_all();
  }
  std::optional<std::pair<std::uint32_t, records::Sample>> first() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits at most 10 s for a sample, giving nullopt on time-out. The earliest sample is copied
    // and not removed, so later calls return the same one.
    if (!arrived_.wait_for(lock, 10s, [&] { return !samples_.empty(); })) return std::nullopt;
    return samples_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::pair<std::uint32_t, records::Sample>> samples_;
};

// state_, runtime_, port_ and run() come from ApiTest, not from this fixture.
class CentralLinkTest : public server::testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // With the status service faked and software set to None, the tests expect a failing sample
    // reporting the hostname "maquina-teste".
    agent_->services.status = testing::fake_status;
    config_.agentId = "agente-integracao-01";
    config_.key = std::string(kPairingKey);
    config_.roomName = "Sala 03";
    config_.software = records::AgentSoftware::None;
  }

  // The settings are written before the router is built, so the central starts with them. The
  // router's sample callback holds its own shared copy of box_. config_.central is built last,
  // because it needs the port the server actually bound; "::1" becomes "[::1]:<port>".
  void serve_central(bool accepting, std::string_view address = "127.0.0.1") {
    state_->config.update([&](records::Config& config) {
      config.settings.acceptAgents = accepting;
      config.settings.agentKey = std::string(kPairingKey);
      config.settings.autoAcceptAgents = false;
    });
    server::RouterOptions options;
    options.agent_samples = [box = box_](std::uint32_t room, records::Sample sample) {
      box->add(room, std::move(sample));
    };
    options.guard = server::testing::passing_guard(std::make_shared<std::atomic<int>>());
    port_ = net::testing::ServerTest::start(server::build_router(state_, std::move(options)), {}, address);
    config_.central = fmt::format("{}:{}", base::bracket_ipv6_host(address), port_);
  }

  // Only the ping period is shortened to 50 ms; every other timing keeps its default. changes_ was
  // subscribed when the fixture was built, before the session starts.
  runtime::TaskHandle<SessionOutcome> start() {
    SessionTimings timings;
    timings.ping_period = 50ms;
    return runtime::spawn(*runtime_, run_central_session(agent_, config_, changes_, timings));
  }

  std::shared_ptr<AgentState> agent_ = std::make_shared<AgentState>();
  // Subscribed at construction, so the session sees only changes made after the fixture exists.
  runtime::Watch<std::uint64_t>::Receiver changes_ = agent_->configChanged.subscribe();
  records::AgentConfig config_;
  std::shared_ptr<SampleBox> box_ = std::make_shared<SampleBox>();
};

// A central given as "[::1]:port", over IPv6 loopback: the agent's session
// address keeps the literal whole and the agent is welcomed.
TEST_F(CentralLinkTest, BracketedIpv6CentralIsReached) {
  {
    // The probe only checks that an IPv6 loopback socket can be opened and bound on port 0. It is
    // closed at the end of the block, before the central binds.
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor probe(runtime_->io_context());
    probe.open(boost::asio::ip::tcp::v6(), ec);
    if (!ec) probe.bind({boost::asio::ip::address_v6::loopback(), 0}, ec);
    // A failure in either open or bind skips the test instead of failing it.
    if (ec) GTEST_SKIP() << "IPv6 loopback cannot be bound: " << ec.message();
  }
  serve_central(true, "::1");
  EXPECT_EQ(config_.central, fmt::format("[::1]:{}", port_));
  runtime::TaskHandle<SessionOutcome> session = start();
  // The first delivered sample proves the agent was welcomed and sampled. Its room id must match
  // the one the agent shows.
  const auto delivered = box_->first();
  ASSERT_TRUE(delivered.has_value());
  const AgentLinkStatus link = read_agent_link_status(*agent_);
  EXPECT_EQ(records::word_of(link.state), "online");
  EXPECT_EQ(link.roomId, delivered->first);
  // The session runs until cancelled, so it is cancelled and then joined to end it.
  session.cancel();
  (void)run(session.join());
}

TEST_F(CentralLinkTest, ACentralThatTakesNoAgentsSaysSo) {
  // With acceptAgents false, the upgrade is refused with HTTP 403. The session's error text wraps
  // the central's own reason.
  serve_central(false);
  runtime::TaskHandle<SessionOutcome> session = start();
  // within() gives nullopt if the session has not ended after 10 s.
  const std::optional<SessionOutcome> out = run(runtime::testing::within(session.join(), 10s));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->kind, SessionOutcome::Kind::kError);
  EXPECT_EQ(out->error,
            "o servidor recusou a conexão WebSocket (HTTP 403): esta central não está aceitando agentes");
}

TEST_F(CentralLinkTest, PairedAgentIsWelcomedAndItsSamplesReachTheCentral) {
  serve_central(true);
  runtime::TaskHandle<SessionOutcome> session = start();
  const auto delivered = box_->first();
  ASSERT_TRUE(delivered.has_value());
  const auto& [room_id, sample] = *delivered;
  const AgentLinkStatus link = read_agent_link_status(*agent_);
  EXPECT_EQ(records::word_of(link.state), "online");
  EXPECT_EQ(link.roomId, room_id);
  EXPECT_EQ(link.roomName, "Sala 03");
  // The faked status finds no vMix or OBS, so the sample fails with that reason but still counts
  // as checked by the agent.
  EXPECT_FALSE(sample.ok);
  EXPECT_EQ(sample.error, "nenhum vMix ou OBS em execução nesta máquina");
  EXPECT_TRUE(sample.agentChecked);
  ASSERT_TRUE(sample.agent.has_value());
  EXPECT_EQ(sample.agent->hostname, "maquina-teste");

  // The central lists the agent as connected and approved, under the
  // hostname its hello gave.
  const std::optional<hub::AgentInfo> entry = state_->agents.find(config_.agentId);
  // The entry is looked up by the agentId sent in the hello.
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(entry->approved);
  EXPECT_EQ(entry->hostname, "maquina-teste");

  // The session runs until cancelled, so it is cancelled and then joined to end it.
  session.cancel();
  (void)run(session.join());
}

}  // namespace
}  // namespace tvm::agent
