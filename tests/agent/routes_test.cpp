/*
 * Checks the agent's HTTP router without sockets: each test builds a request by hand and waits on
 * the router's dispatch on a runtime, passing the peer address as a plain string so that this
 * machine and other machines can be set apart. SetUp gives the router an AgentState with a fixed
 * port and token, a config file in a temporary folder, and services stubbed by lambdas. Two of
 * those lambdas write into fixture fields, a call counter and the last autostart value, so a test
 * can check what reached the services. The cases cover the token, the order of checks on the file
 * route, the page routes' refusal of other machines, discovery, state and settings, and the end of
 * SRT capture on a save.
 */
#include "agent/routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "agent/agent_test_util.h"
#include "agent/srt_capture_test_util.h"
#include "base/text.h"
#include "net/query_string.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tvm::agent {
namespace {

namespace fs = std::filesystem;

// Only written into the state and read back from the state route; no socket binds it. The Host
// headers below name the same port.
constexpr std::uint16_t kPort = 8799;

class AgentRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = runtime::build_runtime();
    state_ = std::make_shared<AgentState>();
    state_->port = kPort;
    state_->token = "s3cr3t";
    state_->configFile = std::make_unique<AgentConfigFile>(dir_.path() / "agent.json", true, dir_.secrets());
    state_->services.status = testing::fake_status;
    // True only for a path longer than four characters whose last four match ".mp4" in any ASCII
    // case, so "a.MP4" and a folder named "pasta.mp4" pass while "nota.txt" does not.
    state_->services.is_media_file = [](std::string_view path) {
      return path.size() > 4 && base::ascii_iequals(path.substr(path.size() - 4), ".mp4");
    };
    // Each call adds one to the counter before the disk is read, so the counter shows how many
    // requests got this far. A path whose size cannot be read gives no file; otherwise the folder
    // is empty and the age is 0, which is the JSON the file test expects.
    state_->services.file_info = [this](const std::string& path) -> std::optional<records::AgentFile> {
      ++file_info_calls_;
      std::error_code ec;
      const auto size = fs::file_size(path, ec);
      if (ec) return std::nullopt;
      return records::AgentFile{"", path, size, 0};
    };
    state_->services.autostart_enabled = [] { return false; };
    state_->services.set_autostart = [this](bool on) { autostart_ = on; };
    state_->services.is_admin = [] { return false; };
    router_ = build_agent_router(state_);
  }
  void TearDown() override { runtime_->shutdown(); }

  // The target is split at its first '?': with none, substr(0, npos) keeps the whole target as the
  // path and the query string stays empty. The peer defaults to the loopback, so page routes
  // answer unless a test names another address. The call blocks until dispatch finishes.
  net::Response send(std::string method, const std::string& target, net::HeaderList headers = {},
                     std::string peer = "127.0.0.1", std::string body = {}) {
    net::Request request;
    request.method = std::move(method);
    request.target = target;
    const auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query_string = target.substr(q + 1);
    request.query = net::parse_query(request.query_string);
    request.headers = std::move(headers);
    request.peer_ip = std::move(peer);
    request.body = std::move(body);
    return runtime::block_on(*runtime_, router_->dispatch(request));
  }

  testing::TempFolder dir_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<AgentState> state_;
  std::shared_ptr<const net::Router> router_;
  int file_info_calls_ = 0;
  // Empty until set_autostart runs, so a test can tell a call with false from no call at all.
  std::optional<bool> autostart_;
};

TEST_F(AgentRoutes, StatusAsksForTheToken) {
  struct Case {
    const char* target;
    net::HeaderList headers;
    int status;
  };
  const Case cases[] = {
      {"/agent/status", {}, 401},
      {"/agent/status?token=s3cr3t", {}, 200},
      {"/agent/status", {{"X-Agent-Token", "s3cr3t"}}, 200},
      {"/agent/status?token=nope", {{"x-agent-token", "nope"}}, 401},
      // A query that does not read is refused before the token is looked at.
      {"/agent/status?token=%ff", {}, 400},
      {"/agent/status?x=%C3", {{"X-Agent-Token", "s3cr3t"}}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Every case comes from an outside address: the token routes answer other machines. A wrong
    // token fails even when it appears in both the query and a lowercase header.
    const net::Response response = send("GET", c.target, c.headers, "203.0.113.9");
    EXPECT_EQ(response.status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(response.body, "token");
    } else if (c.status == 400) {
      EXPECT_TRUE(response.body.starts_with("Failed to deserialize query string: ")) << response.body;
      EXPECT_EQ(response.header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_NE(response.body.find("\"hostname\":\"maquina-teste\""), std::string::npos);
    }
  }
}

// The expected statuses fix the order of the checks: a query that does not decode gives 400 even
// with no token, a missing token gives 401 before the file type is looked at, then a missing path,
// a non-media name, and finally a missing file, a relative path or a folder each give 404. A count
// of one file_info call at the end shows that the relative path, the missing file and the folder
// are turned away before file_info is called.
TEST_F(AgentRoutes, FileChecksInOrder) {
  const fs::path video = dir_.path() / "a.MP4";
  // Five bytes, which appear as "size":5 in the expected reply.
  std::ofstream(video) << "12345";
  fs::create_directories(dir_.path() / "pasta.mp4");
  const std::string text_file = (dir_.path() / "nota.txt").string();
  std::ofstream(text_file) << "x";
  struct Case {
    const char* name;
    std::string query;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"unreadable query, no token", "path=%ff.mp4", 400,
       "Failed to deserialize query string: invalid UTF-8 in the value of `path`"},
      {"unreadable name, right token", "token=s3cr3t&%fe=1", 400,
       "Failed to deserialize query string: invalid UTF-8 in a parameter name"},
      {"no token, wrong type", "path=" + text_file, 401, "token"},
      {"no path", "token=s3cr3t", 400, "path"},
      {"not a media file", "token=s3cr3t&path=" + text_file, 403, "somente arquivos de mídia"},
      {"missing media file", "token=s3cr3t&path=" + (dir_.path() / "x.mp4").string(), 404,
       "arquivo não encontrado"},
      {"relative path", "token=s3cr3t&path=a.MP4", 404, "arquivo não encontrado"},
      {"a folder", "token=s3cr3t&path=" + (dir_.path() / "pasta.mp4").string(), 404,
       "arquivo não encontrado"},
      {"the file", "token=s3cr3t&path=" + video.string(), 200,
       "{\"folder\":\"\",\"path\":\"" + video.string() + "\",\"size\":5,\"modifiedAgoS\":0}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const net::Response response = send("GET", "/agent/file?" + c.query, {}, "203.0.113.9");
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  // Only the regular file reached the disk reader.
  EXPECT_EQ(file_info_calls_, 1);
}

// The Host names the loopback with the agent's port, so only the peer address decides the refusal.
// The refused show request must leave the window flag unset, /health answers any peer, a known
// path with the wrong method gives 405 and an unknown path gives 404.
TEST_F(AgentRoutes, LocalRoutesRefuseOtherMachines) {
  const net::HeaderList host{{"Host", "127.0.0.1:8799"}};
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/agent/ui"},
                                                        {"GET", "/agent/api/state"},
                                                        {"POST", "/agent/api/discover"},
                                                        {"POST", "/agent/api/show"}}) {
    SCOPED_TRACE(path);
    const net::Response response = send(method, path, host, "192.168.1.20");
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, "disponível apenas nesta máquina");
  }
  EXPECT_FALSE(state_->showWindow.load());
  // TVM_VERSION is pasted in as a string literal, so the expected body follows the build's
  // version.
  EXPECT_EQ(send("GET", "/health", {}, "192.168.1.20").body,
            "{\"mode\":\"tarvo-vondra-agent\",\"status\":\"ok\",\"version\":\"" TVM_VERSION "\"}");
  EXPECT_EQ(send("DELETE", "/agent/api/state", host).status, 405);
  EXPECT_EQ(send("GET", "/agent/api", host).status, 404);
}

// A coroutine that completes at once with two fixed centrals. The angle brackets in one name show
// that the JSON written for the list keeps them as they are.
boost::asio::awaitable<std::vector<records::DiscoveredCentral>> two_centrals() {
  co_return std::vector<records::DiscoveredCentral>{{"127.0.0.1", 8765, "Controle <1>", "1.1.0"},
                                                    {"10.0.0.8", 8780, "Reserva", "1.1.0"}};
}

// A remote discover gets 403 without reaching find_centrals, so the search runs once only, for the
// local request, and is given bindIp. The list it finds is then read back under shared.found in
// the state route.
TEST_F(AgentRoutes, DiscoverSearchesFromTheListenAddressAndKeepsTheList) {
  state_->bindIp = "192.168.1.5";
  std::vector<std::string> searched_from;
  state_->services.find_centrals = [&searched_from](const std::string& local_ip) {
    searched_from.push_back(local_ip);
    return two_centrals();
  };
  const net::HeaderList host{{"Host", "127.0.0.1:8799"}};
  EXPECT_EQ(send("POST", "/agent/api/discover", host, "192.168.1.20").status, 403);
  const net::Response found = send("POST", "/agent/api/discover", host);
  EXPECT_EQ(found.status, 200);
  // The expected keys are in alphabetical order, not in the order of the central's fields, and the
  // same holds for "found" before "ok".
  const std::string list = R"([{"ip":"127.0.0.1","name":"Controle <1>","port":8765,"version":"1.1.0"},)"
                           R"({"ip":"10.0.0.8","name":"Reserva","port":8780,"version":"1.1.0"}])";
  EXPECT_EQ(found.body, R"({"found":)" + list + R"(,"ok":true})");
  EXPECT_EQ(searched_from, std::vector<std::string>{"192.168.1.5"});
  const auto state = records::json::parse_document(send("GET", "/agent/api/state", host).body);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(records::json::write_document((*state)["shared"]["found"]), list);
}

// No find_centrals service is set in this test, so its last discover answers an empty list.
TEST_F(AgentRoutes, ShowStateAndSettings) {
  const net::HeaderList host{{"Host", "127.0.0.1:8799"}};
  EXPECT_EQ(send("POST", "/agent/api/show", host).body, "{\"ok\":true}");
  EXPECT_TRUE(state_->showWindow.load());

  records::AgentConfig config;
  config.key = "chave";
  state_->set_config(config);
  const net::Response state = send("GET", "/agent/api/state", host);
  ASSERT_EQ(state.status, 200);
  const auto doc = records::json::parse_document(state.body);
  ASSERT_TRUE(doc.ok());
  // The state never carries the key's text; it reports only that one is set.
  EXPECT_EQ((*doc)["config"]["key"], "");
  EXPECT_EQ((*doc)["config"]["hasKey"], true);
  EXPECT_EQ((*doc)["shared"]["state"], "idle");
  EXPECT_EQ((*doc)["shared"]["message"], "iniciando");
  EXPECT_EQ((*doc)["port"], kPort);

  net::HeaderList json = host;
  json.emplace_back("Content-Type", "text/plain");
  // A body that is not labelled JSON gets 415 and nothing is written to the config file.
  EXPECT_EQ(send("POST", "/agent/api/config", json, "127.0.0.1", "{}").status, 415);
  EXPECT_FALSE(fs::exists(dir_.path() / "agent.json"));

  json.back().second = "application/json";
  // Taken before the save so the test can check that one save adds exactly one to the counter.
  const std::uint64_t before = state_->configChanged.borrow();
  const net::Response saved = send("POST", "/agent/api/config", json, "127.0.0.1",
                                   R"({"clearKey":true,"roomName":" Sala 9 ","autostart":true})");
  EXPECT_EQ(saved.body, "{\"ok\":true}");
  EXPECT_EQ(state_->configChanged.borrow(), before + 1);
  EXPECT_EQ(autostart_, true);
  EXPECT_EQ(state_->config_copy().roomName, "Sala 9");
  EXPECT_TRUE(fs::exists(dir_.path() / "agent.json"));
  const auto after = records::json::parse_document(send("GET", "/agent/api/state", host).body);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)["config"]["hasKey"], false);

  // A page on another origin cannot re-point the agent.
  net::HeaderList foreign = json;
  foreign.emplace_back("Origin", "http://evil.example");
  // A request whose Origin is not the agent's own page gets 403, and the central stays empty.
  EXPECT_EQ(send("POST", "/agent/api/config", foreign, "127.0.0.1", R"({"central":"10.6.6.6"})").status, 403);
  EXPECT_EQ(state_->config_copy().central, "");

  EXPECT_EQ(send("POST", "/agent/api/discover", host).body, "{\"found\":[],\"ok\":true}");
}

// The save ends the running SRT capture (its threads joined before the
// reply); the next sample starts one afresh for the saved ports.
TEST_F(AgentRoutes, SettingsSaveEndsTheSrtCapture) {
  // Two reads for the same port start one capture, not two. The save of an empty config must end
  // it, and the next read must start a new one.
  auto network = std::make_shared<testing::FakeNetwork>();
  state_->services.start_srt_capture = network->starter();
  (void)state_->read_srt_capture("9000");
  (void)state_->read_srt_capture("9000");
  EXPECT_EQ(network->started().size(), 1u);
  EXPECT_EQ(testing::capture_threads(), 1u);

  const net::HeaderList json{{"Host", "127.0.0.1:8799"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(send("POST", "/agent/api/config", json, "127.0.0.1", "{}").body, "{\"ok\":true}");
  EXPECT_EQ(testing::capture_threads_once(0), 0u);
  (void)state_->read_srt_capture("9000");
  EXPECT_EQ(network->started().size(), 2u);
  // Ends the second capture so that none of its threads outlive the test.
  state_->clear_srt_capture();
}

}  // namespace
}  // namespace tvm::agent
