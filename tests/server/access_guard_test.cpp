// The access guard: its decision as a table, the session cookie, the Host
// rule that keeps a rebound name off the machine's own rights, and a few
// requests through real sockets.

#include "server/access_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/password_hash.h"
#include "hub/central_state.h"
#include "hub/history_test_util.h"
#include "net/raw_http_client.h"
#include "net/server_fixture.h"
#include "server/login.h"

namespace tvm::server {
namespace {

using namespace std::chrono_literals;
using net::HeaderList;

// The target and the path are both set to `path`, so the guard sees no query string. The peer is
// an address without a port, as the tables below give it.
net::Request request(std::string method, std::string path, std::string peer, HeaderList headers) {
  net::Request r;
  r.method = std::move(method);
  r.target = path;
  r.path = std::move(path);
  r.peer_ip = std::move(peer);
  r.headers = std::move(headers);
  return r;
}

// This Host is the central's LAN address with its port. It is not a loopback name, so requests
// under it meet the rules for another machine even when the peer is the machine itself.
constexpr const char* kLan = "192.168.1.5:8765";
constexpr const char* kRemotePeer = "192.168.1.40";

// The positions, as the rows below read them: remote access on, a password set, and the age of the
// request's session, with nullopt meaning the request carries none.
const RemoteAccessView kRemoteOff{false, true, 10s};
// Remote access is on, but no password is set, so another machine is treated as if remote access
// were off.
const RemoteAccessView kNoPassword{true, false, 10s};
// Remote access and a password are in place, but the request has no session.
const RemoteAccessView kNoSession{true, true, std::nullopt};
// A session ten seconds old, well inside its day.
const RemoteAccessView kSession{true, true, 10s};

// One row of the decision table: the request's parts, the remote-access view handed in beside it,
// and the verdict expected. `name` is printed when a row fails.
struct GuardCase {
  const char* name;
  const char* method;
  const char* path;
  const char* peer;
  HeaderList headers;
  RemoteAccessView remote;
  GuardVerdict expected;
};

TEST(AccessGuard, DecidesEveryCase) {
  using V = GuardVerdict;
  const std::vector<GuardCase> cases{
      // The Origin test binds every peer and every path, before anything else.
      {"post, foreign origin, own machine",
       "POST",
       "/api/mode",
       "127.0.0.1",
       {{"Host", "127.0.0.1:8765"}, {"Origin", "http://evil.example"}},
       kRemoteOff,
       V::kForeignOrigin},
      {"post, no origin, own machine",
       "POST",
       "/api/mode",
       "127.0.0.1",
       {{"Host", "127.0.0.1:8765"}},
       kRemoteOff,
       V::kPass},
      {"post, own origin with port",
       "POST",
       "/api/mode",
       kRemotePeer,
       {{"Host", kLan}, {"Origin", "http://192.168.1.5:8765"}},
       kSession,
       V::kPass},
      {"post, https origin",
       "POST",
       "/api/mode",
       kRemotePeer,
       {{"Host", kLan}, {"Origin", "https://192.168.1.5:8765"}},
       kSession,
       V::kPass},
      {"post, origin without the port",
       "POST",
       "/api/mode",
       kRemotePeer,
       {{"Host", kLan}, {"Origin", "http://192.168.1.5"}},
       kSession,
       V::kForeignOrigin},
      {"get, foreign origin not tested",
       "GET",
       "/api/state",
       "127.0.0.1",
       {{"Host", "localhost:8765"}, {"Origin", "http://evil.example"}},
       kRemoteOff,
       V::kPass},
      {"head, foreign origin not tested",
       "HEAD",
       "/",
       "127.0.0.1",
       {{"Host", "localhost"}, {"Origin", "http://evil.example"}},
       kRemoteOff,
       V::kPass},
      {"delete, foreign origin",
       "DELETE",
       "/api/rooms/3",
       "127.0.0.1",
       {{"Host", "localhost"}, {"Origin", "http://evil.example"}},
       kRemoteOff,
       V::kForeignOrigin},
      {"foreign origin on an open path",
       "POST",
       "/api/login",
       kRemotePeer,
       {{"Host", kLan}, {"Origin", "http://evil.example"}},
       kNoSession,
       V::kForeignOrigin},
      {"origin with a control byte counts as none",
       "POST",
       "/api/mode",
       "127.0.0.1",
       {{"Host", "localhost"}, {"Origin", "http://evil.example\x01"}},
       kRemoteOff,
       V::kPass},
      {"host with a control byte is empty",
       "POST",
       "/api/mode",
       "127.0.0.1",
       {{"Host", "localhost\x7f"}, {"Origin", "http://localhost"}},
       kRemoteOff,
       V::kForeignOrigin},

      // Another machine, remote access off or no password: open paths only.
      {"remote off, page", "GET", "/", kRemotePeer, {{"Host", kLan}}, kRemoteOff, V::kRemoteOff},
      {"remote off, api, session ignored",
       "GET",
       "/api/state",
       kRemotePeer,
       {{"Host", kLan}},
       kRemoteOff,
       V::kRemoteOff},
      {"no password", "GET", "/api/state", kRemotePeer, {{"Host", kLan}}, kNoPassword, V::kRemoteOff},
      {"open: health", "GET", "/health", kRemotePeer, {{"Host", kLan}}, kRemoteOff, V::kPass},
      {"open: login page", "GET", "/login", kRemotePeer, {{"Host", kLan}}, kRemoteOff, V::kPass},
      {"open: icon", "GET", "/icon.png", kRemotePeer, {{"Host", kLan}}, kRemoteOff, V::kPass},
      {"open: login", "POST", "/api/login", kRemotePeer, {{"Host", kLan}}, kRemoteOff, V::kPass},
      {"open: agent link", "GET", "/api/agent/ws", kRemotePeer, {{"Host", kLan}}, kRemoteOff, V::kPass},
      {"not open: logout",
       "POST",
       "/api/logout",
       kRemotePeer,
       {{"Host", kLan}},
       kNoSession,
       V::kLoginRequired},
      {"not open: login page with slash",
       "GET",
       "/login/",
       kRemotePeer,
       {{"Host", kLan}},
       kNoSession,
       V::kToLogin},

      // Remote access on with a password.
      {"no session, page", "GET", "/", kRemotePeer, {{"Host", kLan}}, kNoSession, V::kToLogin},
      {"no session, api", "GET", "/api/state", kRemotePeer, {{"Host", kLan}}, kNoSession, V::kLoginRequired},
      {"no session, /api is a page", "GET", "/api", kRemotePeer, {{"Host", kLan}}, kNoSession, V::kToLogin},
      {"session", "GET", "/api/state", kRemotePeer, {{"Host", kLan}}, kSession, V::kPass},
      {"session a second short of a day",
       "GET",
       "/api/state",
       kRemotePeer,
       {{"Host", kLan}},
       RemoteAccessView{true, true, 86'399s},
       V::kPass},
      {"session a day old",
       "GET",
       "/api/state",
       kRemotePeer,
       {{"Host", kLan}},
       RemoteAccessView{true, true, 86'400s},
       V::kLoginRequired},
      {"session past a day, page",
       "GET",
       "/",
       kRemotePeer,
       {{"Host", kLan}},
       RemoteAccessView{true, true, 90'000s},
       V::kToLogin},

      // The machine's own peer counts as local only under a loopback name.
      {"own machine, localhost",
       "GET",
       "/api/state",
       "127.0.0.1",
       {{"Host", "localhost:8765"}},
       kRemoteOff,
       V::kPass},
      {"own machine, other loopback peer",
       "GET",
       "/api/state",
       "127.0.0.2",
       {{"Host", "127.0.0.1:8765"}},
       kRemoteOff,
       V::kPass},
      {"own machine, ipv6", "GET", "/api/state", "::1", {{"Host", "[::1]:8765"}}, kRemoteOff, V::kPass},
      {"rebound name, remote off",
       "GET",
       "/api/state",
       "127.0.0.1",
       {{"Host", "rebound.example:8765"}},
       kRemoteOff,
       V::kRemoteOff},
      {"rebound name, no session",
       "GET",
       "/",
       "127.0.0.1",
       {{"Host", "rebound.example"}},
       kNoSession,
       V::kToLogin},
      {"rebound name, session",
       "GET",
       "/api/state",
       "127.0.0.1",
       {{"Host", "rebound.example"}},
       kSession,
       V::kPass},
      {"rebound name, open path",
       "GET",
       "/health",
       "127.0.0.1",
       {{"Host", "rebound.example"}},
       kRemoteOff,
       V::kPass},
      {"own machine without host", "GET", "/api/state", "127.0.0.1", {}, kRemoteOff, V::kRemoteOff},
      {"loopback name from another machine",
       "GET",
       "/api/state",
       kRemotePeer,
       {{"Host", "127.0.0.1:8765"}},
       kRemoteOff,
       V::kRemoteOff},
  };
  // EXPECT rather than ASSERT, so every failing row is reported by its name in one run instead of
  // stopping at the first.
  for (const GuardCase& c : cases) {
    const net::Request r = request(c.method, c.path, c.peer, c.headers);
    EXPECT_EQ(guard_decision(r, c.remote), c.expected) << c.name;
  }
}

// The rows show the rules. A name matches whatever its case. A port must be digits only and in
// range: an empty port, "+80" and 99999 fail. IPv4 must be four dotted parts starting with 127,
// with no leading zeros. IPv6 counts only inside brackets and only as the loopback address, short
// or written out. A loopback name followed by more labels is not loopback.
TEST(AccessGuard, LoopbackHostNames) {
  const std::vector<std::pair<const char*, bool>> cases{
      {"localhost", true},
      {"localhost:8765", true},
      {"LocalHost:80", true},
      {"127.0.0.1", true},
      {"127.45.3.9:8765", true},
      {"[::1]", true},
      {"[::1]:8765", true},
      {"[0:0:0:0:0:0:0:1]:1", true},
      {"", false},
      {"localhost:", false},
      {"localhost:99999", false},
      {"localhost:+80", false},
      {"localhost.rebound.example", false},
      {"127.0.0.1.rebound.example", false},
      {"127.1", false},
      {"127.0.0.01", false},
      {"128.0.0.1", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::2]", false},
      {"[127.0.0.1]", false},
      {"192.168.1.5:8765", false},
  };
  // The host is printed beside a failure, so the failing row can be read straight off the output.
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

// Cookie rules shown by the rows. The header name matches in any case, but the cookie name must
// match exactly. Tabs around a pair are trimmed, and the first kpw_session wins. An empty value
// gives an empty token, not none. A non-ASCII byte anywhere in the header gives no token. Only the
// first Cookie header is read, so a token in a second one is never seen.
TEST(AccessGuard, SessionTokenFromTheFirstCookieHeader) {
  const std::vector<std::pair<HeaderList, std::optional<std::string>>> cases{
      {{{"Cookie", "tema=escuro; kpw_session=Tk3n; idioma=pt"}}, "Tk3n"},
      {{{"cookie", "kpw_session=Tk3n"}}, "Tk3n"},
      {{{"Cookie", "\tkpw_session=Tk3n\t;x=1"}}, "Tk3n"},
      {{{"Cookie", "kpw_session="}}, ""},
      {{{"Cookie", "kpw_sessionx=1; kpw_session=B"}}, "B"},
      {{{"Cookie", "kpw_session=A; kpw_session=B"}}, "A"},
      {{{"Cookie", "KPW_SESSION=Tk3n"}}, std::nullopt},
      {{{"Cookie", "x=\xc3\xa9; kpw_session=Tk3n"}}, std::nullopt},
      {{{"Cookie", "x=1"}, {"Cookie", "kpw_session=Tk3n"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [headers, token] : cases) {
    const net::Request r = request("GET", "/", "127.0.0.1", headers);
    // The message shows the first header's value, or nothing for the row without headers.
    EXPECT_EQ(session_token(r), token) << (headers.empty() ? "" : headers.front().second);
  }
}

// The three JSON refusals differ only in status and body. The page refusal instead is a 303 to
// /login with an empty body, which a browser follows with a GET of the login page.
TEST(AccessGuard, RefusalAnswers) {
  struct Case {
    GuardVerdict verdict;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      {GuardVerdict::kForeignOrigin, 403, R"({"error":"origem não autorizada","ok":false})"},
      {GuardVerdict::kLoginRequired, 401, R"({"error":"login necessário","ok":false})"},
      {GuardVerdict::kRemoteOff, 403, R"({"error":"acesso remoto desativado nesta central","ok":false})"},
  };
  for (const Case& c : cases) {
    const net::Response r = guard_refusal(c.verdict);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  const net::Response redirect = guard_refusal(GuardVerdict::kToLogin);
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.header("Location"), "/login");
  EXPECT_TRUE(redirect.body.empty());
}

// ---- through real sockets ------------------------------------------------------------

constexpr const char* kGuardPassword = "régie-7";

// The guard and the login routes in front of two stand-in routes, on a free
// loopback port. Requests under a Host that is not a loopback name meet the
// rules of another machine.
class GuardOverSockets : public net::testing::ServerTest {
 protected:
  // The guard is set on the router itself, not as a route, so it judges every request before
  // routing, including paths no route serves.
  void SetUp() override {
    ServerTest::SetUp();
    // The logins write audit rows.
    state_->history.attach(hub::testing::open_with_schema(dir_.path() / hub::kHistoryDbFileName));
    auto router = std::make_shared<net::Router>();
    router->set_guard(access_guard(state_));
    router->add("GET", "/", [](net::Request&) -> boost::asio::awaitable<net::Response> {
      co_return net::Response::text(200, "painel");
    });
    router->add("GET", "/api/state", [](net::Request&) -> boost::asio::awaitable<net::Response> {
      co_return net::Response::json(200, "{}");
    });
    // These are the real login and logout handlers, sharing the fixture's state and pacer, so the
    // session a login creates is the one the guard later checks.
    router->add("POST", "/api/login", [this](net::Request& r) { return handle_login(state_, r, pacer_); });
    router->add("POST", "/api/logout", [this](net::Request& r) { return handle_logout(state_, r); });
    port_ = start(router);
  }

  // Each call sets the password hash again along with the flag, so turning remote access on always
  // comes with a password the login route can match. The salt is fixed.
  void set_remote(bool on) {
    state_->config.update([&](records::Config& c) {
      c.settings.remoteAccess = on;
      c.settings.remotePasswordHash = base::hash_password_with(kGuardPassword, "sal", 1);
    });
  }

  // Each request uses its own connection and ends with "Connection: close". A body adds its JSON
  // content type and length ahead of the blank line. A response that cannot be read still yields
  // an empty RawResponse, so the caller's checks fail instead of the test stopping.
  net::testing::RawResponse send(const std::string& head, const std::string& body = {}) {
    net::testing::RawClient client(port_);
    EXPECT_TRUE(client.connected());
    std::string text = head;
    if (!body.empty())
      text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    text += "Connection: close\r\n\r\n" + body;
    EXPECT_TRUE(client.send(text));
    return client.read_response().value_or(net::testing::RawResponse{});
  }

  // Declared before state_ on purpose: members are built in declaration order, and state_'s
  // initializer uses dir_.path().
  hub::testing::TempDir dir_;
  std::shared_ptr<hub::CentralState> state_ =
      std::make_shared<hub::CentralState>(dir_.path() / "config.json");
  // The pacer's wait returns at once, so pacing never slows these tests.
  LoginPacer pacer_{
      [](const std::string&, std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; }};
  // Filled by start() in SetUp with the free port the server took.
  std::uint16_t port_ = 0;
};

// Remote access is off in the default configuration. The own machine is still served under a
// loopback IP with a port and under a bare "localhost".
TEST_F(GuardOverSockets, OwnMachineServedAndRebindingRefused) {
  EXPECT_EQ(send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n").status, 200);
  EXPECT_EQ(send("GET /api/state HTTP/1.1\r\nHost: localhost\r\n").status, 200);

  // The same loopback peer under a name that is not loopback gets the remote-off refusal, the body
  // shown.
  const auto rebound = send("GET /api/state HTTP/1.1\r\nHost: rebound.example\r\n");
  EXPECT_EQ(rebound.status, 403);
  EXPECT_EQ(rebound.body, R"({"error":"acesso remoto desativado nesta central","ok":false})");

  // The Origin check refuses a foreign POST from the machine itself before the logout route runs.
  const auto foreign =
      send("POST /api/logout HTTP/1.1\r\nHost: localhost\r\nOrigin: http://evil.example\r\n");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, R"({"error":"origem não autorizada","ok":false})");
}

TEST_F(GuardOverSockets, RemoteSessionFromLoginToLogout) {
  set_remote(true);
  const std::string host = "Host: rebound.example\r\n";
  // With no session, a page is redirected to /login while an API path gets 401.
  const auto page = send("GET / HTTP/1.1\r\n" + host);
  EXPECT_EQ(page.status, 303);
  EXPECT_EQ(page.header("Location"), "/login");
  EXPECT_EQ(send("GET /api/state HTTP/1.1\r\n" + host).status, 401);
  // The guard runs before the router's own 404 too.
  EXPECT_EQ(send("GET /api/nothing HTTP/1.1\r\n" + host).status, 401);

  // The password matches the one set_remote hashed.
  const auto login = send("POST /api/login HTTP/1.1\r\n" + host, R"({"password":"régie-7"})");
  ASSERT_EQ(login.status, 200);
  // Keeps only "kpw_session=value", the part before the first ';'. It is then sent behind another
  // cookie, so the pair is found even when it is not first.
  const std::string cookie = login.header("Set-Cookie").value_or("");
  const std::string pair = cookie.substr(0, cookie.find(';'));
  const std::string with_cookie = host + "Cookie: tema=escuro; " + pair + "\r\n";
  EXPECT_EQ(send("GET /api/state HTTP/1.1\r\n" + with_cookie).status, 200);
  EXPECT_EQ(send("GET / HTTP/1.1\r\n" + with_cookie).status, 200);

  // Switching remote access off closes the door at once, session or not.
  set_remote(false);
  // Turning remote access off refuses the request with 403 even with a live session. Turning it
  // back on finds the same session still valid.
  EXPECT_EQ(send("GET /api/state HTTP/1.1\r\n" + with_cookie).status, 403);
  set_remote(true);
  EXPECT_EQ(send("GET /api/state HTTP/1.1\r\n" + with_cookie).status, 200);

  // Logout answers without a Set-Cookie. The later 401 with the same cookie shows the session was
  // removed on the central's side.
  const auto logout = send("POST /api/logout HTTP/1.1\r\n" + with_cookie);
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, R"({"ok":true})");
  EXPECT_FALSE(logout.header("Set-Cookie"));
  const auto after = send("GET /api/state HTTP/1.1\r\n" + with_cookie);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, R"({"error":"login necessário","ok":false})");
}

// The two sessions are back-dated one second apart around the one-day limit, straight in the
// session table.
TEST_F(GuardOverSockets, SessionADayOldNoLongerOpens) {
  set_remote(true);
  const auto now = std::chrono::steady_clock::now();
  state_->sessions.add("fresco", now - 86'399s);
  state_->sessions.add("vencido", now - 86'400s);
  const std::string host = "Host: rebound.example\r\n";
  EXPECT_EQ(send("GET /api/state HTTP/1.1\r\n" + host + "Cookie: kpw_session=fresco\r\n").status, 200);
  EXPECT_EQ(send("GET /api/state HTTP/1.1\r\n" + host + "Cookie: kpw_session=vencido\r\n").status, 401);
  // Still in the table until the ticker's sweep: the guard alone refuses it.
  EXPECT_TRUE(state_->sessions.created("vencido"));
}

}  // namespace
}  // namespace tvm::server
