// The central, the vMix simulator and a room agent as three processes of the
// real executable on 127.0.0.1: the agent, configured with the central's
// address and pairing key, is welcomed and its reading of the simulator
// reaches the central's room.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hub/history_test_util.h"
#include "net/raw_http_client.h"
#include "records/json/document.h"
#include "shell/child_process.h"

namespace tvm::shell {
namespace {

using testing::Child;
using Json = records::json::Document;

// Whether 127.0.0.1:port can be bound now.
bool port_free(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

// A port the system hands out now.
std::uint16_t some_free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

// The simulator's HTTP port, whose TCP API sits 11 ports above it: both
// free when looked at.
std::optional<std::uint16_t> simulator_base_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const std::uint16_t base = some_free_port();
    if (base != 0 && base < 65000 && port_free(static_cast<std::uint16_t>(base + 11))) return base;
  }
  return std::nullopt;
}

Json central_state(std::uint16_t port) {
  net::testing::RawClient client(port);
  if (!client.connected() || !client.send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
    return Json();
  const auto response = client.read_response();
  if (!response || response->status != 200) return Json();
  auto doc = records::json::parse_document(response->body);
  return doc.ok() ? std::move(*doc) : Json();
}

// The port of the "Central: http://127.0.0.1:{port}/" line.
std::optional<std::uint16_t> central_port(Child& central) {
  const std::string prefix = "Central: http://127.0.0.1:";
  if (!central.read_until("  (Ctrl+C para encerrar)\n")) return std::nullopt;
  const std::size_t at = central.out().find(prefix);
  if (at == std::string::npos) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(central.out().substr(at + prefix.size())));
}

TEST(CentralAgentProcess, KeyedAgentIsWelcomedAndItsReadingReachesTheRoom) {
  if (!std::filesystem::exists(TVM_MONITOR_EXECUTABLE)) GTEST_SKIP() << "executable not built";
  hub::testing::TempDir dir;
  // The processes seal their secrets with a key of this folder, never the
  // user's.
  setenv("XDG_CONFIG_HOME", (dir.path() / "xdg").c_str(), 1);

  const std::filesystem::path central_dir = dir.path() / "central";
  std::filesystem::create_directories(central_dir);
  std::ofstream(central_dir / "config.json")
      << R"({"mode":"real","settings":{"acceptAgents":true,"autoAcceptAgents":false,"agentKey":"PAR234",)"
         R"("pollMs":1000},"rooms":[{"id":1,"name":"Sala 01"}]})";
  Child central({"--headless", "--data-dir", central_dir.string(), "--port", "0", "--bind", "127.0.0.1"});
  const std::optional<std::uint16_t> port = central_port(central);
  ASSERT_TRUE(port) << central.out() << central.err();

  const std::optional<std::uint16_t> base = simulator_base_port();
  ASSERT_TRUE(base);
  Child simulator({"--mock-vmix", "1", "--mock-base-port", std::to_string(*base)});
  ASSERT_TRUE(simulator.read_until("Ctrl+C para encerrar.\n")) << simulator.out() << simulator.err();
  ASSERT_NE(simulator.out().find("(TCP API " + std::to_string(*base + 11) + ")"), std::string::npos)
      << simulator.out() << simulator.err();

  const std::filesystem::path agent_dir = dir.path() / "agente";
  std::filesystem::create_directories(agent_dir);
  const std::string agent_id = "agente-processo-01";
  std::ofstream(agent_dir / "agent.json") << R"({"agentId":")" << agent_id << R"(","central":"127.0.0.1:)"
                                          << *port << R"(","key":"PAR234","roomName":"Sala 01",)"
                                          << R"("software":"vmix","vmixTcpPort":)" << *base + 11
                                          << R"(,"vmixHttpPort":)" << *base << R"(,"pollMs":1000})";
  Child agent({"--agent", "--headless", "--agent-port", std::to_string(some_free_port()), "--bind",
               "127.0.0.1", "--data-dir", agent_dir.string()});
  ASSERT_TRUE(agent.read_until("Ctrl+C para encerrar.\n")) << agent.out() << agent.err();

  // Polled with a deadline: the agent connects, is welcomed by the key and
  // sends its first reading, which the next snapshot shows in room 1.
  Json seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool reached = false;
  while (!reached && std::chrono::steady_clock::now() < deadline) {
    seen = central_state(*port);
    bool approved = false;
    for (const Json& entry : seen.value("agents", Json::array())) {
      if (entry.value("agentId", std::string()) == agent_id) approved = entry.value("approved", false);
    }
    for (const Json& room : seen.value("rooms", Json::array())) {
      const Json& rt = room.value("rt", Json());
      if (approved && rt.is_object() && rt.value("id", 0U) == 1 &&
          rt.value("software", std::string()) == "vMix" && rt.value("rec", std::string()) == "on") {
        reached = true;
      }
    }
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(reached) << seen.dump() << "\n" << agent.err();

  for (Child* child : {&agent, &simulator, &central}) {
    ASSERT_EQ(kill(child->pid(), SIGTERM), 0);
    const int status = child->finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << child->err();
  }
}

}  // namespace
}  // namespace tvm::shell
