// The entry point, run as the real executable in a child process: help,
// version, the agent branch of this build, and the simulators ending on
// Ctrl+C (SIGINT) and SIGTERM.

#include "net/http_server.h"
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace tvm::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a sanitized build starts slowly; only a hang ever reaches it.
constexpr auto kLimit = 20s;

class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The test runner may block or ignore these; the program must see them
    // as a console would deliver them.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    std::string exe = TVM_MONITOR_EXECUTABLE;
    argv.push_back(exe.data());
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
      pid_ = -1;
    }
  }

  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Standard output until it holds `text` (true) or the limit passes.
  bool read_until(const std::string& text) {
    const auto deadline = Clock::now() + kLimit;
    while (out_text_.find(text) == std::string::npos) {
      if (!read_some(out_, out_text_, deadline)) return false;
    }
    return true;
  }

  // Both streams to their end, then the exit status; -1 on a hang.
  int finish() {
    const auto deadline = Clock::now() + kLimit;
    while (read_some(out_, out_text_, deadline)) {
    }
    while (read_some(err_, err_text_, deadline)) {
    }
    if (Clock::now() >= deadline) return -1;  // the destructor kills it
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return status;
  }

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  // One read; false at the end of the stream or past the deadline.
  static bool read_some(int fd, std::string& into, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
};

TEST(EntryPoint, AnswersWithoutStartingAMode) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // exact unless starts_with
    bool starts_with;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "TARVO Vondra Monitor 1.1.0\n", false, ""},
      {{"-h", "--version"}, 0, usage_text(), false, ""},
      {{"/?", "--agent"}, 0, usage_text(), false, ""},
      {{"--agent", "--mock-vmix", "3"},
       1,
       "",
       false,
       "O modo agente (--agent) não está disponível nesta versão.\n"},
      // The central is not part of this build yet: usage and a notice.
      {{"--mock-vmix", "0"}, 0, usage_text(), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Child child(c.args);
    const int status = child.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    if (c.starts_with) {
      EXPECT_EQ(child.out().substr(0, c.out.size()), c.out);
    } else {
      EXPECT_EQ(child.out(), c.out);
    }
    EXPECT_EQ(child.err(), c.err);
  }
}

// The first of `count` consecutive free loopback ports (a rare race with
// other processes is accepted).
std::uint16_t free_port_range(std::uint16_t count) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    Result<net::Listener> probe = net::bind_listener("127.0.0.1", 0);
    if (!probe || std::uint32_t{probe->port()} + count > 65536) continue;
    const std::uint16_t first = probe->port();
    std::vector<net::Listener> held;
    held.push_back(std::move(*probe));
    for (std::uint16_t p = 1; p < count; ++p) {
      Result<net::Listener> next = net::bind_listener("127.0.0.1", static_cast<std::uint16_t>(first + p));
      if (!next) break;
      held.push_back(std::move(*next));
    }
    if (held.size() == count) return first;
  }
  ADD_FAILURE() << "no free port range of " << count;
  return 0;
}

// A client connection left open across the end of the process.
int connect_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(EntryPoint, SimulatorsRunUntilCtrlCOrSigterm) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal_number));
    const std::uint16_t base = free_port_range(2 + 11);
    Child child({"--mock-vmix", "2", "--mock-base-port", std::to_string(base), "--ignored"});
    ASSERT_TRUE(child.read_until("Simuladores ativos. Ctrl+C para encerrar.\n")) << child.out();
    EXPECT_EQ(child.out(), "vMix simulado 1 em http://127.0.0.1:" + std::to_string(base) + "/api/ (TCP API " +
                               std::to_string(base + 11) + ")\n" + "vMix simulado 2 em http://127.0.0.1:" +
                               std::to_string(base + 1) + "/api/ (TCP API " + std::to_string(base + 12) +
                               ")\n" + "Simuladores ativos. Ctrl+C para encerrar.\n");
    // A client in the middle of its session: answered once, then left open.
    const int client = connect_loopback(base + 11);
    EXPECT_GE(client, 0);
    if (client >= 0) {
      ASSERT_EQ(write(client, "XML\r\n", 5), 5);
      pollfd p{client, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 5000), 1);
      char header[4];
      ASSERT_EQ(read(client, header, sizeof header), 4);
      EXPECT_EQ(std::string(header, 4), "XML ");
    }

    ASSERT_EQ(kill(child.pid(), signal_number), 0);
    const int status = child.finish();
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << child.err();
    EXPECT_EQ(WEXITSTATUS(status), 0) << child.err();
    EXPECT_EQ(child.err(), "");

    // Clients see their connection drop.
    if (client >= 0) {
      // Drain the rest of the document, then see the end of the stream.
      char buffer[4096];
      ssize_t n = 0;
      do {
        pollfd p{client, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        n = read(client, buffer, sizeof buffer);
      } while (n > 0);
      close(client);
    }
  }
}

}  // namespace
}  // namespace tvm::shell
