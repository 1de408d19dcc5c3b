// POST /api/test-connection against sources served in-process on free
// loopback ports: the vMix and OBS simulators, a stand-in Web Controller and a
// stand-in agent that record what they were sent (so a test sees which
// password or token left the central), and ports where nothing listens.

#include "server/connection_test_routes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "engine/stand_in_server.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "records/json/document.h"
#include "runtime/task.h"
#include "server/api_test_util.h"
#include "simulators/obs_simulator.h"
#include "simulators/vmix_simulator.h"

namespace tvm::server {
namespace {

using records::json::Document;
using records::json::parse_document;

// The exact error the test route gives when the vMix source answers 401.
constexpr std::string_view kVmixAuthText =
    "vMix pediu senha (HTTP 401) \xe2\x80\x94 configure usu\xc3\xa1rio/senha do Web Controller";

// A vMix document that says nothing of recording, streaming, multicorder or
// the master bus.
constexpr std::string_view kSparseVmix =
    "<vmix><version>27.0.0.49</version><edition>HD</edition><inputs>"
    "<input key=\"a\" number=\"1\" type=\"Colour\" title=\"Preto\" state=\"Paused\">Preto</input>"
    "</inputs></vmix>";

// The agent line reports this as CPU 42%, with 41.6 rounded, and as 2 disks.
constexpr std::string_view kAgentStatus =
    R"({"agent":"tarvo-vondra-agent","version":"1.0","hostname":"SALA-01","cpu":41.6,"mem":30.0,)"
    R"("disks":[{"mount":"C:\\","totalGb":500.0,"freeGb":100.0,"freePct":20.0},)"
    R"({"mount":"D:\\","totalGb":1000.0,"freeGb":900.0,"freePct":90.0}]})";

class ConnectionTestRoutesTest : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    net::HttpClientSettings settings;
    settings.use_proxy = false;  // every source here is on loopback
    // Replaces the state's shared HTTP client with one that skips proxies, which the test route
    // then uses for every source.
    state_->httpClient = std::make_shared<net::HttpClient>(runtime_->io_context(), settings);
    stand_in_.emplace(*runtime_);
    stand_in_->reply("/api/", net::Response::bytes(200, "text/xml", std::string(kSparseVmix)));
    stand_in_->reply("/agent/status", net::Response::json(200, std::string(kAgentStatus)));
    serve_table();
  }
  void TearDown() override {
    stand_in_.reset();
    vmix_.reset();
    state_->httpClient.reset();
    ApiTest::TearDown();
  }

  std::uint16_t start_vmix_simulator() {
    // Binding port 0 yields a free port, which is read before the listener is moved into the
    // simulator server.
    auto listener = net::bind_listener("127.0.0.1", 0);
    EXPECT_TRUE(listener.ok());
    const std::uint16_t port = listener->port();
    auto router = simulators::make_vmix_simulator_router(simulators::make_simulator_state(0));
    vmix_.emplace(runtime::spawn(
        *runtime_, simulators::serve_vmix_simulator_http(std::move(*listener), std::move(router))));
    return port;
  }

  std::uint16_t start_obs_simulator() {
    // The simulator requires the WebSocket password "pelut", the right password in the OBS test.
    // Returns 0 when it fails to start.
    auto port = simulators::start_obs_simulator(*runtime_, "127.0.0.1", 0, std::string("pelut"));
    EXPECT_TRUE(port.ok());
    return port.ok() ? *port : 0;
  }

  // A loopback port where nothing listens.
  static std::uint16_t closed_port() {
    // The listener is destroyed on return, freeing the port, so connections to it are refused.
    // Returns 1 when binding fails.
    auto listener = net::bind_listener("127.0.0.1", 0);
    EXPECT_TRUE(listener.ok());
    return listener.ok() ? listener->port() : 1;
  }

  // The reply to a test of `room` (a JSON object's members).
  std::pair<int, Document> test(std::string_view room, std::string_view extra = "") {
    // Produces {"room":{<room>}<extra>}, where extra must begin with a comma when given.
    const auto answer = post_json("/api/test-connection", fmt::format(R"({{"room":{{{}}}{}}})", room, extra));
    EXPECT_TRUE(answer);
    // With no answer, the caller gets status 0 and an empty document.
    if (!answer) return {0, Document()};
    // The content type is exactly "application/json", with no charset.
    EXPECT_EQ(answer->header("Content-Type"), "application/json");
    return {answer->status, body_of(*answer)};
  }

  // Room 1 stored with a password and an agent token for `host`:`port`.
  void store_room(std::string_view kind, std::string_view host, std::uint16_t port,
                  std::uint16_t agent_port) {
    // Overwrites the first room and forces its id to 1, with the user name "admin", the password
    // "guardada" and the token "token-guardado".
    state_->config.update([&](records::Config& config) {
      records::Room& room = config.rooms.at(0);
      room.id = 1;
      room.kind = decltype(room.kind)::from_text(std::string(kind));
      room.host = std::string(host);
      room.port = port;
      room.agentPort = agent_port;
      room.username = "admin";
      room.password = "guardada";
      room.agentToken = "token-guardado";
    });
  }

  std::optional<engine::testing::StandInServer> stand_in_;
  std::optional<runtime::TaskHandle<void>> vmix_;
};

TEST_F(ConnectionTestRoutesTest, VmixSimulatorGivesSummaryInputsAndMeters) {
  const std::uint16_t port = start_vmix_simulator();
  // Scheme and port typed into the host win, as the room form allows.
  const auto [status, reply] =
      test(fmt::format(R"("kind":"vmix","host":"http://127.0.0.1:{}","port":1,"agentPort":0)", port));
  ASSERT_EQ(status, 200);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["kind"], "vmix");
  // The reply's host has the scheme and port removed.
  EXPECT_EQ(reply["host"], "127.0.0.1");
  EXPECT_EQ(reply["port"], port);
  EXPECT_EQ(reply["audioMeters"], true);
  EXPECT_FALSE(reply.contains("error"));
  EXPECT_FALSE(reply.contains("agent"));
  const std::string summary = reply["summary"].get<std::string>();
  EXPECT_TRUE(std::regex_match(
      summary,
      std::regex("vMix 28\\.0\\.0\\.42 4K · REC ATIVO · MULTI ATIVO · TX PARADO · 4 entradas · [0-9]+ ms")))
      << summary;
  const Document inputs = reply["inputs"];
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[0],
            (Document{{"number", 1}, {"state", "Running"}, {"title", "CAM A · Palco"}, {"type", "Capture"}}));
  EXPECT_EQ(
      inputs[3],
      (Document{{"number", 4}, {"state", "Paused"}, {"title", "Slides & Vinhetas"}, {"type", "PowerPoint"}}));
}

TEST_F(ConnectionTestRoutesTest, VmixAnswersThatSayLittleOrRefuse) {
  struct Case {
    const char* name;
    std::optional<net::Response> reply;  // none: nothing listens
    bool ok;
    std::string summaryPrefix;  // when ok
    std::string error;          // when not ok; "*" ends a prefix
  };
  const std::vector<Case> cases = {
      {"nothing said", net::Response::bytes(200, "text/xml", std::string(kSparseVmix)), true,
       "vMix 27.0.0.49 HD · REC N/D · MULTI N/D · TX N/D · 1 entradas · ", ""},
      {"asks for a password", net::Response::text(401, "Unauthorized"), false, "",
       std::string(kVmixAuthText)},
      {"nothing listens", std::nullopt, false, "", "conexão recusada/inacessível*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = closed_port();
    if (c.reply) {
      stand_in_->reply("/api/", *c.reply);
      port = stand_in_->port();
    }
    const auto [status, reply] =
        test(fmt::format(R"("kind":"vmix","host":"127.0.0.1","port":{},"agentPort":0)", port));
    ASSERT_EQ(status, 200);
    EXPECT_EQ(reply["ok"], c.ok);
    EXPECT_EQ(reply["port"], port);
    if (c.ok) {
      EXPECT_TRUE(reply["summary"].get<std::string>().starts_with(c.summaryPrefix)) << reply["summary"];
      // No master bus in the document means audioMeters is false.
      EXPECT_EQ(reply["audioMeters"], false);
      EXPECT_EQ(reply["inputs"].size(), 1u);
    } else {
      EXPECT_FALSE(reply.contains("summary"));
      EXPECT_FALSE(reply.contains("inputs"));
      const std::string error = reply["error"].get<std::string>();
      // A trailing "*" turns the expected error into a prefix.
      if (c.error.ends_with('*')) {
        EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << error;
      } else {
        EXPECT_EQ(error, c.error);
      }
    }
  }
}

TEST_F(ConnectionTestRoutesTest, ObsSimulatorWithWrongAndRightPassword) {
  const std::uint16_t port = start_obs_simulator();
  struct Case {
    const char* password;
    bool ok;
    std::string error;
  };
  // A wrong password and an empty password give different errors.
  const Case cases[] = {
      {"errada", false, "senha do OBS WebSocket incorreta"},
      {"", false, "OBS exige senha do WebSocket \xe2\x80\x94 configure na sala"},
      {"pelut", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    const auto [status, reply] = test(fmt::format(
        R"("kind":"obs","host":"127.0.0.1","port":{},"agentPort":0,"password":"{}")", port, c.password));
    ASSERT_EQ(status, 200);
    EXPECT_EQ(reply["ok"], c.ok);
    EXPECT_EQ(reply["kind"], "obs");
    if (c.ok) {
      EXPECT_EQ(reply["summary"], "OBS 31.0.2 · WebSocket 5.5.4 · REC ATIVO");
      EXPECT_EQ(reply["inputs"], Document::array({{{"inputName", "Mic"}}, {{"inputName", "SRT Palco"}}}));
      EXPECT_FALSE(reply.contains("error"));
      EXPECT_FALSE(reply.contains("audioMeters"));
    } else {
      EXPECT_EQ(reply["error"], c.error);
      EXPECT_FALSE(reply.contains("summary"));
    }
  }
}

TEST_F(ConnectionTestRoutesTest, AgentLineBesideTheSource) {
  struct Case {
    const char* name;
    std::string room;
    bool agentAnswers;
    std::string agent;  // empty: no "agent" member
  };
  const std::uint16_t agent = stand_in_->port();
  const std::uint16_t nobody = closed_port();
  const std::vector<Case> cases = {
      {"kind none, agent answers", fmt::format(R"("kind":"none","host":"127.0.0.1","agentPort":{})", agent),
       true, "Agente OK · SALA-01 · CPU 42% · 2 disco(s)"},
      {"kind none, no agent", fmt::format(R"("kind":"none","host":"127.0.0.1","agentPort":{})", nobody),
       false, "Agente não encontrado (opcional)"},
      {"kind none, no agent port", R"("kind":"none","host":"127.0.0.1","agentPort":0)", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [status, reply] = test(c.room);
    ASSERT_EQ(status, 200);
    // A source of kind none always fails with the no-connector error and reports port 8088, though
    // the request gave none. The agent line appears only when agentPort is non-zero.
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "tipo de fonte sem conector");
    EXPECT_EQ(reply["kind"], "none");
    EXPECT_EQ(reply["port"], 8088);
    if (c.agent.empty()) {
      EXPECT_FALSE(reply.contains("agent"));
    } else {
      EXPECT_EQ(reply["agent"], c.agent);
    }
  }
}

TEST_F(ConnectionTestRoutesTest, EmptyHostIsRefusedBeforeAnythingIsAsked) {
  store_room("vmix", "127.0.0.1", stand_in_->port(), 0);
  for (const std::string_view host : {"", "   ", "http://"}) {
    SCOPED_TRACE(host);
    const auto answer =
        post_json("/api/test-connection",
                  fmt::format(R"({{"room":{{"id":1,"host":"{}"}},"keepPassword":true}})", host));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, R"({"error":"informe o IP ou host","ok":false})");
  }
  // A host that is empty, blank or only a scheme is refused with 400 before any request leaves the
  // central, even with keepPassword set.
  EXPECT_TRUE(stand_in_->seen().empty());
  EXPECT_TRUE(audit().empty());
}

TEST_F(ConnectionTestRoutesTest, BodyRefusalsComeFromTheServer) {
  // No Content-Type gives 415, malformed JSON gives 400, and a body with no room member gives 422.
  EXPECT_EQ(exchange("POST", "/api/test-connection", "", "{}")->status, 415);
  EXPECT_EQ(post_json("/api/test-connection", "{")->status, 400);
  EXPECT_EQ(post_json("/api/test-connection", R"({"keepPassword":true})")->status, 422);
}

// A stored secret leaves the central only for the source it was saved for.
TEST_F(ConnectionTestRoutesTest, StoredSecretsGoOnlyWhereTheyWereSaved) {
  const std::uint16_t port = stand_in_->port();
  const std::string stored_auth = "Basic " + base::base64_encode("admin:guardada");
  // The typed user name still goes, with an empty password.
  const std::string no_password = "Basic " + base::base64_encode("admin:");
  struct Case {
    const char* name;
    std::string storedKind;
    std::string storedHost;
    std::uint16_t storedPort;
    std::string room;  // members besides id, kind, host, port, agentPort
    // Authorization is the expected header on the source request, or none at all.
    std::optional<std::string> authorization;
    // The expected x-agent-token header on the agent request, or none.
    std::optional<std::string> token;
    std::uint16_t storedAgentPortShift = 0;  // stored agent port = port + this
    std::uint32_t requestId = 1;             // the stored room is room 1
  };
  // The stored password is sent only when the kind, host, port and scheme all match the room's
  // stored ones; http and no scheme count as the same. The stored token needs the host and agent
  // port to match but not the source port. A different room id borrows nothing, and an empty user
  // name sends no Authorization at all.
  const std::vector<Case> cases = {
      {"same source", "vmix", "127.0.0.1", port, R"("username":"admin")", stored_auth, "token-guardado"},
      {"same source typed with its scheme", "vmix", "http://127.0.0.1", port, R"("username":"admin")",
       stored_auth, "token-guardado"},
      {"stored for another host", "vmix", "192.0.2.7", port, R"("username":"admin")", no_password,
       std::nullopt},
      {"stored for another port", "vmix", "127.0.0.1", static_cast<std::uint16_t>(port + 1),
       R"("username":"admin")", no_password, "token-guardado"},
      {"stored for TLS, tested in clear", "vmix", "https://127.0.0.1", port, R"("username":"admin")",
       no_password, "token-guardado"},
      {"stored for another kind", "obs", "127.0.0.1", port, R"("username":"admin")", no_password,
       "token-guardado"},
      {"no user name, nothing borrowed", "vmix", "192.0.2.7", port, R"("username":"")", std::nullopt,
       std::nullopt},
      {"typed password wins", "vmix", "127.0.0.1", port, R"("username":"admin","password":"digitada")",
       "Basic " + base::base64_encode("admin:digitada"), "token-guardado"},
      {"typed token wins", "vmix", "127.0.0.1", port, R"("username":"admin","agentToken":"outro")",
       stored_auth, "outro"},
      {"stored for another agent port", "vmix", "127.0.0.1", port, R"("username":"admin")", stored_auth,
       std::nullopt, 1},
      {"another room's secrets", "vmix", "127.0.0.1", port, R"("username":"admin")", no_password,
       std::nullopt, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_room(c.storedKind, c.storedHost, c.storedPort,
               static_cast<std::uint16_t>(port + c.storedAgentPortShift));
    const std::size_t before = stand_in_->seen().size();
    const auto [status, reply] =
        test(fmt::format(R"("id":{},"kind":"vmix","host":"127.0.0.1","port":{},"agentPort":{},{})",
                         c.requestId, port, port, c.room),
             R"(,"keepPassword":true,"keepAgentToken":true)");
    ASSERT_EQ(status, 200);
    const std::vector<engine::testing::SeenRequest> seen = stand_in_->seen();
    // Each test sends exactly two requests, first to the source at "/api/" and then to the agent
    // at "/agent/status".
    ASSERT_EQ(seen.size(), before + 2);
    EXPECT_EQ(seen[before].path, "/api/");
    EXPECT_EQ(seen[before].header("Authorization"), c.authorization);
    EXPECT_EQ(seen[before + 1].path, "/agent/status");
    EXPECT_EQ(seen[before + 1].header("x-agent-token"), c.token);
  }
}

// Without keepPassword / keepAgentToken nothing stored is borrowed.
TEST_F(ConnectionTestRoutesTest, NothingStoredIsBorrowedUnlessAsked) {
  const std::uint16_t port = stand_in_->port();
  store_room("vmix", "127.0.0.1", port, port);
  const auto [status, reply] =
      test(fmt::format(R"("id":1,"kind":"vmix","host":"127.0.0.1","port":{},"agentPort":{})", port, port));
  ASSERT_EQ(status, 200);
  const std::vector<engine::testing::SeenRequest> seen = stand_in_->seen();
  ASSERT_EQ(seen.size(), 2u);
  // Even with host, port and kind matching the stored room, neither header is sent.
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[1].header("x-agent-token"), std::nullopt);
}

TEST(ConnectionTestWords, AgentLineRoundsTheLoad) {
  records::AgentStatus status;
  status.hostname = "PC";
  for (const auto& [cpu, line] :
       std::vector<std::pair<double, std::string>>{{0.0, "Agente OK · PC · CPU 0% · 0 disco(s)"},
                                                   {99.6, "Agente OK · PC · CPU 100% · 0 disco(s)"},
                                                   {7.4, "Agente OK · PC · CPU 7% · 0 disco(s)"}}) {
    // CPU is rounded to the nearest whole percent: 99.6 gives 100 and 7.4 gives 7. No disks are
    // shown as 0.
    status.cpu = cpu;
    EXPECT_EQ(agent_line(status), line);
  }
}

}  // namespace
}  // namespace tvm::server
