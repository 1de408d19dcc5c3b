#pragma once
// A private X server (Xvfb) for the desktop tests: each test process starts
// its own on a free display number, so tests never draw on a developer's
// desktop and never share a server. No session bus is offered, so no
// notification-area host exists unless a test starts one.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace tvm::testing {

// Starts a helper program (searched in PATH) that announces itself with one
// line on descriptor 3 (its display number, its bus address), with its other
// output thrown away; that line, or "" when it could not start or said
// nothing within 20 s. `pid` is -1 when it did not start.
inline std::string spawn_announcing(std::vector<std::string> args, pid_t& pid) {
  pid = -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string line;
  if (rc != 0) {
    pid = -1;
  } else {
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    // A loaded machine may take a few seconds to bring the helper up.
    while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  }
  close(fds[0]);
  return line;
}

class Xvfb {
 public:
  // Starts the server and points DISPLAY at it; ok() tells whether it runs.
  Xvfb() {
    // -terminate: the server ends when its last client leaves, so it never
    // outlives the test process that uses it.
    const std::string number = spawn_announcing(
        {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-terminate", "-screen", "0", "1920x1080x24"}, pid_);
    if (number.empty()) return;
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // A runtime folder of our own: no session bus socket is found there.
    static char runtime_dir[] = "/tmp/tvm-xdg-XXXXXX";
    if (mkdtemp(runtime_dir) != nullptr) {
      setenv("XDG_RUNTIME_DIR", runtime_dir, 1);
      std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(runtime_dir, ec);
      });
    }
    // No accessibility bus either (it would look for a session bus).
    setenv("NO_AT_BRIDGE", "1", 1);
  }

  // Not stopped from here: the toolkit keeps its connection until the
  // process exits, and a server killed under it would end the process with
  // an error. The server leaves with its last client.
  ~Xvfb() = default;

  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// One server for the whole test process (the toolkit connects once and stays
// connected); never destroyed, see ~Xvfb.
inline Xvfb& shared_xvfb() {
  static Xvfb* server = new Xvfb();
  return *server;
}

}  // namespace tvm::testing

// Skips the test when no X server could be started here.
#define TVM_REQUIRE_XVFB()                                                        \
  do {                                                                            \
    if (!::tvm::testing::shared_xvfb().ok()) GTEST_SKIP() << "Xvfb indisponível"; \
  } while (0)

// The toolkit keeps caches for the process's life; the leak checker would
// report them all at exit. Each desktop test binary defines this hook once
// (TVM_DESKTOP_TEST_NO_LEAK_CHECK in one of its files).
#define TVM_DESKTOP_TEST_NO_LEAK_CHECK    \
  extern "C" int __lsan_is_turned_off() { \
    return 1;                             \
  }
