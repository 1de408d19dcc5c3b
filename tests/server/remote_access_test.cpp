// The central's remote access over a real link. The remote browser and the
// flooding peers sit in a network namespace made by the test, joined to this
// one by a veth pair, each with an address of its own on the pair; the
// central listens on this side's address, and on 127.0.0.1 for the machine's
// own page, with the real route table and access guard. Needs root and
// `ip netns`; skipped without them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "agent/netns_test_util.h"
#include "base/password_hash.h"
#include "net/connection_limit.h"
#include "net/raw_http_client.h"
#include "net/websocket_client.h"
#include "server/access_guard.h"
#include "server/api_test_util.h"
#include "server/login.h"
#include "server/settings_routes.h"

namespace tvm::server {
namespace {

using namespace std::chrono_literals;
using agent::testing::enter_namespace;
using agent::testing::run_ip;
using net::testing::RawClient;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAgentKey = "KEY234";

std::string event(std::string_view text) {
  return "event: state\ndata: " + std::string(text) + "\n\n";
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
       it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

// Polls a condition the server reaches on its own; false after `limit`.
bool eventually(const std::function<bool()>& reached, Clock::duration limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    if (reached()) return true;
  }
  return reached();
}

class RemoteCentral : public testing::ApiTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and ip netns";
    const std::string id = std::to_string(::getpid() % 10000000);
    namespace_ = "tvmr-" + id;
    const std::string host_side = "tvmr" + id + "h";
    const std::string ns_side = "tvmr" + id + "n";
    // 198.18.0.0/15 is set aside for test networks. The agent's remote test
    // takes the first /30 of 198.19.N, this one the /29 at .64 of it.
    const std::string subnet = "198.19." + std::to_string(::getpid() % 250 + 1) + ".";
    host_address_ = subnet + "65";
    flood_a_ = subnet + "66";
    flood_b_ = subnet + "67";
    browser_ = subnet + "68";
    if (!run_ip({"netns", "add", namespace_})) GTEST_SKIP() << "ip netns is not available";
    made_ = true;
    ASSERT_TRUE(run_ip({"link", "add", host_side, "type", "veth", "peer", "name", ns_side}));
    ASSERT_TRUE(run_ip({"link", "set", ns_side, "netns", namespace_}));
    ASSERT_TRUE(run_ip({"addr", "add", host_address_ + "/29", "dev", host_side}));
    ASSERT_TRUE(run_ip({"link", "set", host_side, "up"}));
    for (const std::string& peer : {flood_a_, flood_b_, browser_}) {
      ASSERT_TRUE(run_ip({"-n", namespace_, "addr", "add", peer + "/29", "dev", ns_side}));
    }
    ASSERT_TRUE(run_ip({"-n", namespace_, "link", "set", ns_side, "up"}));

    ApiTest::SetUp();
    // The real form costs a quarter of a second on purpose.
    state_->logins.set_hasher(
        [](std::string_view password) { return base::hash_password_with(password, "sal", 1); });
    state_->config.update([](records::Config& config) {
      config.settings.remoteAccess = true;
      config.settings.remotePasswordHash = base::hash_password_with(kFirstPassword, "sal", 1);
      config.settings.acceptAgents = true;
      config.settings.agentKey = std::string(kAgentKey);
    });
    publish(R"({"n":0})");
    // A flood of a thousand connections, each end in this process.
    net::raise_descriptor_limit();
    net::ServerOptions options;
    options.registry = registry_;
    remote_port_ = start(build_router(state_), options, host_address_);
    ASSERT_NE(remote_port_, 0);
    // The machine's own page on the loopback: the same state and routes.
    auto local = net::bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(local.ok());
    port_ = local->port();
    local_server_ = runtime::spawn(*runtime_, net::serve(std::move(*local), build_router(state_)));
  }

  void TearDown() override {
    if (local_server_) {
      local_server_->cancel();
      (void)runtime::block_on(*runtime_, local_server_->join());
    }
    ApiTest::TearDown();
    // Deleting the namespace takes its end of the pair, and with it ours.
    if (made_) run_ip({"netns", "del", namespace_});
  }

  void publish(std::string text) {
    state_->feed.publish(std::make_shared<const std::string>(std::move(text)));
  }

  // Sockets made inside the namespace (a socket keeps the namespace it was
  // made in), each bound to `source` and connected to the central through
  // the pair; -1 for one that failed.
  std::vector<int> connect_from(const std::string& source, std::size_t n) const {
    auto made = std::async(std::launch::async, [this, n] {
      std::vector<int> fds;
      if (!enter_namespace(namespace_)) return fds;
      for (std::size_t i = 0; i < n; ++i) fds.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      return fds;
    });
    std::vector<int> fds = made.get();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(remote_port_);
    ::inet_pton(AF_INET, host_address_.c_str(), &to.sin_addr);
    for (int& fd : fds) {
      if (fd >= 0 && (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
                      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)) {
        ::close(fd);
        fd = -1;
      }
    }
    return fds;
  }
  std::unique_ptr<RawClient> remote(const std::string& source) const {
    const std::vector<int> fds = connect_from(source, 1);
    return std::make_unique<RawClient>(RawClient::Adopt{}, fds.empty() ? -1 : fds.front());
  }

  std::string host() const { return fmt::format("Host: {}:{}\r\n", host_address_, remote_port_); }
  std::string login_text(std::string_view password) const {
    const std::string body = fmt::format(R"({{"password":"{}"}})", password);
    return "POST /api/login HTTP/1.1\r\n" + host() +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  }

  // Logs in from the browser's address; the cookie's pair "kpw_session=…".
  std::string login() {
    auto client = remote(browser_);
    EXPECT_TRUE(client->send(login_text(password_)));
    const auto answer = client->read_response();
    EXPECT_TRUE(answer && answer->status == 200);
    const std::string cookie = answer ? answer->header("Set-Cookie").value_or("") : "";
    return cookie.substr(0, cookie.find(';'));
  }

  // A stream whose head and first event were read.
  static void expect_stream_opened(RawClient& client, std::string_view first) {
    const auto head = client.read_response(/*head_only=*/true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(client.read_bytes(event(first).size()), event(first));
  }
  std::unique_ptr<RawClient> remote_stream(const std::string& cookie) {
    auto client = remote(browser_);
    EXPECT_TRUE(client->send("GET /api/stream HTTP/1.1\r\n" + host() + "Cookie: " + cookie + "\r\n\r\n"));
    return client;
  }

  // The settings as the machine's own page saves them.
  void save_settings(bool remote_access, std::string_view new_password = "") {
    std::string body =
        fmt::format(R"({{"settings":{{"remoteAccess":{},"acceptAgents":true,"agentKey":"{}"}})",
                    remote_access, kAgentKey);
    if (!new_password.empty()) body += fmt::format(R"(,"newRemotePassword":"{}")", new_password);
    body += "}";
    const auto answer = post_json("/api/settings", body);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
  }

  static constexpr const char* kFirstPassword = "régie-7";
  std::string password_ = kFirstPassword;
  std::string namespace_;
  std::string host_address_;
  std::string flood_a_;
  std::string flood_b_;
  std::string browser_;
  bool made_ = false;
  std::uint16_t remote_port_ = 0;
  std::shared_ptr<net::ConnectionRegistry> registry_ = std::make_shared<net::ConnectionRegistry>(1024);
  std::optional<runtime::TaskHandle<Result<void>>> local_server_;
};

TEST_F(RemoteCentral, AStreamEndsWithTheAccessThatOpenedIt) {
  RawClient own(port_);
  ASSERT_TRUE(own.send("GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  expect_stream_opened(own, R"({"n":0})");

  struct Case {
    const char* name;
    std::function<void(const std::string& cookie)> revoke;
    std::function<void()> restore;
  };
  const Case cases[] = {
      {"remote access switched off", [this](const std::string&) { save_settings(false); },
       [this] { save_settings(true); }},
      {"logout",
       [this](const std::string& cookie) {
         auto client = remote(browser_);
         ASSERT_TRUE(client->send("POST /api/logout HTTP/1.1\r\n" + host() + "Cookie: " + cookie +
                                  "\r\nContent-Length: 0\r\n\r\n"));
         const auto answer = client->read_response();
         ASSERT_TRUE(answer);
         EXPECT_EQ(answer->status, 200);
       },
       [] {}},
      {"password changed",
       [this](const std::string&) {
         save_settings(true, "outra-senha-9");
         password_ = "outra-senha-9";
       },
       [] {}},
      {"session past its day, swept",
       [this](const std::string&) {
         state_->sessions.drop_older_than(Clock::now() + kSessionMaxAge, kSessionMaxAge);
       },
       [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cookie = login();
    auto stream = remote_stream(cookie);
    expect_stream_opened(*stream, R"({"n":0})");
    const auto revoked = Clock::now();
    c.revoke(cookie);
    bool closed = false;
    for (int tries = 0; tries < 2 && !closed; ++tries) closed = stream->closed_by_peer();
    const double seconds = std::chrono::duration<double>(Clock::now() - revoked).count();
    ASSERT_TRUE(closed);
    EXPECT_LT(seconds, 2.0);
    std::printf("[ figure ] stream ended %.0f ms after: %s\n", seconds * 1000, c.name);
    c.restore();
  }

  // The machine's own stream lived through all of it.
  publish(R"({"n":1})");
  EXPECT_EQ(own.read_bytes(event(R"({"n":1})").size()), event(R"({"n":1})"));
}

TEST_F(RemoteCentral, ALoginFloodLeavesOtherPeersAloneAndLetsGoWhenItsSendersLeave) {
  // A remote operator's stream, and an agent's link from this side's
  // address: two other machines.
  auto stream = remote_stream(login());
  expect_stream_opened(*stream, R"({"n":0})");
  auto link = run(net::ws_connect(fmt::format("ws://{}:{}/api/agent/ws", host_address_, remote_port_)));
  ASSERT_TRUE(link.ok());
  const auto next_text = [&] {
    for (;;) {
      net::WsEvent got = run(link->read(10s));
      if (std::holds_alternative<net::WsControl>(got)) continue;
      const auto* message = std::get_if<net::WsMessage>(&got);
      return message ? message->data : std::string();
    }
  };
  const auto ping = [&] {
    EXPECT_TRUE(run(link->send_text(R"({"t":"ping","id":"p"})")).ok());
    return next_text() == R"({"id":"p","t":"pong"})";
  };
  ASSERT_TRUE(
      run(link->send_text(fmt::format(
              R"({{"t":"hello","agentId":"agente-flood-01","hostname":"maquina-01","room":"","key":"{}",)"
              R"("version":"1.1.0","software":"vmix"}})",
              kAgentKey)))
          .ok());
  ASSERT_NE(next_text().find(R"("t":"welcome")"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return registry_->size() == 2; }, 10s));
  const std::size_t descriptors_before = open_descriptors();

  // 1,024 wrong logins, 512 from each of two addresses, each on a connection
  // of its own; no answer is read while the flood lasts.
  std::vector<std::unique_ptr<RawClient>> flood;
  const std::string wrong = login_text("adivinha");
  for (const std::string& source : {flood_a_, flood_b_}) {
    for (const int fd : connect_from(source, 512)) {
      if (fd >= 0) (void)::send(fd, wrong.data(), wrong.size(), MSG_NOSIGNAL);
      flood.push_back(std::make_unique<RawClient>(RawClient::Adopt{}, fd));
    }
  }
  const std::size_t descriptors_during = open_descriptors();
  const std::size_t connections_during = registry_->size();

  // The other machines were not touched: the next snapshot reaches the
  // stream, and the link answers.
  publish(R"({"n":1})");
  EXPECT_EQ(stream->read_bytes(event(R"({"n":1})").size()), event(R"({"n":1})"));
  EXPECT_TRUE(ping());

  // What the flood got: most were told at once to wait; only the few in
  // line per address wait their turn (or were closed for room).
  struct Tally {
    std::size_t too_many = 0;
    std::size_t other = 0;
    std::size_t closed = 0;
    std::size_t pending = 0;
  };
  const auto tally = [&] {
    Tally t;
    for (const auto& client : flood) {
      char head[16] = {};
      const ssize_t n = ::recv(client->fd(), head, sizeof head - 1, MSG_DONTWAIT | MSG_PEEK);
      if (n > 0) {
        (std::string_view(head).starts_with("HTTP/1.1 429") ? t.too_many : t.other) += 1;
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ++t.closed;
      } else {
        ++t.pending;
      }
    }
    return t;
  };
  EXPECT_TRUE(eventually([&] { return tally().pending <= 2 * kLoginsInLine; }, 20s));
  const Tally got = tally();
  EXPECT_GT(got.too_many, flood.size() / 2);

  // The senders leave without reading the rest: the server lets go of every
  // connection they held, the attempts still waiting for their turn
  // included.
  flood.clear();
  const auto left = Clock::now();
  EXPECT_TRUE(registry_->wait_until_at_most(2, 5s));
  const double released = std::chrono::duration<double>(Clock::now() - left).count();
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors_before; }, 5s));
  EXPECT_EQ(state_->logins.pacer().peers_in_line(), 0u);
  std::printf(
      "[ figure ] descriptors: %zu before, %zu during (%zu connections of the server), %zu after; "
      "connections released %.0f ms after the senders left; of the flood %zu answered 429, %zu otherwise, "
      "%zu closed for room, %zu still waiting when they left\n",
      descriptors_before, descriptors_during, connections_during, open_descriptors(), released * 1000,
      got.too_many, got.other, got.closed, got.pending);

  publish(R"({"n":2})");
  EXPECT_EQ(stream->read_bytes(event(R"({"n":2})").size()), event(R"({"n":2})"));
  EXPECT_TRUE(ping());
}

}  // namespace
}  // namespace tvm::server
