// The SRT capture on a real link: two network namespaces made by the test,
// joined by a veth pair. "There" (10.77.0.1) sends an SRT stream to "here"
// (10.77.0.2) port 9000, which answers with ACKs; here sends a stream of its
// own from port 9001; both send plain UDP on other ports all along. The
// capture runs here, started by the agent's own starter (the machine's
// addresses, packet sockets with their kernel filter), and must see both
// directions while the kernel keeps the other ports from it. Needs root and
// `ip netns`; skipped without them. The namespaces (and with them the pair)
// are removed even when the test fails.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/netns_test_util.h"
#include "agent/srt_capture.h"
#include "agent/srt_test_packets.h"
#include "platform/capability_test_util.h"
#include "platform/privileges.h"

namespace tvm::agent {
namespace {

constexpr const char* kThereAddress = "10.77.0.1";
constexpr const char* kHereAddress = "10.77.0.2";
constexpr std::uint16_t kReceivedPort = 9000;
constexpr std::uint16_t kSentPort = 9001;
constexpr std::uint16_t kNoisePort = 7000;
constexpr std::chrono::seconds kDeadline{30};

// Runs `work` on a thread of its own inside the namespace; its sockets stay
// in that namespace whoever uses them later, and the threads it starts are
// born there.
template <class F>
auto in_namespace(const std::string& name, F work) -> std::optional<decltype(work())> {
  std::optional<decltype(work())> result;
  std::thread([&] {
    if (testing::enter_namespace(name)) result.emplace(work());
  }).join();
  return result;
}

// A UDP socket bound to an address of the namespace it was made in.
class UdpEnd {
 public:
  UdpEnd(const char* address, std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &local.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
  }
  ~UdpEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpEnd(const UdpEnd&) = delete;
  UdpEnd& operator=(const UdpEnd&) = delete;

  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }

  bool send(const char* address, std::uint16_t port, const std::vector<std::uint8_t>& payload) const {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &peer.sin_addr);
    return ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                    sizeof peer) == static_cast<ssize_t>(payload.size());
  }
  // Reads what waits, without waiting; the number of datagrams.
  int drain() const {
    std::vector<std::uint8_t> buffer(2048);
    int count = 0;
    while (::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) ++count;
    return count;
  }
  // Waits up to the deadline for one datagram.
  bool wait_one() const {
    timeval limit{static_cast<time_t>(kDeadline.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::vector<std::uint8_t> buffer(2048);
    return ::recv(fd_, buffer.data(), buffer.size(), 0) >= 0;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

// Polls `ready` until it holds or the deadline passes: the figures come from
// real time on a real link.
bool wait_until(const std::function<bool()>& ready) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

const CapturedSrtSession* session_on(const std::vector<CapturedSrtSession>& sessions, std::uint16_t port) {
  for (const CapturedSrtSession& session : sessions) {
    if (session.localPort == port) return &session;
  }
  return nullptr;
}

std::string flows_text(SrtCapture& capture) {
  std::string text = "delivered " + std::to_string(capture.delivered());
  std::lock_guard<std::mutex> lock(capture.flows().mutex);
  for (const auto& [key, flow] : capture.flows().flows) {
    text += "; flow :" + std::to_string(key.localPort) + " " + std::to_string(key.remotePort) + " srt " +
            std::to_string(flow.srtPackets) + " not " + std::to_string(flow.notSrtPackets) + " data " +
            std::to_string(flow.dataPackets) + " confirmed " + std::to_string(flow.confirmed) + " figures " +
            std::to_string(flow.figures.has_value());
  }
  return text;
}

class SrtCaptureAcrossALink : public ::testing::Test {
 protected:
  void SetUp() override {
    TVM_MAKE_LINKED_NAMESPACES(link_, {.tag = "sc",
                                       .here_cidr = std::string(kHereAddress) + "/24",
                                       .there_cidr = std::string(kThereAddress) + "/24"});
    here_ = link_.here();
    there_ = link_.there();
  }

  std::unique_ptr<UdpEnd> udp_end(const std::string& space, const char* address, std::uint16_t port) {
    std::optional<std::unique_ptr<UdpEnd>> end =
        in_namespace(space, [&] { return std::make_unique<UdpEnd>(address, port); });
    if (!end || !(*end)->bound()) return nullptr;
    return std::move(*end);
  }

  testing::LinkedNamespaces link_;
  std::string there_;
  std::string here_;
};

TEST_F(SrtCaptureAcrossALink, SeesBothDirectionsAndNoOtherPort) {
  std::unique_ptr<UdpEnd> sender = udp_end(there_, kThereAddress, 0);
  std::unique_ptr<UdpEnd> sink = udp_end(there_, kThereAddress, 0);
  std::unique_ptr<UdpEnd> there_noise = udp_end(there_, kThereAddress, kNoisePort);
  std::unique_ptr<UdpEnd> receiver = udp_end(here_, kHereAddress, kReceivedPort);
  std::unique_ptr<UdpEnd> outgoing = udp_end(here_, kHereAddress, kSentPort);
  std::unique_ptr<UdpEnd> here_noise = udp_end(here_, kHereAddress, kNoisePort);
  ASSERT_TRUE(sender && sink && there_noise && receiver && outgoing && here_noise);
  // Each side learns the other's link address first, so no packet of the
  // count below waits on (or is lost to) address resolution.
  ASSERT_TRUE(there_noise->send(kHereAddress, kNoisePort, {1}) && here_noise->wait_one());
  ASSERT_TRUE(here_noise->send(kThereAddress, kNoisePort, {1}) && there_noise->wait_one());

  std::optional<std::unique_ptr<SrtCapture>> started = in_namespace(here_, [] {
    return system_srt_capture_starter()({kReceivedPort, kSentPort});
  });
  ASSERT_TRUE(started.has_value());
  SrtCapture& capture = **started;
  ASSERT_TRUE(wait_until([&] { return capture.status().running; })) << capture.status_text();
  EXPECT_EQ(capture.status_text(), "ativa em 10.77.0.2");

  // About 100 packets a second each way, for as long as the figures of a
  // finished interval take to appear. Every 50th sequence number two are
  // skipped (loss), every 25th packet repeats an earlier one (retransmission);
  // every 10th packet received is acknowledged with a 35 ms round trip.
  std::uint64_t srt_packets = 0;
  std::uint32_t sequence = 1000;
  std::uint32_t out_sequence = 5000;
  int received = 0;
  int acknowledged = 0;
  const std::vector<std::uint8_t> noise(1316, 0x47);
  auto figures_ready = [&] {
    const std::vector<CapturedSrtSession> sessions = capture.reading(SrtClock::now()).sessions;
    const CapturedSrtSession* in = session_on(sessions, kReceivedPort);
    const CapturedSrtSession* out = session_on(sessions, kSentPort);
    return in != nullptr && out != nullptr && in->mbps > 0 && out->mbps > 0 && in->rttMs;
  };
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  for (int round = 1; !figures_ready() && std::chrono::steady_clock::now() < end; ++round) {
    if (round % 50 == 0) sequence += 2;
    const bool again = round % 25 == 0;
    ASSERT_TRUE(
        sender->send(kHereAddress, kReceivedPort, testing::srt_data(again ? sequence - 5 : sequence, again)));
    if (!again) ++sequence;
    ASSERT_TRUE(outgoing->send(kThereAddress, sink->port(), testing::srt_data(out_sequence++, false)));
    srt_packets += 2;
    ASSERT_TRUE(there_noise->send(kHereAddress, kNoisePort, noise));
    ASSERT_TRUE(here_noise->send(kThereAddress, kNoisePort, noise));
    received += receiver->drain();
    for (; received / 10 > acknowledged; ++acknowledged) {
      ASSERT_TRUE(receiver->send(kThereAddress, sender->port(), testing::srt_ack(35000, 1500, 8000)));
      ++srt_packets;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(figures_ready()) << flows_text(capture);

  // Every SRT packet reaches the table; not one more packet reached this
  // process: the plain UDP on the other port was dropped in the kernel.
  auto tracked = [&] {
    std::lock_guard<std::mutex> lock(capture.flows().mutex);
    std::uint64_t total = 0;
    for (const auto& [key, flow] : capture.flows().flows) total += flow.srtPackets + flow.notSrtPackets;
    return total;
  };
  ASSERT_TRUE(wait_until([&] { return tracked() == srt_packets; })) << tracked() << " of " << srt_packets;
  EXPECT_EQ(capture.delivered(), srt_packets);

  const std::vector<CapturedSrtSession> sessions = capture.reading(SrtClock::now()).sessions;
  ASSERT_EQ(sessions.size(), 2u);
  const CapturedSrtSession& in = sessions[0];
  EXPECT_EQ(in.label, "SRT :9000 ⇐ 10.77.0.1");
  EXPECT_EQ(in.direction, "recebendo");
  EXPECT_EQ(in.peer, "10.77.0.1:" + std::to_string(sender->port()));
  EXPECT_GT(in.mbps, 0.0);
  EXPECT_GT(in.lossPct, 0.0);
  EXPECT_GT(in.retransPct, 0.0);
  EXPECT_EQ(in.rttMs, 35.0);
  EXPECT_EQ(in.rttVarMs, 1.5);
  const CapturedSrtSession& out = sessions[1];
  EXPECT_EQ(out.label, "SRT :9001 ⇒ 10.77.0.1");
  EXPECT_EQ(out.direction, "enviando");
  EXPECT_EQ(out.peer, "10.77.0.1:" + std::to_string(sink->port()));
  EXPECT_GT(out.mbps, 0.0);
  EXPECT_EQ(out.lossPct, 0.0);
  EXPECT_EQ(capture.reading(SrtClock::now()).text, "ativa em 10.77.0.2");
}

// The interface goes down under a running capture: its thread ends, and
// the status says why instead of "ativa em" the address no longer read.
TEST_F(SrtCaptureAcrossALink, InterfaceTakenDownEndsTheCaptureAndSaysWhy) {
  std::optional<std::unique_ptr<SrtCapture>> started =
      in_namespace(here_, [] { return system_srt_capture_starter()({kReceivedPort}); });
  ASSERT_TRUE(started.has_value());
  SrtCapture& capture = **started;
  ASSERT_TRUE(wait_until([&] { return capture.status().running; })) << capture.status_text();
  ASSERT_TRUE(testing::run_ip({"-n", here_, "link", "set", link_.here_link(), "down"}));
  ASSERT_TRUE(wait_until([&] { return !capture.status().running; })) << capture.status_text();
  EXPECT_TRUE(capture.status().addresses.empty());
  EXPECT_EQ(capture.reading(SrtClock::now()).text, "captura 10.77.0.2: Network is down");
}

// A process without CAP_NET_RAW (here: a thread that gave it up, whose
// capture threads inherit the smaller set) reports the rights it lacks and
// never runs.
TEST_F(SrtCaptureAcrossALink, WithoutTheRawCapabilityTheCaptureAsksForRights) {
  struct Outcome {
    bool privileged = true;
    std::unique_ptr<SrtCapture> capture;
  };
  std::optional<Outcome> outcome = in_namespace(here_, [] {
    Outcome result;
    if (!platform::testing::drop_net_raw()) return result;
    result.privileged = platform::has_capture_privileges();
    result.capture = system_srt_capture_starter()({kReceivedPort});
    return result;
  });
  ASSERT_TRUE(outcome && outcome->capture) << "the capability could not be dropped";
  EXPECT_FALSE(outcome->privileged);
  outcome->capture->stop();
  EXPECT_FALSE(outcome->capture->status().running);
  EXPECT_EQ(outcome->capture->status_text(),
            "análise SRT requer executar o agente como root ou com a capacidade CAP_NET_RAW");
}

}  // namespace
}  // namespace tvm::agent
