// The agent mode of the real executable on a desktop (a private X server
// without a notification area): the agent runs with its tray instead of the
// console line, a second start on its port asks it for its window and ends
// quietly, and SIGTERM still ends it in order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/agent_test_util.h"
#include "net/http_server.h"
#include "platform/gui/toolkit.h"
#include "platform/gui/xvfb.h"
#include "shell/child_process.h"

namespace tvm::agent {
namespace {

using shell::testing::Child;

TEST(AgentTrayProcessTest, ASecondStartShowsTheRunningAgentsWindowAndEndsQuietly) {
  TVM_REQUIRE_XVFB();
  // This process keeps the X server alive for the children.
  ASSERT_TRUE(platform::gui::start_toolkit());
  // The toolkit's caches live until exit; the children's leak report would
  // turn an orderly end into a failure.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  testing::TempFolder dir;
  std::uint16_t port = 0;
  std::uint16_t central_port = 0;
  {
    auto probe = net::bind_listener("127.0.0.1", 0);
    auto central = net::bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(probe.ok()) << probe.error();
    ASSERT_TRUE(central.ok()) << central.error();
    port = probe->port();
    central_port = central->port();
  }
  const std::filesystem::path data = dir.path() / "dados";
  std::filesystem::create_directories(data);
  // A configured central (nothing listens there): the link is never "idle",
  // so the window opens only when asked.
  std::ofstream(data / "agent.json") << R"({"central": "127.0.0.1:)" << central_port << R"("})";
  const std::vector<std::string> args = {"--agent",   "--agent-port", std::to_string(port), "--bind",
                                         "127.0.0.1", "--data-dir",   data.string()};

  Child first(args);
  ASSERT_TRUE(first.read_err_until("Agente TARVO " TVM_VERSION " em 127.0.0.1:" + std::to_string(port)))
      << first.err();
  {
    Child second(args);
    const int status = second.finish();
    ASSERT_TRUE(WIFEXITED(status)) << second.err();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(second.err().find("agente não iniciou"), std::string::npos) << second.err();
  }
  // The window's web view keeps its data in the agent's data folder. Nothing
  // in this process hears when the other one opened it, so the folder is
  // looked for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(data / "webview-agent") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(std::filesystem::exists(data / "webview-agent"));

  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  const int status = first.finish();
  ASSERT_TRUE(WIFEXITED(status)) << status << first.err();
  EXPECT_EQ(WEXITSTATUS(status), 0) << first.err();
  // The tray, not the console line.
  EXPECT_EQ(first.out().find("Ctrl+C para encerrar"), std::string::npos) << first.out();
}

}  // namespace
}  // namespace tvm::agent
