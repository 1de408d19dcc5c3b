// The scan across a real link: the hosts sit in a network namespace the test
// makes, behind a veth pair, each on its own address: a vMix, an OBS, an
// agent, a host whose ports accept and stay silent, an address where nothing
// listens, and an address nobody holds (no ARP answer, so only the port
// checks' deadline ends its probe). Needs root and `ip netns`; skipped
// without them. The namespace (and with it the pair) is removed even when
// the test fails.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "platform/captured_run.h"
#include "runtime/runtime_test_util.h"
#include "simulators/obs_simulator.h"
#include "simulators/vmix_simulator.h"
#include "sources/network_scan.h"
#include "sources/scan_test_util.h"

namespace tvm::sources {
namespace {

using namespace std::chrono_literals;
using records::DiscoveredAgent;
using records::DiscoveredObs;
using records::DiscoveredSource;
using records::DiscoveredVmix;

constexpr std::chrono::milliseconds kToolLimit{10000};

bool ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  const auto run = platform::run_captured(args, kToolLimit);
  return run.started && run.exit_code == 0;
}

class NamespaceScan : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and ip netns";
    const std::string id = std::to_string(::getpid() % 10000000);
    namespace_ = "tvms-" + id;
    // 198.18.0.0/15 is set aside for test networks. The agent's test takes
    // the first addresses of a 198.19.x block; this one the block's
    // 64..127, so the two never overlap.
    subnet_ = "198.19." + std::to_string(::getpid() % 250 + 1);
    if (!ip({"netns", "add", namespace_})) GTEST_SKIP() << "ip netns is not available";
    made_ = true;
    const std::string host_side = "tvms" + id + "h";
    const std::string ns_side = "tvms" + id + "n";
    ASSERT_TRUE(ip({"link", "add", host_side, "type", "veth", "peer", "name", ns_side}));
    ASSERT_TRUE(ip({"link", "set", ns_side, "netns", namespace_}));
    ASSERT_TRUE(ip({"addr", "add", address(65) + "/26", "dev", host_side}));
    ASSERT_TRUE(ip({"link", "set", host_side, "up"}));
    for (int host = 66; host <= 70; ++host) {
      ASSERT_TRUE(ip({"-n", namespace_, "addr", "add", address(host) + "/26", "dev", ns_side}));
    }
    ASSERT_TRUE(ip({"-n", namespace_, "link", "set", ns_side, "up"}));
    RuntimeTest::SetUp();
    client_ = std::make_shared<net::HttpClient>(runtime_->io_context());
    hosts_ = std::make_unique<testing::FakeHosts>(*runtime_);
  }

  void TearDown() override {
    hosts_.reset();
    client_.reset();
    if (runtime_) RuntimeTest::TearDown();
    // Deleting the namespace takes its end of the pair, and with it ours.
    if (made_) ip({"netns", "del", namespace_});
  }

  std::string address(int host) const { return subnet_ + "." + std::to_string(host); }

  // A listener bound inside the namespace (a socket keeps the namespace it
  // was made in; the run time serves it from this one).
  net::Listener bind_inside(int host, std::uint16_t port) {
    auto made = std::async(std::launch::async, [&]() -> Result<net::Listener> {
      const int ns = ::open(("/var/run/netns/" + namespace_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0) return make_error("namespace not found");
      const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
      ::close(ns);
      if (!joined) return make_error("setns failed");
      return net::bind_listener(address(host), port);
    });
    auto listener = made.get();
    if (!listener.ok()) throw std::runtime_error(listener.error());
    return std::move(*listener);
  }

  std::string namespace_;
  std::string subnet_;
  bool made_ = false;
  std::shared_ptr<net::HttpClient> client_;
  std::unique_ptr<testing::FakeHosts> hosts_;
};

TEST_F(NamespaceScan, FindsEachSourceOnItsHostAndSkipsTheRest) {
  ScanPorts ports;
  auto vmix_listener = bind_inside(66, 0);
  ports.vmix = vmix_listener.port();
  (void)runtime::spawn(*runtime_, simulators::serve_vmix_simulator_http(
                                      std::move(vmix_listener), simulators::make_vmix_simulator_router(
                                                                    simulators::make_simulator_state(0))));
  // The namespace is the test's own: every port in it is free.
  ports.obs = static_cast<std::uint16_t>(ports.vmix + 1);
  auto obs_listener = bind_inside(67, ports.obs);
  (void)runtime::spawn(
      *runtime_, simulators::run_obs_simulator(std::move(obs_listener),
                                               std::make_shared<const simulators::ObsRecordingSwitch>()));
  ports.agent = static_cast<std::uint16_t>(ports.vmix + 2);
  hosts_->agent(bind_inside(68, ports.agent), "sala-3");
  for (const std::uint16_t port : {ports.vmix, ports.obs, ports.agent}) hosts_->silent(bind_inside(69, port));

  ScanTimings timings;
  timings.ipv4_port_check = 300ms;
  timings.vmix = 500ms;
  timings.obs_open = 500ms;
  timings.obs_hello = 500ms;
  timings.obs_close = 200ms;
  timings.agent = 500ms;
  std::vector<std::string> addresses;
  for (const int host : {80, 70, 69, 68, 67, 66}) addresses.push_back(address(host));
  const auto found = run(scan_for_sources(client_, addresses, ports, timings, kScanParallelHosts));

  const std::vector<DiscoveredSource> expected = {
      {address(66), DiscoveredVmix{ports.vmix, "28.0.0.42", "4K", "C:\\Eventos\\Sala01.vmix", false},
       std::nullopt, std::nullopt},
      {address(67), std::nullopt, DiscoveredObs{ports.obs, "5.5.4", true}, std::nullopt},
      {address(68), std::nullopt, std::nullopt, DiscoveredAgent{ports.agent, "sala-3"}},
  };
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace tvm::sources
