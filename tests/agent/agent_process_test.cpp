// The agent mode of the real executable.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "agent/agent_test_util.h"
#include "net/http_server.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "shell/child_process.h"

namespace tvm::agent {
namespace {

// A second start on a port another agent holds asks that agent to show its
// window and ends quietly: no warning, exit code 0.
TEST(AgentProcess, SecondAgentOnTheSamePortEndsQuietly) {
  // The console's path: a desktop would only add a dialog if this failed.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  testing::TempFolder dir;
  auto runtime = runtime::build_runtime();
  auto listener = net::bind_listener("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error();
  const std::uint16_t port = listener->port();
  auto shown = std::make_shared<std::atomic<int>>(0);
  auto router = std::make_shared<net::Router>();
  router->add("POST", "/agent/api/show", [shown](net::Request&) -> boost::asio::awaitable<net::Response> {
    ++*shown;
    co_return net::Response::json(200, "{\"ok\":true}");
  });
  auto server = runtime::spawn(*runtime, net::serve(std::move(*listener), router));

  // Bound on every interface like an agent, so the listener above holds its
  // port for 127.0.0.1 and the bind on 0.0.0.0 fails.
  shell::testing::Child child({"--agent", "--agent-port", std::to_string(port), "--bind", "127.0.0.1",
                               "--data-dir", (dir.path() / "dados").string()});
  const int status = child.finish();
  ASSERT_TRUE(WIFEXITED(status)) << child.err();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(shown->load(), 1);
  EXPECT_EQ(child.err().find("agente não iniciou"), std::string::npos) << child.err();
  EXPECT_EQ(child.err().find("Não foi possível iniciar"), std::string::npos) << child.err();
  server.cancel();
  runtime->shutdown();
}

// Nothing answers the show request: the warning names the bind's failure,
// and the box (on the console: no display here) says it too.
TEST(AgentProcess, FailedStartWithoutAnAgentWarns) {
  // On a developer's desktop the box would be a dialog nobody answers.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  testing::TempFolder dir;
  auto listener = net::bind_listener("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error();
  const std::uint16_t port = listener->port();
  shell::testing::Child child({"--agent", "--agent-port", std::to_string(port), "--bind", "127.0.0.1",
                               "--data-dir", (dir.path() / "dados").string()});
  const int status = child.finish();
  ASSERT_TRUE(WIFEXITED(status)) << child.err();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(child.err().find("agente não iniciou"), std::string::npos) << child.err();
  EXPECT_NE(child.err().find("[!] TARVO Vondra Agent\nNão foi possível iniciar o agente na porta " +
                             std::to_string(port) + ":\n"),
            std::string::npos)
      << child.err();
}

// With --headless the failure is only logged.
TEST(AgentProcess, FailedHeadlessStartShowsNoBox) {
  testing::TempFolder dir;
  auto listener = net::bind_listener("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.error();
  const std::uint16_t port = listener->port();
  shell::testing::Child child({"--agent", "--headless", "--agent-port", std::to_string(port), "--bind",
                               "127.0.0.1", "--data-dir", (dir.path() / "dados").string()});
  const int status = child.finish();
  ASSERT_TRUE(WIFEXITED(status)) << child.err();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(child.err().find("agente não iniciou"), std::string::npos) << child.err();
  EXPECT_EQ(child.err().find("Não foi possível iniciar"), std::string::npos) << child.err();
}

// A headless agent runs until SIGTERM, writes agent.json at start and ends
// with code 0.
TEST(AgentProcess, HeadlessAgentRunsUntilSigterm) {
  testing::TempFolder dir;
  std::uint16_t port = 0;
  {
    auto probe = net::bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(probe.ok()) << probe.error();
    port = probe->port();
  }
  const std::filesystem::path data = dir.path() / "dados";
  shell::testing::Child child({"--agent", "--headless", "--agent-port", std::to_string(port), "--bind",
                               "127.0.0.1", "--data-dir", data.string()});
  ASSERT_TRUE(child.read_until("Agente na porta " + std::to_string(port) + ". Ctrl+C para encerrar.\n"))
      << child.err();
  EXPECT_TRUE(child.read_err_until("Agente TARVO " TVM_VERSION " em 127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(std::filesystem::exists(data / "agent.json"));
  ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
  const int status = child.finish();
  ASSERT_TRUE(WIFEXITED(status)) << child.err();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Bound to loopback only: no warning that the status is open to the network.
  EXPECT_EQ(child.err().find("aberto"), std::string::npos) << child.err();
}

}  // namespace
}  // namespace tvm::agent
