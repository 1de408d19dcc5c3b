// The entry point, run as the real executable in a child process: help,
// version, the agent branch of this build, and the simulators ending on
// Ctrl+C (SIGINT) and SIGTERM.

#include "net/http_server.h"
#include "shell/child_process.h"
#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

namespace tvm::shell {
namespace {

using testing::Child;

TEST(EntryPoint, AnswersWithoutStartingAMode) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "TARVO Vondra Monitor 1.1.0\n", ""},
      {{"-h", "--version"}, 0, usage_text(), ""},
      {{"/?", "--agent"}, 0, usage_text(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    Child child(c.args);
    const int status = child.finish();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    EXPECT_EQ(child.out(), c.out);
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
