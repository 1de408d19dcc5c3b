// The executable on a desktop (a private X server): the central opens its
// window instead of the console lines, a second start on the same folder
// opens a viewer on it, and SIGTERM still ends the central in order.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "hub/history_test_util.h"
#include "platform/gui/toolkit.h"
#include "platform/gui/xvfb.h"
#include "shell/child_process.h"

namespace tvm::shell {
namespace {

using testing::Child;
using testing::read_file;

// Polls a file the other process writes (nothing else tells this process
// when it changed); false past the limit.
bool wait_for_text(const std::filesystem::path& file, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read_file(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(WindowProcessTest, TheCentralRunsInItsWindowAndASecondStartOpensAViewer) {
  TVM_REQUIRE_XVFB();
  // This process keeps the X server alive for the children.
  ASSERT_TRUE(platform::gui::start_toolkit());
  // The toolkit's caches live until exit; the children's leak report would
  // turn an orderly end into a failure.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  hub::testing::TempDir dir;
  const std::filesystem::path data = dir.path() / "dados";
  std::filesystem::create_directories(data);
  // Demo mode: a fresh real-mode page would scan the local networks.
  std::ofstream(data / "config.json") << R"({"mode": "demo", "settings": {"acceptAgents": false}})";
  const std::filesystem::path log = data / "logs" / "monitor.log";

  Child central({"--data-dir", data.string(), "--port", "0"});
  // The lock file names the bound port once the web server listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string port;
  while (port.empty() && std::chrono::steady_clock::now() < deadline) {
    port = read_file(data / "central.lock");
    while (!port.empty() && (port.back() == '\n' || port.back() == ' ')) port.pop_back();
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(port.empty());
  {
    Child viewer({"--data-dir", data.string(), "--port", "0"});
    ASSERT_TRUE(wait_for_text(log, "central já em execução na porta " + port + "; abrindo nova janela"))
        << read_file(log);
    EXPECT_EQ(waitpid(viewer.pid(), nullptr, WNOHANG), 0) << "the viewer ended instead of showing its window";
    kill(viewer.pid(), SIGTERM);
    viewer.finish();
  }

  kill(central.pid(), SIGTERM);
  const int status = central.finish();
  ASSERT_TRUE(WIFEXITED(status)) << status << central.err();
  EXPECT_EQ(WEXITSTATUS(status), 0) << central.err();
  // No console lines in window mode; the orderly end still wrote its record.
  EXPECT_EQ(central.out().find("Ctrl+C para encerrar"), std::string::npos) << central.out();
  EXPECT_NE(read_file(log).find("central encerrada"), std::string::npos) << read_file(log);
  EXPECT_TRUE(std::filesystem::exists(data / "webview"));
  // The demonstration never looks for sources on the machine's networks.
  EXPECT_EQ(read_file(log).find("descoberta:"), std::string::npos) << read_file(log);
}

}  // namespace
}  // namespace tvm::shell
