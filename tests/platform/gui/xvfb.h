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

class Xvfb {
 public:
  // Starts the server and points DISPLAY at it; ok() tells whether it runs.
  Xvfb() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server writes its display number to this descriptor once ready.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // -terminate: the server ends when its last client leaves, so it never
    // outlives the test process that uses it.
    std::vector<std::string> args = {"Xvfb",       "-displayfd", "3", "-nolisten",   "tcp",
                                     "-terminate", "-screen",    "0", "1920x1080x24"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      close(fds[0]);
      return;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    // A loaded machine may take a few seconds to bring the server up.
    while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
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
