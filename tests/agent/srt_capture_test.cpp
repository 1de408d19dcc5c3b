// The capture's threads on scripted packet sources (no rights needed): the
// status each mix of good and failing addresses leaves, the packets handed
// to the flow table, and the agent's slot, which keeps one capture per port
// list and leaves no thread or descriptor behind when it replaces or clears
// one.

#include "agent/srt_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/srt_capture_test_util.h"
#include "agent/srt_test_packets.h"

namespace tvm::agent {
namespace {

using testing::FakeNetwork;

constexpr std::uint32_t kFirst = 0x0A000001;   // 10.0.0.1
constexpr std::uint32_t kSecond = 0x0A000002;  // 10.0.0.2
constexpr std::uint32_t kPeer = 0xC0A80105;    // 192.168.1.5

platform::CaptureAddress fake_address(std::uint32_t value, const char* text) {
  return platform::CaptureAddress{value, text, "fake0", 1};
}

const char* const kNoRights =
    "análise SRT requer executar o agente como root ou com a capacidade CAP_NET_RAW";

TEST(SrtCaptureThreads, StatusAfterEachMixOfAddresses) {
  struct Case {
    const char* what;
    std::vector<platform::CaptureAddress> addresses;
    std::map<std::string, std::string> refused;
    std::map<std::string, std::string> failing;  // a receive error once the packets are read
    bool running;
    std::vector<std::string> started;
    std::vector<std::string> errors;  // the error is one of these; none when empty
  };
  const Case cases[] = {
      {"one address cannot bind",
       {fake_address(kFirst, "10.0.0.1"), fake_address(kSecond, "10.0.0.2")},
       {{"10.0.0.1", "bind 10.0.0.1: Cannot assign requested address"}},
       {},
       true,
       {"10.0.0.2"},
       {}},
      {"no rights on any",
       {fake_address(kFirst, "10.0.0.1"), fake_address(kSecond, "10.0.0.2")},
       {{"10.0.0.1", kNoRights}, {"10.0.0.2", kNoRights}},
       {},
       false,
       {},
       {kNoRights}},
      // Each failure while none has started replaces the last.
      {"every address fails its own way",
       {fake_address(kFirst, "10.0.0.1"), fake_address(kSecond, "10.0.0.2")},
       {{"10.0.0.1", "bind 10.0.0.1: x"}, {"10.0.0.2", "raw socket: y"}},
       {},
       false,
       {},
       {"bind 10.0.0.1: x", "raw socket: y"}},
      {"no address", {}, {}, {}, false, {}, {"nenhuma interface IPv4"}},
      // The status follows the threads: one whose interface went down is no
      // longer listed, and when none reads any more its failure is shown.
      {"the only started thread fails",
       {fake_address(kSecond, "10.0.0.2")},
       {},
       {{"10.0.0.2", "captura 10.0.0.2: Network is down"}},
       false,
       {},
       {"captura 10.0.0.2: Network is down"}},
      {"one of two started threads fails",
       {fake_address(kFirst, "10.0.0.1"), fake_address(kSecond, "10.0.0.2")},
       {},
       {{"10.0.0.1", "captura 10.0.0.1: Network is down"}},
       true,
       {"10.0.0.2"},
       {}},
      {"one cannot bind, the other fails later",
       {fake_address(kFirst, "10.0.0.1"), fake_address(kSecond, "10.0.0.2")},
       {{"10.0.0.1", "bind 10.0.0.1: x"}},
       {{"10.0.0.2", "captura 10.0.0.2: No such device"}},
       false,
       {},
       // The last failure, whichever thread came to its end last.
       {"captura 10.0.0.2: No such device", "bind 10.0.0.1: x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto network = std::make_shared<FakeNetwork>();
    network->refused = c.refused;
    network->failing = c.failing;
    SrtCapture capture({9000}, c.addresses, network->opener());
    // Every source that opened has given what it had (its failure too).
    ASSERT_TRUE(network->wait_idle(c.addresses.size() - c.refused.size()));
    capture.stop();
    const SrtCaptureStatus status = capture.status();
    EXPECT_EQ(status.running, c.running);
    EXPECT_EQ(status.addresses, c.started);
    if (c.errors.empty()) {
      EXPECT_EQ(status.error, std::nullopt);
      EXPECT_EQ(capture.status_text(), fmt::format("ativa em {}", fmt::join(c.started, ", ")));
    } else {
      ASSERT_TRUE(status.error.has_value());
      EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), *status.error), c.errors.end()) << *status.error;
      EXPECT_EQ(capture.status_text(), *status.error);
    }
  }
}

TEST(SrtCaptureThreads, StartingUntilASourceIsReadyThenEveryStartedAddress) {
  auto network = std::make_shared<FakeNetwork>();
  network->hold_opening = true;
  SrtCapture capture({}, {fake_address(kFirst, "10.0.0.1"), fake_address(kSecond, "10.0.0.2")},
                     network->opener());
  EXPECT_EQ(capture.status_text(), "iniciando");
  network->release_opening();
  ASSERT_TRUE(network->wait_idle(2));
  std::vector<std::string> started = capture.status().addresses;
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  const std::string text = capture.status_text();
  EXPECT_TRUE(text == "ativa em 10.0.0.1, 10.0.0.2" || text == "ativa em 10.0.0.2, 10.0.0.1") << text;
}

// Every packet a source gives is counted as delivered; the UDP packets of
// the address reach the table in their direction, those of other ports stay
// out of it.
TEST(SrtCaptureThreads, PacketsOfTheAddressReachTheFlowTable) {
  auto network = std::make_shared<FakeNetwork>();
  std::deque<std::vector<std::uint8_t>>& packets = network->packets["10.0.0.2"];
  for (std::uint32_t sequence = 1; sequence <= 30; ++sequence) {
    packets.push_back(testing::ipv4_udp(kPeer, 40000, kSecond, 9000, testing::srt_data(sequence, false)));
  }
  packets.push_back(testing::ipv4_udp(kSecond, 9000, kPeer, 40000, testing::srt_ack(35000, 2000, 8000)));
  packets.push_back(testing::ipv4_udp(kPeer, 40000, kSecond, 7000, testing::srt_data(1, false)));
  packets.push_back(testing::ipv4_udp(kPeer, 40000, kFirst, 9000, testing::srt_data(1, false)));
  packets.push_back({0x60, 0, 0});  // not IPv4
  SrtCapture capture({9000}, {fake_address(kSecond, "10.0.0.2")}, network->opener());
  ASSERT_TRUE(network->wait_idle(1));

  EXPECT_EQ(capture.delivered(), 34u);
  const std::vector<CapturedSrtSession> sessions = capture.reading(SrtClock::now()).sessions;
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].label, "SRT :9000 ⇐ 192.168.1.5");
  EXPECT_EQ(sessions[0].peer, "192.168.1.5:40000");
  EXPECT_EQ(sessions[0].rttMs, 35.0);
  std::lock_guard<std::mutex> lock(capture.flows().mutex);
  ASSERT_EQ(capture.flows().flows.size(), 1u);
  EXPECT_EQ(capture.flows().flows.begin()->second.srtPackets, 31u);
}

TEST(SrtCaptureThreads, NamesFitTheSystemsFifteenBytes) {
  struct Case {
    const char* address;
    const char* name;
  };
  const Case cases[] = {
      {"10.77.100.200", "srt-cap-100.200"},
      {"255.255.255.255", "srt-cap-255.255"},
      {"192.168.1.5", "srt-cap-1.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(srt_capture_thread_name(c.address), c.name);
}

class SrtCaptureSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.services.start_srt_capture =
        network_->starter({fake_address(kFirst, "10.0.0.1"), fake_address(kSecond, "10.0.0.2")});
  }

  std::shared_ptr<FakeNetwork> network_ = std::make_shared<FakeNetwork>();
  AgentState state_;
};

TEST_F(SrtCaptureSlot, SamePortsKeepTheCaptureAnotherListReplacesIt) {
  (void)state_.read_srt_capture("9000, 9001");
  (void)state_.read_srt_capture("9000,9001 x");  // the same ports
  (void)state_.read_srt_capture("9001");
  (void)state_.read_srt_capture("");
  (void)state_.read_srt_capture(" ");
  EXPECT_EQ(network_->started(), (std::vector<std::string>{"9000,9001", "9001", ""}));

  state_.clear_srt_capture();
  (void)state_.read_srt_capture("");
  EXPECT_EQ(network_->started().size(), 4u);

  AgentState no_capture;
  const SrtCaptureReading nothing = no_capture.read_srt_capture("9000");
  EXPECT_TRUE(nothing.sessions.empty());
  EXPECT_EQ(nothing.text, std::nullopt);
}

TEST_F(SrtCaptureSlot, ReplacingTenTimesLeavesOneSetOfThreadsAndClearingNone) {
  const std::size_t descriptors = testing::open_descriptors();
  for (int round = 0; round < 10; ++round) {
    (void)state_.read_srt_capture(round % 2 == 0 ? "9000" : "9001");
    ASSERT_TRUE(network_->wait_idle(static_cast<std::size_t>(2 * (round + 1))));
    EXPECT_EQ(testing::capture_threads_once(2), 2u) << round;
  }
  EXPECT_EQ(network_->started().size(), 10u);
  // Two sources and the wake-up descriptor.
  EXPECT_EQ(testing::open_descriptors(), descriptors + 3);
  state_.clear_srt_capture();
  EXPECT_EQ(testing::capture_threads_once(0), 0u);
  EXPECT_EQ(testing::open_descriptors(), descriptors);
  EXPECT_EQ(network_->closed(), network_->opened());
}

}  // namespace
}  // namespace tvm::agent
