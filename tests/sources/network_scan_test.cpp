// The network scan: the order of its results, the Hello test, the JSON of the
// job's members, and scans of loopback hosts that answer in each protocol,
// ask for a password, or accept connections and stay silent.

#include "sources/network_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "runtime/runtime_test_util.h"
#include "runtime/semaphore.h"
#include "simulators/obs_simulator.h"
#include "simulators/vmix_simulator.h"
#include "sources/local_networks.h"
#include "sources/scan_test_util.h"

namespace tvm::sources {
namespace {

using namespace std::chrono_literals;
using records::DiscoveredAgent;
using records::DiscoveredObs;
using records::DiscoveredSource;
using records::DiscoveredVmix;

// Strict dotted addresses sort by value before names that start with a letter, other text sorts by
// bytes, and a text that is not a strict address follows the addresses.
TEST(ScanOrder, PairsOrderAsTheRulesSay) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"10.0.0.2", "10.0.0.10", true},  // addresses by value
      {"10.0.0.10", "10.0.0.2", false},
      {"10.0.0.255", "10.0.1.0", true},
      {"9.255.255.255", "10.0.0.0", true},
      {"10.0.0.1", "10.0.0.1", false},
      {"estudio-a", "estudio-b", true},  // names by bytes
      {"estudio", "estudio-a", true},    // a prefix first
      {"Estudio", "estudio", true},
      {"10.0.0.9", "estudio", true},  // a letter-led name after every address
      {"estudio", "255.255.255.255", false},
      {"-x", "10.0.0.1", true},  // below the digits: bytes order too
      {"", "10.0.0.1", true},
      {"192.168.001.20", "192.168.1.20", false},  // not an address: after the addresses
      {"10.0.0.9", "10.0.0.1x", true},
      {"10.0.0.1x", "10.0.0.2x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan_host_less(c.a, c.b), c.less) << c.a << " < " << c.b;
  }
}

// A stable sort needs a strict weak order; mixed lists where addresses and
// digit-led names meet are where a by-value-else-by-bytes rule goes circular.
TEST(ScanOrder, IsAStrictWeakOrderOnAMixedListAndSortsTheSameFromAnyShuffle) {
  const std::vector<std::string> hosts = {
      "10.0.0.9", "10.0.0.10", "10.0.0.1x", "10.0.0.2", "10.0.1.1",  "1.2.3.4", "192.168.001.20",
      "2host",    "estudio-a", "estudio",   "Estudio",  "-x",        "",        "255.255.255.255",
      "10.0.0.9", "0.0.0.0",   "00.1.2.3",  "fe80::1",  "10.0.0.90", "~last",
  };
  // Irreflexivity, asymmetry, transitivity and transitive incomparability are checked over every
  // triple: 20 × 20 × 20 = 8000 cases.
  for (const auto& a : hosts) {
    EXPECT_FALSE(scan_host_less(a, a)) << a;
    for (const auto& b : hosts) {
      if (scan_host_less(a, b)) {
        EXPECT_FALSE(scan_host_less(b, a)) << a << " / " << b;
      }
      for (const auto& c : hosts) {
        if (scan_host_less(a, b) && scan_host_less(b, c)) {
          EXPECT_TRUE(scan_host_less(a, c)) << a << " " << b << " " << c;
        }
        // Incomparability is transitive too.
        const bool ab = !scan_host_less(a, b) && !scan_host_less(b, a);
        const bool bc = !scan_host_less(b, c) && !scan_host_less(c, b);
        if (ab && bc) {
          EXPECT_TRUE(!scan_host_less(a, c) && !scan_host_less(c, a)) << a << " " << b << " " << c;
        }
      }
    }
  }

  std::vector<DiscoveredSource> first;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    DiscoveredVmix tag;
    tag.port = static_cast<std::uint16_t>(i);  // the address order, to see the sort keep it
    first.push_back(DiscoveredSource{hosts[i], tag, std::nullopt, std::nullopt});
  }
  // A fixed seed of 7 makes the 50 shuffles the same on every run.
  std::mt19937 shuffle(7);
  std::vector<DiscoveredSource> reference = first;
  sort_scan_results(reference);
  for (int round = 0; round < 50; ++round) {
    std::vector<DiscoveredSource> mixed = first;
    std::shuffle(mixed.begin(), mixed.end(), shuffle);
    sort_scan_results(mixed);
    std::vector<std::string> got;
    std::vector<std::string> want;
    for (const auto& s : mixed) got.push_back(s.host);
    for (const auto& s : reference) want.push_back(s.host);
    ASSERT_EQ(got, want);
  }
  std::vector<std::string> order;
  for (const auto& s : reference) order.push_back(s.host);
  // "" and "-x" come first because their bytes sort below digits; the strict addresses follow by
  // value; then come digit-led texts that are not addresses, by bytes, and then names, with "~"
  // after every letter.
  const std::vector<std::string> expected = {
      "",          "-x",        "0.0.0.0",  "1.2.3.4",         "10.0.0.2", "10.0.0.9",  "10.0.0.9",
      "10.0.0.10", "10.0.0.90", "10.0.1.1", "255.255.255.255", "00.1.2.3", "10.0.0.1x", "192.168.001.20",
      "2host",     "Estudio",   "estudio",  "estudio-a",       "fe80::1",  "~last",
  };
  EXPECT_EQ(order, expected);
  // The two equal hosts keep their address order (stable).
  EXPECT_EQ(reference[5].vmix->port, 0);
  EXPECT_EQ(reference[6].vmix->port, 14);
}

TEST(ScanOrder, AddressesBeforeALetterLedName) {
  std::vector<DiscoveredSource> results;
  for (const char* host : {"10.0.0.10", "studio-pc", "10.0.0.2", "10.0.1.1"}) {
    DiscoveredSource source;
    source.host = host;
    results.push_back(source);
  }
  sort_scan_results(results);
  std::vector<std::string> hosts;
  for (const auto& r : results) hosts.push_back(r.host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"10.0.0.2", "10.0.0.10", "10.0.1.1", "studio-pc"}));
}

TEST(ScanDeadline, OnlyAStrictDottedAddressGetsTheShortOne) {
  const ScanTimings timings;
  // With default ScanTimings, a strict dotted address gets 700 ms and anything else, including a
  // padded or zero-led address, gets 2500 ms.
  EXPECT_EQ(scan_deadline_for("192.168.1.20", timings), 700ms);
  for (const char* host :
       {"192.168.001.20", "fe80::1", "estudio-a", "192.168.1.20 ", "192.168.1", "256.1.1.1"}) {
    EXPECT_EQ(scan_deadline_for(host, timings), 2500ms) << host;
  }
}

TEST(ObsHello, OnlyAHelloGivesThePart) {
  struct Case {
    const char* text;
    std::optional<DiscoveredObs> part;
  };
  // op must be the integer 0; a missing d still gives a part; a version that is not a string
  // becomes empty; a non-null authentication sets needsAuth; and the port always comes from the
  // second argument.
  const Case cases[] = {
      {R"({"op":0,"d":{"obsWebSocketVersion":"5.5.4","authentication":{"challenge":"c","salt":"s"}}})",
       DiscoveredObs{4455, "5.5.4", true}},
      {R"({"op":0,"d":{"obsWebSocketVersion":"5.1.0"}})", DiscoveredObs{4455, "5.1.0", false}},
      {R"({"op":0,"d":{"obsWebSocketVersion":"5.1.0","authentication":null}})",
       DiscoveredObs{4455, "5.1.0", false}},
      {R"({"op":0,"d":{"obsWebSocketVersion":5}})", DiscoveredObs{4455, "", false}},
      {R"({"op":0})", DiscoveredObs{4455, "", false}},
      {R"({"op":0.0,"d":{}})", std::nullopt},
      {R"({"op":1,"d":{}})", std::nullopt},
      {R"({"op":"0"})", std::nullopt},
      {R"({"d":{}})", std::nullopt},
      {R"([0])", std::nullopt},
      {"", std::nullopt},
      {"Hello", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(obs_part_from_hello(c.text, 4455), c.part) << c.text;
}

// Wraps the given writer calls in a single compact object whose members are written in declaration
// order, and returns the text.
std::string written(const std::function<void(records::json::Writer&)>& write) {
  std::string out;
  records::json::Writer writer(out, records::json::Layout::Compact, records::json::Order::Declaration);
  writer.begin_object();
  write(writer);
  writer.end_object();
  return out;
}

TEST(ScanJson, MembersInTheirOrderAndMissingPartsAsNull) {
  std::vector<std::shared_ptr<const DiscoveredSource>> results = {
      std::make_shared<const DiscoveredSource>(
          DiscoveredSource{"10.0.0.5", DiscoveredVmix{8088, "28.0.0.42", "4K", "C:\\Sala.vmix", false},
                           DiscoveredObs{4455, "5.5.4", true}, DiscoveredAgent{8799, "estúdio"}}),
      std::make_shared<const DiscoveredSource>(
          DiscoveredSource{"sala-b", std::nullopt, std::nullopt, DiscoveredAgent{8799, "sala-b"}}),
      std::make_shared<const DiscoveredSource>(
          DiscoveredSource{"10.0.0.7", DiscoveredVmix{8088, "", "", "", true}, std::nullopt, std::nullopt}),
  };
  // Missing parts are written as null, not left out, and text is escaped, as with the quote in
  // "x\"y".
  EXPECT_EQ(
      written([&](records::json::Writer& w) {
        write_discovery_scanned(w, 254);
        write_discovery_results(w, results);
        write_discovery_warnings(w, {"10.0.0.0/16: use máscara /20 ou menor (máx. 4096 IPs)", "x\"y"});
      }),
      R"j({"scanned":254,"results":[)j"
      R"j({"host":"10.0.0.5","vmix":{"port":8088,"version":"28.0.0.42","edition":"4K","preset":"C:\\Sala.vmix","needsAuth":false},)j"
      R"j("obs":{"port":4455,"version":"5.5.4","needsAuth":true},"agent":{"port":8799,"hostname":"estúdio"}},)j"
      R"j({"host":"sala-b","vmix":null,"obs":null,"agent":{"port":8799,"hostname":"sala-b"}},)j"
      R"j({"host":"10.0.0.7","vmix":{"port":8088,"version":"","edition":"","preset":"","needsAuth":true},"obs":null,"agent":null}],)j"
      R"j("warnings":["10.0.0.0/16: use máscara /20 ou menor (máx. 4096 IPs)","x\"y"]})j");
  // With nothing found, the result is still the three members, holding 0 and two empty arrays.
  EXPECT_EQ(written([](records::json::Writer& w) {
              write_discovery_scanned(w, 0);
              write_discovery_results(w, {});
              write_discovery_warnings(w, {});
            }),
            R"({"scanned":0,"results":[],"warnings":[]})");
}

// Short waits: a silent host costs the port checks, then each protocol's
// wait, one after another.
ScanTimings short_timings() {
  ScanTimings t;
  // Strict addresses get 500 ms for the port check and names get 1000 ms; each protocol gets 300
  // ms, except the close, which gets 200 ms.
  t.ipv4_port_check = 500ms;
  t.name_port_check = 1000ms;
  t.vmix = 300ms;
  t.obs_open = 300ms;
  t.obs_hello = 300ms;
  t.obs_close = 200ms;
  t.agent = 300ms;
  return t;
}

class LoopbackScan : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    client_ = std::make_shared<net::HttpClient>(runtime_->io_context());
    hosts_ = std::make_unique<testing::FakeHosts>(*runtime_);
  }
  void TearDown() override {
    hosts_.reset();
    client_.reset();
    RuntimeTest::TearDown();
  }

  std::vector<DiscoveredSource> scan(std::vector<std::string> addresses, ScanPorts ports) {
    // Every scan uses short_timings and the full kScanParallelHosts permits.
    return run(scan_for_sources(client_, std::move(addresses), ports, short_timings(), kScanParallelHosts));
  }

  std::shared_ptr<net::HttpClient> client_;
  std::unique_ptr<testing::FakeHosts> hosts_;
};

// 127.0.0.1: vMix, OBS and an agent; 127.0.0.2: all three ports accept and
// nothing answers; 127.0.0.3: a vMix that wants a password; 127.0.0.4:
// nothing listens; localhost: the name of the first.
TEST_F(LoopbackScan, ListsWhatAnswersInItsProtocolAndNothingElse) {
  auto vmix_listener = testing::bind_or_fail("127.0.0.1", 0);
  ScanPorts ports;
  ports.vmix = vmix_listener.port();
  auto vmix_state = simulators::make_simulator_state(4);
  (void)runtime::spawn(
      *runtime_, simulators::serve_vmix_simulator_http(std::move(vmix_listener),
                                                       simulators::make_vmix_simulator_router(vmix_state)));
  auto obs_port = simulators::start_obs_simulator(*runtime_, "127.0.0.1", 0, "pelut");
  ASSERT_TRUE(obs_port.ok()) << obs_port.error();
  ports.obs = *obs_port;
  auto agent_listener = testing::bind_or_fail("127.0.0.1", 0);
  ports.agent = agent_listener.port();
  hosts_->agent(std::move(agent_listener), "estudio-a");

  hosts_->silent(testing::bind_or_fail("127.0.0.2", ports.vmix));
  hosts_->silent(testing::bind_or_fail("127.0.0.2", ports.obs));
  hosts_->silent(testing::bind_or_fail("127.0.0.2", ports.agent));
  hosts_->vmix_asking_password(testing::bind_or_fail("127.0.0.3", ports.vmix));

  const auto found = scan({"localhost", "127.0.0.4", "127.0.0.3", "127.0.0.2", "127.0.0.1"}, ports);
  const DiscoveredVmix vmix{ports.vmix, "28.0.0.42", "4K", "C:\\Eventos\\Sala05.vmix", false};
  const DiscoveredObs obs{ports.obs, "5.5.4", true};
  const DiscoveredAgent agent{ports.agent, "estudio-a"};
  const std::vector<DiscoveredSource> expected = {
      {"127.0.0.1", vmix, obs, agent},
      {"127.0.0.3", DiscoveredVmix{ports.vmix, "", "", "", true}, std::nullopt, std::nullopt},
      {"localhost", vmix, obs, agent},
  };
  EXPECT_EQ(found, expected);
}

TEST_F(LoopbackScan, PortCheckTellsAcceptedFromRefusedAndUnresolved) {
  auto open = testing::bind_or_fail("127.0.0.1", 0);
  const std::uint16_t port = open.port();
  hosts_->silent(std::move(open));
  auto closed = testing::bind_or_fail("127.0.0.1", 0);
  const std::uint16_t closed_port = closed.port();
  // Reassigning the listener closes the first socket, so closed_port should now refuse
  // connections.
  closed = testing::bind_or_fail("127.0.0.1", 0);  // the first one closes
  EXPECT_TRUE(run(run_probe_with_timeout("127.0.0.1", port, 1s)));
  EXPECT_FALSE(run(run_probe_with_timeout("127.0.0.1", closed_port, 1s)));
  // Names under .invalid do not resolve, so the check fails before any connection is tried.
  EXPECT_FALSE(run(run_probe_with_timeout("nome-que-nao-existe.invalid", port, 1s)));
}

// Parallelism never exceeds the semaphore: with one permit the hosts go one
// at a time and all of them are still probed.
TEST_F(LoopbackScan, OnePermitStillProbesEveryHost) {
  auto agent_listener = testing::bind_or_fail("127.0.0.1", 0);
  ScanPorts ports;
  ports.agent = agent_listener.port();
  hosts_->agent(std::move(agent_listener), "a");
  auto spare = testing::bind_or_fail("127.0.0.1", 0);
  ports.vmix = spare.port();
  ports.obs = spare.port();
  // The spare listener is replaced, so nothing listens on the shared vmix and obs port any more.
  spare = testing::bind_or_fail("127.0.0.1", 0);  // nothing listens on vmix/obs now
  const auto found =
      run(scan_for_sources(client_, {"127.0.0.1", "127.0.0.5", "localhost"}, ports, short_timings(), 1));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].host, "127.0.0.1");
  EXPECT_EQ(found[1].host, "localhost");
  EXPECT_FALSE(found[1].vmix);
  EXPECT_FALSE(found[1].obs);
  EXPECT_EQ(found[1].agent, (DiscoveredAgent{ports.agent, "a"}));
}

TEST(ScanParallelism, StaysWithinTheSemaphoreAndTheDescriptorLimit) {
  // The value may be lowered below kScanParallelHosts, but it is never allowed to fall under 1.
  const std::size_t parallel = scan_parallelism();
  EXPECT_GE(parallel, 1u);
  EXPECT_LE(parallel, kScanParallelHosts);
}

}  // namespace
}  // namespace tvm::sources
