// The network scan's routes: the operator's address text into targets and
// warnings, the refusals (a scan already running, no address at all), the
// text kept as scanRanges, the job's reply before and after a scan, the
// scan of the simulators on this machine, and the network information.

#include "server/discovery_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hub/config_file.h"
#include "net/http_client.h"
#include "records/discovered_source.h"
#include "server/api_test_util.h"
#include "simulators/obs_simulator.h"
#include "simulators/vmix_simulator.h"

namespace tvm::server {
namespace {

using namespace std::chrono_literals;
using records::json::Document;
using testing::ApiTest;

const std::vector<sources::LocalNetwork> kNetworks = {
    {"eth0", "192.168.10.77", "192.168.10.0/24"},
    {"eth1", "10.9.0.5", "10.9.0.4/30"},
};

std::vector<std::string> range(const std::string& prefix, int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Takes a by value, appends b and returns the joined list.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Covers every token kind: auto, CIDR blocks, dash ranges, host names with an optional port, and
// bracketed IPv6. Each refusal is checked with its exact warning text.
TEST(ScanTargets, EveryKindOfToken) {
  const std::string wide = "use máscara /20 ou menor (máx. 4096 IPs)";
  const auto local = joined(range("192.168.10.", 1, 254), {"10.9.0.5", "10.9.0.6"});
  struct Case {
    const char* spec;
    std::vector<std::string> targets;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"auto", local, {}},
      {"AUTO", local, {}},
      {"Auto, auto", local, {}},
      {"192.168.0.0/16", {}, {"192.168.0.0/16: " + wide}},
      {"192.168.0.0/33", {}, {"192.168.0.0/33: " + wide}},
      {"192.168.0/24", {}, {"192.168.0/24: CIDR inválido"}},
      {"192.168.0.0/x", {}, {"192.168.0.0/x: CIDR inválido"}},
      {"192.168.0.0/256", {}, {"192.168.0.0/256: CIDR inválido"}},
      {"192.168.0.0/24/1", {}, {"192.168.0.0/24/1: CIDR inválido"}},
      {"192.168.000.0/24", {}, {"192.168.000.0/24: CIDR inválido"}},
      {"10.1.2.3/+30", {"10.1.2.1", "10.1.2.2"}, {}},
      {"10.1.2.3/31", {"10.1.2.2", "10.1.2.3"}, {}},
      {"10.1.2.3/32", {"10.1.2.3"}, {}},
      {"10.0.0.5-20", range("10.0.0.", 5, 20), {}},
      {"10.0.0.5-10.0.0.7", range("10.0.0.", 5, 7), {}},
      {"10.0.0.20-5", {}, {"10.0.0.20-5: faixa inválida"}},
      {"10.0.0.0-10.0.16.0", {}, {"10.0.0.0-10.0.16.0: faixa inválida"}},
      {"10.0.0.5-256", {}, {"10.0.0.5-256: faixa inválida"}},
      {"10.0.0.5-x", {}, {"10.0.0.5-x: faixa inválida"}},
      {"10.0.0.5-5", {"10.0.0.5"}, {}},
      {"studio-pc", {"studio-pc"}, {}},
      {"studio-pc:8088", {"studio-pc"}, {}},
      {"http://studio-pc:8088", {}, {"http://studio-pc:8088: CIDR inválido"}},  // a "/" makes it a block
      {"10.0.0.1:8088", {"10.0.0.1"}, {}},
      {"[::1]:8088 [fe80::1%eth0]", {"[::1]", "[fe80::1%eth0]"}, {}},
      {"10.0.0.1, 10.0.0.1;10.0.0.0/30", {"10.0.0.1", "10.0.0.2"}, {}},
      // Unicode white space separates too (no-break space, ideographic space).
      {"10.0.0.1\xc2\xa0"
       "10.0.0.2\xe3\x80\x80"
       "10.0.0.3",
       range("10.0.0.", 1, 3),
       {}},
      {" ;, ", {}, {}},
      {"studio-pc 10.0.0.0/16 10.0.0.9-1",
       {"studio-pc"},
       {"10.0.0.0/16: " + wide, "10.0.0.9-1: faixa inválida"}},
  };
  for (const Case& c : cases) {
    // The networks are passed in, so the result does not depend on this machine's interfaces.
    const ScanTargets got = scan_targets(c.spec, kNetworks);
    EXPECT_EQ(got.targets, c.targets) << c.spec;
    EXPECT_EQ(got.warnings, c.warnings) << c.spec;
  }
}

TEST(ScanTargets, KeepsTheFirst4096AndSaysSo) {
  const ScanTargets two = scan_targets("10.0.0.0/20 10.0.16.0/20", kNetworks);
  ASSERT_EQ(two.targets.size(), 4096u);
  EXPECT_EQ(two.targets.front(), "10.0.0.1");
  EXPECT_EQ(two.targets[4093], "10.0.15.254");
  EXPECT_EQ(two.targets.back(), "10.0.16.2");
  EXPECT_EQ(two.warnings, (std::vector<std::string>{"Limitado a 4096 endereços"}));

  // A dash range of exactly 4096 addresses keeps every address, network and broadcast included. It
  // reaches the cap without going past it, so no warning is given.
  const ScanTargets exact = scan_targets("10.0.0.0-10.0.15.255", kNetworks);
  EXPECT_EQ(exact.targets.size(), 4096u);
  EXPECT_TRUE(exact.warnings.empty());

  // A block typed again adds nothing and is not expanded again; a bad
  // token typed again is reported again.
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "10.0.0.0/21 auto 10.0.0.1-9 x/99 ";
  const ScanTargets repeated = scan_targets(many, kNetworks);
  EXPECT_EQ(repeated.targets.size(), 2046u + 256u);
  EXPECT_EQ(repeated.warnings.size(), 20000u);
  EXPECT_EQ(repeated.warnings.back(), "x/99: CIDR inválido");

  // Past the limit nothing more is made, and later warnings still come
  // before the limit's.
  const ScanTargets past = scan_targets("10.0.0.0/20 10.0.16.0/20 10.0.32.0/20 y/1", kNetworks);
  EXPECT_EQ(past.targets.size(), 4096u);
  EXPECT_EQ(past.warnings, (std::vector<std::string>{"y/1: CIDR inválido", "Limitado a 4096 endereços"}));
}

// Trims ASCII and Unicode white space at both ends and keeps inner text as typed. Blank text
// becomes "auto".
TEST(ScanTargets, BlankTextMeansAuto) {
  EXPECT_EQ(scan_spec_text(""), "auto");
  EXPECT_EQ(scan_spec_text(" \t\xc2\xa0"), "auto");
  EXPECT_EQ(scan_spec_text("  10.0.0.1 ,x  "), "10.0.0.1 ,x");
}

// A port nothing listens on.
std::uint16_t closed_port() {
  // Binding port 0 lets the system pick a free port. The listener closes on return, leaving the
  // port unused. If binding fails, port 1 is returned instead.
  auto listener = net::bind_listener("127.0.0.1", 0);
  return listener.ok() ? listener->port() : 1;
}

// The fixture adds an HTTP client on the test runtime, which the scan uses to probe hosts.
class DiscoveryRoutes : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    state_->httpClient = std::make_shared<net::HttpClient>(runtime_->io_context());
    serve_table();
  }
  // Routes stop before the client is reset, so no running handler is left using it.
  void TearDown() override {
    stop();
    state_->httpClient.reset();
    ApiTest::TearDown();
  }

  // Checks the status and content type. With no response it returns empty text, so the caller's
  // comparison fails.
  std::string discovery() {
    const auto answer = exchange("GET", "/api/discovery");
    EXPECT_TRUE(answer);
    if (!answer) return {};
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("Content-Type"), "application/json");
    return answer->body;
  }
};

// An untouched job has null times, an empty spec and no results, written in this field order.
TEST_F(DiscoveryRoutes, BeforeAnyScanTheJobIsEmpty) {
  EXPECT_EQ(
      discovery(),
      R"({"running":false,"startedAt":null,"finishedAt":null,"spec":"","scanned":0,"results":[],"warnings":[]})");
}

TEST_F(DiscoveryRoutes, AFinishedScanIsWrittenInItsOrder) {
  // The job is filled in directly, so only the way the route writes it is tested.
  state_->discovery.with([](hub::DiscoveryJob& job) {
    job.spec = "10.0.0.0/30 x/1";
    job.warnings = {"x/1: CIDR inválido"};
    job.startedAt = "2026-12-14T02:00:00.000-03:00";
    job.finishedAt = "2026-12-14T02:00:01.500-03:00";
    job.scanned = 2;
    job.results = {std::make_shared<const records::DiscoveredSource>(records::DiscoveredSource{
        "10.0.0.2", std::nullopt, records::DiscoveredObs{4455, "", false}, std::nullopt})};
  });
  // The route writes fields in a fixed order, not sorted, and an absent vmix or agent entry
  // becomes null.
  EXPECT_EQ(
      discovery(),
      R"({"running":false,"startedAt":"2026-12-14T02:00:00.000-03:00",)"
      R"("finishedAt":"2026-12-14T02:00:01.500-03:00","spec":"10.0.0.0/30 x/1","scanned":2,)"
      R"("results":[{"host":"10.0.0.2","vmix":null,"obs":{"port":4455,"version":"","needsAuth":false},"agent":null}],)"
      R"("warnings":["x/1: CIDR inválido"]})");
}

// While a scan runs, a new one gets 409, the job reply is unchanged, and scanRanges keeps its
// default "auto" rather than the new text.
TEST_F(DiscoveryRoutes, ASecondScanIsRefusedWhileOneRuns) {
  state_->discovery.with([](hub::DiscoveryJob& job) {
    job.running = true;
    job.spec = "10.0.0.1";
    job.scanned = 1;
  });
  const std::string before = discovery();
  const auto answer = post_json("/api/discovery/scan", R"({"spec": "127.0.0.1"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 409);
  EXPECT_EQ(answer->body, R"({"error":"busca já em andamento","ok":false})");
  EXPECT_EQ(discovery(), before);
  EXPECT_EQ(state_->config.copy().settings.scanRanges, "auto");
}

TEST_F(DiscoveryRoutes, NoAddressStoresNothingAndLeavesTheJobFree) {
  // A block that is too wide and text made only of separators both leave no target, so both get
  // 400.
  for (const char* spec : {R"({"spec": "192.168.0.0/16"})", R"({"spec": ";;,"})"}) {
    const auto answer = post_json("/api/discovery/scan", spec);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << spec;
    EXPECT_EQ(answer->body, R"({"error":"nenhum endereço para buscar","ok":false})");
  }
  EXPECT_EQ(
      discovery(),
      R"({"running":false,"startedAt":null,"finishedAt":null,"spec":"","scanned":0,"results":[],"warnings":[]})");
  // Nothing was saved as scanRanges and the feed was not marked changed.
  EXPECT_EQ(state_->config.copy().settings.scanRanges, "auto");
  EXPECT_FALSE(state_->feed.take_dirty());
}

TEST_F(DiscoveryRoutes, AScanSavesItsTextAndStartsTheJob) {
  // Both ports point at a port nothing listens on, so the scan started in the background finds no
  // source on 127.0.0.1.
  const std::uint16_t port = closed_port();
  const std::string body =
      fmt::format(R"({{"spec": "  127.0.0.1 10.0.0.0/33 ", "vmixPort": {0}, "obsPort": {0}}})", port);
  const auto answer = post_json("/api/discovery/scan", body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"ok":true,"scanning":1})");

  const hub::DiscoveryJob job = state_->discovery.copy();
  // The spec is stored trimmed, and the same text becomes scanRanges both in memory and on disk.
  EXPECT_EQ(job.spec, "127.0.0.1 10.0.0.0/33");
  EXPECT_EQ(job.scanned, 1u);
  EXPECT_EQ(job.warnings,
            (std::vector<std::string>{"10.0.0.0/33: use máscara /20 ou menor (máx. 4096 IPs)"}));
  // startedAt is set when the scan begins. finishedAt is not checked, since the background scan
  // may still be running.
  EXPECT_TRUE(job.startedAt);
  EXPECT_EQ(state_->config.copy().settings.scanRanges, "127.0.0.1 10.0.0.0/33");
  auto saved = config_on_disk();
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->settings.scanRanges, "127.0.0.1 10.0.0.0/33");
  EXPECT_TRUE(audit().empty());
  EXPECT_TRUE(state_->feed.take_dirty());
}

TEST_F(DiscoveryRoutes, TheScanFindsTheSimulatorsAndStoresItsEnd) {
  auto vmix = simulators::start_vmix_simulator_instance(*runtime_, 0, 0, 0);
  ASSERT_TRUE(vmix.ok()) << vmix.error();
  auto obs = simulators::start_obs_simulator(*runtime_, "127.0.0.1", 0, "pelut");
  ASSERT_TRUE(obs.ok()) << obs.error();
  sources::ScanPorts ports;
  ports.vmix = vmix->httpPort;
  ports.obs = *obs;
  ports.agent = closed_port();
  state_->discovery.with([](hub::DiscoveryJob& job) {
    job.running = true;
    job.spec = "127.0.0.1";
    job.scanned = 2;
  });
  sources::ScanTimings timings;
  timings.ipv4_port_check = 1s;
  run(run_discovery_scan(state_, {"127.0.0.1", "127.0.0.9"}, 2, ports, timings));

  // The results are compared after parsing and write_document, which writes keys in sorted order,
  // as the expected text shows.
  auto parsed = records::json::parse_document(discovery());
  ASSERT_TRUE(parsed.ok());
  const Document& job = *parsed;
  // running is false and finishedAt is a string, so the scan cleared its running mark and stored
  // its end.
  EXPECT_EQ(job.at("running"), false);
  EXPECT_TRUE(job.at("finishedAt").is_string());
  EXPECT_EQ(job.at("scanned"), 2);
  EXPECT_EQ(
      records::json::write_document(job.at("results")),
      fmt::format(
          R"([{{"agent":null,"host":"127.0.0.1","obs":{{"needsAuth":true,"port":{},"version":"5.5.4"}},)"
          R"("vmix":{{"edition":"4K","needsAuth":false,"port":{},"preset":"C:\\Eventos\\Sala01.vmix",)"
          R"("version":"28.0.0.42"}}}}])",
          ports.obs, ports.vmix));
}

// netinfo lists exactly these keys, in sorted order, with the subnets taken from this machine's
// interfaces.
TEST_F(DiscoveryRoutes, NetworkInformation) {
  state_->config.update([](records::Config& config) {
    config.settings.remoteAccess = true;
    config.settings.acceptAgents = false;
  });
  state_->port = 8770;
  const auto answer = exchange("GET", "/api/netinfo");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  const Document info = body_of(*answer);
  std::vector<std::string> keys;
  for (const auto& [key, value] : info.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"acceptAgents", "dataDir", "listening", "port", "remoteAccess",
                                            "reportsDir", "subnets", "version"}));
  EXPECT_EQ(info.at("acceptAgents"), false);
  EXPECT_EQ(info.at("remoteAccess"), true);
  EXPECT_EQ(info.at("listening"), true);
  EXPECT_EQ(info.at("port"), 8770);
  EXPECT_EQ(info.at("version"), "1.1.0");
  Document subnets = Document::array();
  // The expected list is rebuilt from list_local_ipv4_networks at test time, so it matches
  // whatever interfaces the machine has.
  for (const auto& network : sources::list_local_ipv4_networks()) {
    subnets.push_back({{"cidr", network.cidr}, {"iface", network.iface}, {"ip", network.ip}});
  }
  EXPECT_EQ(info.at("subnets"), subnets);
  // Unlike the route's refusals, the netinfo reply carries no "ok" key.
  EXPECT_EQ(answer->body.find("\"ok\""), std::string::npos);
}

}  // namespace
}  // namespace tvm::server
