// The agent's access rules for a peer that is not on the loopback, over real
// sockets. A loopback address is always this machine, so the peer here sits
// in a network namespace made by the test, joined by a veth pair: its socket
// is made inside the namespace and reaches the agent through the pair's
// address. Needs root and `ip netns`; skipped without them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_test_util.h"
#include "agent/netns_test_util.h"
#include "agent/run_agent.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tvm::agent {
namespace {

constexpr const char* kToken = "s3cr3t";

struct Reply {
  int status = 0;
  std::string body;
};

// One request on a socket already connected; the reply read to the end.
Reply exchange(int fd, const std::string& request) {
  Reply reply;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return reply;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  if (raw.rfind("HTTP/1.1 ", 0) == 0) reply.status = std::stoi(raw.substr(9, 3));
  const auto split = raw.find("\r\n\r\n");
  if (split != std::string::npos) reply.body = raw.substr(split + 4);
  return reply;
}

class RemotePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and ip netns";
    const std::string id = std::to_string(::getpid() % 10000000);
    namespace_ = "tvma-" + id;
    host_side_ = "tvma" + id + "h";
    const std::string ns_side = "tvma" + id + "n";
    // 198.18.0.0/15 is set aside for test networks; the browser test takes
    // 198.18.x, this one 198.19.x.
    const std::string subnet = "198.19." + std::to_string(::getpid() % 250 + 1);
    host_address_ = subnet + ".1";
    if (!testing::run_ip({"netns", "add", namespace_})) GTEST_SKIP() << "ip netns is not available";
    made_ = true;
    ASSERT_TRUE(testing::run_ip({"link", "add", host_side_, "type", "veth", "peer", "name", ns_side}));
    ASSERT_TRUE(testing::run_ip({"link", "set", ns_side, "netns", namespace_}));
    ASSERT_TRUE(testing::run_ip({"addr", "add", host_address_ + "/30", "dev", host_side_}));
    ASSERT_TRUE(testing::run_ip({"link", "set", host_side_, "up"}));
    ASSERT_TRUE(testing::run_ip({"-n", namespace_, "addr", "add", subnet + ".2/30", "dev", ns_side}));
    ASSERT_TRUE(testing::run_ip({"-n", namespace_, "link", "set", ns_side, "up"}));

    runtime_ = runtime::build_runtime();
    AgentOptions options;
    options.dataDir = dir_.path() / "dados";
    options.secrets = dir_.secrets();
    options.port = 0;  // on every IPv4 interface, as an agent listens by default
    options.token = kToken;
    options.services.status = testing::fake_status;
    options.services.is_media_file = [](std::string_view) { return true; };
    options.services.file_info = [](const std::string&) { return std::optional<records::AgentFile>(); };
    options.services.autostart_enabled = [] { return false; };
    options.services.set_autostart = [](bool) {};
    options.services.is_admin = [] { return false; };
    auto started = runtime::block_on(*runtime_, run_agent(std::move(options)));
    ASSERT_TRUE(started.ok()) << started.error();
    state_ = *started;
  }

  void TearDown() override {
    if (state_) stop_agent(*state_);
    state_.reset();
    if (runtime_) runtime_->shutdown();
    // Deleting the namespace takes its end of the pair, and with it ours.
    if (made_) testing::run_ip({"netns", "del", namespace_});
  }

  // A socket made inside the namespace (a socket keeps the namespace it was
  // made in), connected to the agent through the pair.
  int remote_socket() {
    auto made = std::async(std::launch::async, [this] {
      return testing::enter_namespace(namespace_) ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    });
    return connect_to(made.get(), host_address_);
  }

  int local_socket() { return connect_to(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "127.0.0.1"); }

  int connect_to(int fd, const std::string& address) const {
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(state_->port);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  Reply send(int fd, const std::string& method, const std::string& target,
             const std::string& extra_headers = {}, const std::string& body = {}) {
    EXPECT_GE(fd, 0) << "no connection to the agent";
    if (fd < 0) return {};
    // The Host names this machine's loopback with the agent's port, as the
    // page's own requests do: only the peer's address differs.
    const std::string request = method + " " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(state_->port) +
                                "\r\nConnection: close\r\n" + extra_headers +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Reply reply = exchange(fd, request);
    ::close(fd);
    return reply;
  }

  testing::TempFolder dir_;
  std::string namespace_;
  std::string host_side_;
  std::string host_address_;
  bool made_ = false;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<AgentState> state_;
};

TEST_F(RemotePeer, LoopbackRoutesRefuseItAndTokenRoutesAskForTheToken) {
  const std::string json = "Content-Type: application/json\r\n";
  const std::string token_header = std::string("X-Agent-Token: ") + kToken + "\r\n";
  struct Case {
    const char* method;
    std::string target;
    std::string headers;
    std::string body;
    int status;
    const char* reply;  // nullptr: not looked at
  };
  const Case cases[] = {
      {"GET", "/health", "", "", 200, nullptr},
      {"GET", "/agent/status", "", "", 401, "token"},
      {"GET", "/agent/status?token=errado", "", "", 401, "token"},
      {"GET", std::string("/agent/status?token=") + kToken, "", "", 200, nullptr},
      {"GET", "/agent/status", token_header, "", 200, nullptr},
      {"GET", "/agent/file?path=/rec/a.mp4", "", "", 401, "token"},
      {"GET", "/agent/file?path=/rec/a.mp4", token_header, "", 404, "arquivo não encontrado"},
      // The token opens nothing of the page's routes.
      {"GET", "/agent/ui", token_header, "", 403, "disponível apenas nesta máquina"},
      {"GET", "/agent/api/state", "", "", 403, "disponível apenas nesta máquina"},
      {"POST", "/agent/api/config", json, R"({"central":"10.9.9.9:8765"})", 403,
       "disponível apenas nesta máquina"},
      {"POST", "/agent/api/discover", "", "", 403, "disponível apenas nesta máquina"},
      {"POST", "/agent/api/show", "", "", 403, "disponível apenas nesta máquina"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Reply reply = send(remote_socket(), c.method, c.target, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.reply != nullptr) {
      EXPECT_EQ(reply.body, c.reply);
    }
  }
  // The refused requests changed nothing.
  EXPECT_EQ(state_->config_copy().central, "");
  EXPECT_FALSE(state_->showWindow.load());

  // The same agent answers its page to this machine.
  EXPECT_EQ(send(local_socket(), "GET", "/agent/api/state").status, 200);
  EXPECT_EQ(send(local_socket(), "POST", "/agent/api/show").status, 200);
  EXPECT_TRUE(state_->showWindow.load());
}

}  // namespace
}  // namespace tvm::agent
