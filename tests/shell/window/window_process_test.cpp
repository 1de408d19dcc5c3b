// The executable on a desktop (a private X server): the central opens its
// window instead of the console lines, a second start on the same folder
// opens a viewer on it, and SIGTERM still ends the central in order, also
// while its close question waits for an answer.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/history_test_util.h"
#include "platform/gui/toolkit.h"
#include "platform/gui/xvfb.h"
#include "shell/child_process.h"

// Last: the X headers define short macros (None, Bool, Status) that would
// reach into the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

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

// The desktop as another program sees it, through this process's own
// connection to the X server: the shown top-level windows by title, and the
// window manager's close request.
class XDesktop {
 public:
  XDesktop() : display_(gdk_x11_get_default_xdisplay()), gdk_display_(gdk_display_get_default()) {}

  // A shown top-level window with this title, or 0. A window may go between
  // the listing and its reading: the server's errors are trapped.
  Window find(const std::string& title) {
    gdk_x11_display_error_trap_push(gdk_display_);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) != 0) {
      for (unsigned i = 0; i < count && found == 0; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(display_, children[i], &attributes) == 0) continue;
        if (attributes.map_state == IsViewable && title_of(children[i]) == title) found = children[i];
      }
    }
    if (children != nullptr) XFree(children);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_);
    return found;
  }

  // Polls for the window (nothing tells this process when the other one
  // shows it); 0 past the limit.
  Window wait_for(const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    Window window = find(title);
    while (window == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      window = find(title);
    }
    return window;
  }

  // What the close button of the window's frame sends.
  void press_close(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    gdk_x11_display_error_trap_push(gdk_display_);
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_);
  }

 private:
  std::string title_of(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long length = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display_, "UTF8_STRING", False), &type, &format, &length, &after,
                           &data) == Success &&
        data != nullptr) {
      title.assign(reinterpret_cast<const char*>(data), length);
    }
    if (data != nullptr) XFree(data);
    return title;
  }

  Display* display_;
  GdkDisplay* gdk_display_;
};

// A central's data folder in demo mode, under a private X server that this
// process keeps alive for the children.
class WindowProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TVM_REQUIRE_XVFB();
    ASSERT_TRUE(platform::gui::start_toolkit());
    // The toolkit's caches live until exit; the children's leak report would
    // turn an orderly end into a failure.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    std::filesystem::create_directories(data);
    // Demo mode: a fresh real-mode page would scan the local networks.
    std::ofstream(data / "config.json") << R"({"mode": "demo", "settings": {"acceptAgents": false}})";
  }

  hub::testing::TempDir dir;
  const std::filesystem::path data = dir.path() / "dados";
  const std::filesystem::path log = data / "logs" / "monitor.log";
};

TEST_F(WindowProcessTest, TheCentralRunsInItsWindowAndASecondStartOpensAViewer) {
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

// Ctrl+C or SIGTERM while the close question waits: the box goes away
// unanswered and the central ends in order, as from its menu, rather than
// waiting for someone to answer.
TEST_F(WindowProcessTest, SigtermWhileTheCloseQuestionWaitsEndsTheCentralInOrder) {
  Child central({"--data-dir", data.string(), "--port", "0"});
  XDesktop desktop;
  const Window window = desktop.wait_for("TARVO · Vondra Monitor");
  ASSERT_NE(window, 0u) << "the window never showed\n" << read_file(log);
  desktop.press_close(window);
  // Without a notification area the close question is the viewer's; its box
  // bears the program's name.
  ASSERT_NE(desktop.wait_for("TARVO Vondra Monitor"), 0u) << "the close question never showed";

  ASSERT_EQ(kill(central.pid(), SIGTERM), 0);
  const int status = central.finish();
  ASSERT_TRUE(WIFEXITED(status)) << status << central.err();
  EXPECT_EQ(WEXITSTATUS(status), 0) << central.err();
  EXPECT_NE(read_file(log).find("central encerrada"), std::string::npos) << read_file(log);
}

// A copy of the executable in a folder of its own, on a desktop, without the
// desktop module beside it or with a file there that is no module: the
// central and the agent say so in their logs and run on the console, as they
// do without a display. The module is looked for beside the executable only.
TEST_F(WindowProcessTest, WithoutAUsableDesktopModuleTheProgramWarnsAndRunsOnTheConsole) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string log_file;
    bool broken_module;  // a file that is no library where the module belongs
  };
  const std::vector<Case> cases = {
      {"central, no module", {"--port", "0"}, "monitor.log", false},
      {"central, broken module", {"--port", "0"}, "monitor.log", true},
      {"agent, no module", {"--agent", "--agent-port", "0", "--bind", "127.0.0.1"}, "agent.log", false},
      {"agent, broken module", {"--agent", "--agent-port", "0", "--bind", "127.0.0.1"}, "agent.log", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub::testing::TempDir here;
    const std::filesystem::path alone = here.path() / "programa";
    const std::filesystem::path folder = here.path() / "dados";
    std::filesystem::create_directories(alone);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "config.json") << R"({"mode": "demo", "settings": {"acceptAgents": false}})";
    const std::filesystem::path exe = alone / "TarvoVondraMonitor";
    std::filesystem::copy_file(TVM_MONITOR_EXECUTABLE, exe);
    if (c.broken_module) std::ofstream(alone / "libtvm_desktop.so") << "não é uma biblioteca";
    // The real module is beside the working folder: it must not be taken.
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::path(TVM_MONITOR_EXECUTABLE).parent_path());

    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--data-dir", folder.string()});
    Child program(args, exe.string());
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(program.read_until("Ctrl+C para encerrar")) << program.out() << program.err();
    ASSERT_EQ(kill(program.pid(), SIGTERM), 0);
    const int status = program.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status << program.err();
    EXPECT_EQ(WEXITSTATUS(status), 0) << program.err();
    const std::string text = read_file(folder / "logs" / c.log_file);
    const std::size_t warn = text.find("módulo da área de trabalho indisponível (");
    ASSERT_NE(warn, std::string::npos) << text;
    const std::size_t line = text.rfind('\n', warn);
    EXPECT_NE(text.substr(line == std::string::npos ? 0 : line, warn).find("WARN"), std::string::npos)
        << text;
    EXPECT_NE(text.find((alone / "libtvm_desktop.so").string(), warn), std::string::npos) << text;
    EXPECT_NE(text.find("seguindo sem janela", warn), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(folder / "webview"));
    EXPECT_FALSE(std::filesystem::exists(folder / "webview-agent"));
  }
}

}  // namespace
}  // namespace tvm::shell
