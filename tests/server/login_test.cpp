// Login and logout: the refused attempt's wait and audit row, the session and
// its cookie, the old stored digest replaced by the slow form, the turns of
// one peer's attempts, and bodies refused before the handler's work.

#include "server/login.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/password_hash.h"
#include "hub/audit.h"
#include "hub/central_state.h"
#include "hub/history_test_util.h"
#include "net/connection_limit.h"
#include "net/raw_http_client.h"
#include "net/server_fixture.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "runtime/unbounded_queue.h"

namespace tvm::server {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "régie-7";
constexpr const char* kPeer = "192.168.1.40";

// Builds a POST to /api/login from `peer` with Content-Type as the last header;
// UnreadableBodyRefusedWithoutWaitOrAudit pops that last header and overwrites it, so the header
// order matters.
net::Request login_request(std::string body, std::string peer = kPeer) {
  net::Request r;
  r.method = "POST";
  r.target = r.path = "/api/login";
  r.peer_ip = std::move(peer);
  r.headers = {{"Host", "192.168.1.5:8765"}, {"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The password is pasted between the quotes as is, with no escaping; the passwords used here have
// no quote or backslash, so the body stays valid JSON.
std::string password_body(const std::string& password) {
  return R"({"password":")" + password + R"("})";
}

// Each test gets a fresh temporary directory, a central state with its history database and a run
// time. The pacer records each (peer, delay) it is asked to wait and returns without suspending,
// so a refusal costs no real time and its delay can be checked exactly.
class Login : public ::testing::Test {
 protected:
  // The history database is attached before any handler runs, because refusals and successes write
  // audit rows there.
  void SetUp() override {
    state_->history.attach(hub::testing::open_with_schema(dir_.path() / hub::kHistoryDbFileName));
    set_settings(true, base::hash_password_with(kPassword, "sal", 1));
  }

  // Both fields change in one config update. An empty stored value is how "no password set" is
  // written here.
  void set_settings(bool remote, std::string stored) {
    state_->config.update([&](records::Config& c) {
      c.settings.remoteAccess = remote;
      c.settings.remotePasswordHash = std::move(stored);
    });
  }

  // Runs the handler to completion on the fixture's run time, using the recording pacer.
  net::Response login(net::Request request) {
    return runtime::block_on(*runtime_, handle_login(state_, request, pacer_));
  }

  // The list is reversed so that the newest row comes last, since the tests read rows.back() for
  // the attempt just made. The cap of 100 is above any count these tests reach.
  std::vector<hub::AuditEntry> audit() {
    auto rows = state_->history.with_db([](hub::HistoryDb& db) { return hub::list_audit(db, 100); });
    std::reverse(rows.begin(), rows.end());
    return rows;
  }

  // dir_ is declared before state_ because members are built in declaration order, and state_
  // needs the directory's path.
  hub::testing::TempDir dir_;
  std::shared_ptr<hub::CentralState> state_ =
      std::make_shared<hub::CentralState>(dir_.path() / "config.json");
  std::unique_ptr<runtime::Runtime> runtime_ = runtime::build_runtime();
  std::vector<std::pair<std::string, std::chrono::milliseconds>> waits_;
  // pacer_ captures `this`, so it must not outlive the fixture's waits_.
  LoginPacer pacer_{
      [this](const std::string& peer, std::chrono::milliseconds delay) -> boost::asio::awaitable<void> {
        waits_.emplace_back(peer, delay);
        co_return;
      }};
};

TEST_F(Login, RefusedAttemptsWaitAndLeaveAnAuditRow) {
  struct Case {
    const char* name;
    bool remote;
    bool password_set;
    const char* typed;
  };
  // The wrong password differs from kPassword only by the accent, so accented bytes must reach the
  // check unchanged for it to fail. The last case stores an empty value and types an empty
  // password, and it is still refused.
  const Case cases[] = {
      {"wrong password", true, true, "regie-7"},
      {"remote access off", false, true, kPassword},
      {"no password set", true, false, ""},
  };
  for (const Case& c : cases) {
    // Settings, recorded waits and the audit count are reset or taken anew for each case, because
    // state carries over between loop turns.
    set_settings(c.remote, c.password_set ? base::hash_password_with(kPassword, "sal", 1) : "");
    waits_.clear();
    const std::size_t rows_before = audit().size();
    const net::Response r = login(login_request(password_body(c.typed)));
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, R"({"error":"senha incorreta","ok":false})") << c.name;
    EXPECT_FALSE(r.header("Set-Cookie")) << c.name;
    // Every kind of refusal asks for exactly one wait of 700 ms for the peer. A client cannot tell
    // a wrong password from remote access being off by the timing.
    EXPECT_EQ(waits_, (decltype(waits_){{kPeer, 700ms}})) << c.name;
    const auto rows = audit();
    ASSERT_EQ(rows.size(), rows_before + 1) << c.name;
    EXPECT_EQ(rows.back().actor, kPeer);
    EXPECT_EQ(rows.back().action, "login");
    EXPECT_EQ(rows.back().detail, "tentativa de acesso remoto recusada");
  }
}

TEST_F(Login, RightPasswordOpensASessionAtOnce) {
  // An IPv6 peer shows that the audit actor is the peer text as given.
  const net::Response r = login(login_request(password_body(kPassword), "fe80::7"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_TRUE(waits_.empty());

  const std::string cookie = r.header("Set-Cookie").value_or("");
  std::smatch m;
  // The token is 40 characters from an alphabet without I, O, l, 0 or 1. Max-Age 86400 is one day
  // in seconds.
  ASSERT_TRUE(
      std::regex_match(cookie, m,
                       std::regex("kpw_session=([A-HJ-NP-Za-km-z2-9]{40}); HttpOnly; SameSite=Strict; "
                                  "Path=/; Max-Age=86400")))
      << cookie;
  // The token handed out in the cookie is the one the session store holds.
  EXPECT_TRUE(state_->sessions.created(m[1].str()));

  const auto rows = audit();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().actor, "fe80::7");
  EXPECT_EQ(rows.back().detail, "acesso remoto autorizado");
}

TEST_F(Login, RouteUsesTheCentralsPacer) {
  net::Request right = login_request(password_body(kPassword));
  // Without a pacer argument, handle_login uses the pacer in state_->logins.
  EXPECT_EQ(runtime::block_on(*runtime_, handle_login(state_, right)).status, 200);
  // A refusal through the run time's own timer.
  net::Request wrong = login_request(password_body("regie-7"));
  EXPECT_EQ(runtime::block_on(*runtime_, handle_login(state_, wrong)).status, 401);
  // Both the 200 and the 401 leave no peer in that pacer's line, so each turn is given back once
  // its attempt ends.
  EXPECT_EQ(state_->logins.pacer().peers_in_line(), 0u);
}

// The route's line belongs to the central it serves: a peer that fills one
// central's line is turned away there and nowhere else.
TEST_F(Login, EachCentralHasItsOwnLine) {
  std::vector<LoginPacer::Turn> held;
  // Holds kLoginsInLine turns for kPeer directly. The next attempt from that peer finds the line
  // full and gets 429.
  for (std::size_t i = 0; i < kLoginsInLine; ++i) {
    std::optional<LoginPacer::Turn> turn = state_->logins.pacer().join(kPeer);
    ASSERT_TRUE(turn);
    held.push_back(std::move(*turn));
  }
  net::Request full = login_request(password_body(kPassword));
  EXPECT_EQ(runtime::block_on(*runtime_, handle_login(state_, full)).status, 429);

  // A second central with its own directory and state has its own pacer. The same peer, with its
  // line full on the first central, gets 200 here.
  hub::testing::TempDir other_dir;
  auto other = std::make_shared<hub::CentralState>(other_dir.path() / "config.json");
  other->history.attach(hub::testing::open_with_schema(other_dir.path() / hub::kHistoryDbFileName));
  other->config.update([&](records::Config& c) {
    c.settings.remoteAccess = true;
    c.settings.remotePasswordHash = base::hash_password_with(kPassword, "sal", 1);
  });
  net::Request elsewhere = login_request(password_body(kPassword));
  EXPECT_EQ(runtime::block_on(*runtime_, handle_login(other, elsewhere)).status, 200);
  EXPECT_EQ(other->logins.pacer().peers_in_line(), 0u);

  // Destroying the held turns frees the line, so the peer may log in again.
  held.clear();
  EXPECT_EQ(state_->logins.pacer().peers_in_line(), 0u);
  net::Request freed = login_request(password_body(kPassword));
  EXPECT_EQ(runtime::block_on(*runtime_, handle_login(state_, freed)).status, 200);
}

TEST_F(Login, OldDigestAcceptedThenReplacedBySlowHash) {
  // The legacy form is a bare SHA-256 hex digest of a fixed prefix plus the password.
  const std::string legacy = base::sha256_hex(std::string("zrt:") + kPassword);
  set_settings(true, legacy);
  ASSERT_EQ(login(login_request(password_body(kPassword))).status, 200);

  const std::string stored = state_->config.copy().settings.remotePasswordHash;
  // After the login succeeds, the stored value has been rewritten in the PBKDF2 form. That form is
  // checked with the normal password check.
  EXPECT_TRUE(stored.starts_with("pbkdf2-sha256$600000$")) << stored;
  EXPECT_EQ(base::check_password(kPassword, stored), base::PasswordMatch::kYes);
  // The file is read back to show that the new form was written to config.json and that the legacy
  // digest no longer appears in it.
  std::ifstream file(dir_.path() / "config.json");
  std::stringstream saved;
  saved << file.rdbuf();
  EXPECT_NE(saved.str().find(stored), std::string::npos);
  EXPECT_EQ(saved.str().find(legacy), std::string::npos);
}

TEST_F(Login, UnreadableBodyRefusedWithoutWaitOrAudit) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    int status;
    std::string begins;
  };
  // 415 for a missing or non-JSON type, 400 for unparsable JSON, and 422 for a wrong field type or
  // a missing field. Every answer is plain text.
  const std::vector<Case> cases{
      {std::nullopt, password_body(kPassword), 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", password_body(kPassword), 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{\"password\":", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"password":5})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field"},
  };
  for (const Case& c : cases) {
    net::Request r = login_request(c.body);
    // Removes the Content-Type that login_request put last, then adds the case's own header when
    // there is one.
    r.headers.pop_back();
    if (c.content_type) r.headers.emplace_back("Content-Type", *c.content_type);
    const net::Response answer = login(std::move(r));
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_TRUE(answer.body.starts_with(c.begins)) << answer.body;
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_TRUE(waits_.empty());
  // None of these bodies reached the password check: no wait was asked and no audit row was
  // written.
  EXPECT_TRUE(audit().empty());
  // A JSON type with parameters, or a +json type, is a JSON body.
  net::Request suffixed = login_request(password_body(kPassword));
  suffixed.headers.back().second = "application/vnd.tarvo+json; charset=utf-8";
  EXPECT_EQ(login(std::move(suffixed)).status, 200);
}

// Logout removes only the session named in the cookie. It sets no cookie, answers 200 even with no
// cookie, and writes no audit row.
TEST_F(Login, LogoutEndsTheSessionOnly) {
  state_->sessions.add("sessaoA", std::chrono::steady_clock::now());
  state_->sessions.add("sessaoB", std::chrono::steady_clock::now());
  net::Request r;
  r.method = "POST";
  r.target = r.path = "/api/logout";
  r.peer_ip = kPeer;
  r.headers = {{"Cookie", "kpw_session=sessaoA"}};
  const net::Response answer = runtime::block_on(*runtime_, handle_logout(state_, r));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ok":true})");
  EXPECT_FALSE(answer.header("Set-Cookie"));
  EXPECT_FALSE(state_->sessions.created("sessaoA"));
  EXPECT_TRUE(state_->sessions.created("sessaoB"));

  r.headers.clear();
  EXPECT_EQ(runtime::block_on(*runtime_, handle_logout(state_, r)).status, 200);
  EXPECT_TRUE(audit().empty());
}

// One wait held open until the test lets it go.
struct HeldWait {
  std::string peer;
  // The semaphore starts with zero permits, so the wait lasts until the test adds one.
  std::shared_ptr<runtime::Semaphore> release;
};

// A pacer whose every wait is announced on `held` and lasts until the test
// releases it.
LoginPacer holding_pacer(runtime::UnboundedQueue<HeldWait>::Sender held) {
  // The requested delay is ignored. Each wait announces itself on the queue and then suspends
  // until its semaphore gets a permit.
  return LoginPacer([tx = std::move(held)](const std::string& peer,
                                           std::chrono::milliseconds) -> boost::asio::awaitable<void> {
    auto release = std::make_shared<runtime::Semaphore>(0);
    tx.send(HeldWait{peer, release});
    // The permit is kept until the coroutine ends; acquiring it is what ends the wait.
    auto permit = co_await release->acquire();
  });
}

// `request` is taken by value so it lives in this coroutine's frame for the whole of handle_login.
// The pacer is passed by pointer and must outlive the spawned task.
boost::asio::awaitable<net::Response> attempt(std::shared_ptr<hub::CentralState> state, net::Request request,
                                              LoginPacer* pacer) {
  co_return co_await handle_login(std::move(state), request, *pacer);
}

TEST_F(Login, AttemptsOfOnePeerTakeTurnsOthersDoNot) {
  auto [held_tx, held_rx] = runtime::make_unbounded_queue<HeldWait>();
  LoginPacer pacer = holding_pacer(held_tx);
  const std::string other = "192.168.1.41";
  std::vector<runtime::TaskHandle<net::Response>> tasks;
  tasks.push_back(runtime::spawn(*runtime_, attempt(state_, login_request(password_body("a")), &pacer)));
  tasks.push_back(runtime::spawn(*runtime_, attempt(state_, login_request(password_body("b")), &pacer)));
  tasks.push_back(
      runtime::spawn(*runtime_, attempt(state_, login_request(password_body("c"), other), &pacer)));

  // Blocks until the next wait is announced; value() throws if the queue has closed.
  auto next_held = [&] { return runtime::block_on(*runtime_, held_rx.recv()).value(); };
  HeldWait first = next_held();
  HeldWait second = next_held();
  // The spawned tasks may reach the pacer in either order, so the two announced waits are put into
  // a known order.
  if (first.peer != kPeer) std::swap(first, second);
  EXPECT_EQ(first.peer, kPeer);
  EXPECT_EQ(second.peer, other);
  // The peer's other attempt waits for the turn: it has not even been checked.
  EXPECT_FALSE(held_rx.try_recv());
  // Two distinct peers are counted, even though kPeer has two attempts pending.
  EXPECT_EQ(pacer.peers_in_line(), 2u);

  // Releasing kPeer's first wait lets its second attempt take the turn. That attempt is then
  // checked, refused, and announces a wait of its own.
  first.release->add_permits(1);
  HeldWait third = next_held();
  EXPECT_EQ(third.peer, kPeer);
  third.release->add_permits(1);
  second.release->add_permits(1);
  // Passwords "a", "b" and "c" are all wrong, so each task ends with 401 and each writes one audit
  // row, three in all.
  for (auto& task : tasks) {
    const auto answer = runtime::block_on(*runtime_, task.join());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
  }
  EXPECT_EQ(pacer.peers_in_line(), 0u);
  EXPECT_EQ(audit().size(), 3u);
}

TEST_F(Login, AFifthAttemptOfOnePeerIsAnsweredAtOnceUnchecked) {
  auto [held_tx, held_rx] = runtime::make_unbounded_queue<HeldWait>();
  LoginPacer pacer = holding_pacer(held_tx);
  // Addresses of one /64 are one peer; another /64 is another.
  const std::vector<std::string> line{"2001:db8::1", "2001:db8::2", "2001:db8::3", "2001:db8::4"};
  std::vector<runtime::TaskHandle<net::Response>> tasks;
  for (const std::string& peer : line) {
    tasks.push_back(
        runtime::spawn(*runtime_, attempt(state_, login_request(password_body("x"), peer), &pacer)));
  }
  HeldWait first = runtime::block_on(*runtime_, held_rx.recv()).value();
  // Polls for up to 10,000 × 1 ms, about 10 s, until all four attempts have joined. Only the first
  // holds the wait; the other three queue behind its turn.
  for (int i = 0; i < 10'000 && pacer.attempts_in_line("2001:db8::77") < line.size(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // The count is asked for an unused address in the same /64, which shows the line is kept per /64
  // and not per address.
  ASSERT_EQ(pacer.attempts_in_line("2001:db8::77"), line.size());

  // A new address in the /64 and an address already in line are both refused at once, even with
  // the right password.
  for (const char* peer : {"2001:db8::99", "2001:db8::1"}) {
    SCOPED_TRACE(peer);
    // Right password or not: nothing is checked, nothing waited, nothing recorded.
    net::Request fifth = login_request(password_body(kPassword), peer);
    const net::Response r = runtime::block_on(*runtime_, handle_login(state_, fifth, pacer));
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, R"({"error":"muitas tentativas de login; aguarde","ok":false})");
    EXPECT_FALSE(r.header("Set-Cookie"));
  }
  EXPECT_TRUE(audit().empty());
  // The refused fifth attempts never reached the pacer.
  EXPECT_FALSE(held_rx.try_recv());

  // Another /64, and an IPv4 peer, have lines of their own.
  tasks.push_back(runtime::spawn(
      *runtime_, attempt(state_, login_request(password_body("y"), "2001:db8:0:1::1"), &pacer)));
  tasks.push_back(runtime::spawn(*runtime_, attempt(state_, login_request(password_body("z")), &pacer)));
  std::vector<HeldWait> others{runtime::block_on(*runtime_, held_rx.recv()).value(),
                               runtime::block_on(*runtime_, held_rx.recv()).value()};
  // The other /64 and the IPv4 peer each took a turn at once, next to the full /64 line: three
  // peers.
  EXPECT_EQ(pacer.peers_in_line(), 3u);

  // The line moves on: once it is done, a peer may try again.
  first.release->add_permits(1);
  for (auto& other : others) other.release->add_permits(1);
  // Each of the three queued attempts of the /64 reaches the pacer only after the one before it
  // ends, so each is released as it is announced.
  for (std::size_t i = 1; i < line.size(); ++i)
    runtime::block_on(*runtime_, held_rx.recv()).value().release->add_permits(1);
  for (auto& task : tasks) EXPECT_EQ(runtime::block_on(*runtime_, task.join())->status, 401);
  EXPECT_EQ(pacer.peers_in_line(), 0u);
  // Six audit rows: four from the /64 line and one each from the other two peers.
  EXPECT_EQ(audit().size(), 6u);
}

// The login route served over sockets with a pause the test holds: what
// becomes of an attempt whose client leaves, or whose connection the server
// needs for room.
class LoginOverSockets : public net::testing::ServerTest {
 protected:
  // The router serves only the login route, with the holding pacer. registry_ tracks the server's
  // connections so tests can count them and ask it to make room.
  void SetUp() override {
    ServerTest::SetUp();
    state_->history.attach(hub::testing::open_with_schema(dir_.path() / hub::kHistoryDbFileName));
    state_->config.update([](records::Config& c) {
      c.settings.remoteAccess = true;
      c.settings.remotePasswordHash = base::hash_password_with(kPassword, "sal", 1);
    });
    auto router = std::make_shared<net::Router>();
    // The handler captures `this`, so the fixture must outlive the server that start() runs.
    router->add("POST", "/api/login", [this](net::Request& r) { return handle_login(state_, r, pacer_); });
    net::ServerOptions options;
    options.registry = registry_;
    port_ = start(router, options);
  }

  // Sends a complete request but reads nothing. The client is returned so the test chooses when it
  // leaves.
  std::unique_ptr<net::testing::RawClient> try_login(const std::string& password) {
    auto client = std::make_unique<net::testing::RawClient>(port_);
    const std::string body = password_body(password);
    EXPECT_TRUE(
        client->send("POST /api/login HTTP/1.1\r\nHost: 192.168.1.5\r\nContent-Type: application/json\r\n"
                     "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body));
    return client;
  }

  // Polls a condition the server reaches on its own; false after 10 s.
  static bool eventually(const std::function<bool()>& reached) {
    // 1,000 tries with 10 ms between them gives the 10 s; one last check follows the loop.
    for (int i = 0; i < 1000; ++i) {
      if (reached()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return reached();
  }

  hub::testing::TempDir dir_;
  std::shared_ptr<hub::CentralState> state_ =
      std::make_shared<hub::CentralState>(dir_.path() / "config.json");
  // A registry with room for 16 connections, far above the three the test opens.
  std::shared_ptr<net::ConnectionRegistry> registry_ = std::make_shared<net::ConnectionRegistry>(16);
  std::pair<runtime::UnboundedQueue<HeldWait>::Sender, runtime::UnboundedQueue<HeldWait>::Receiver> held_ =
      runtime::make_unbounded_queue<HeldWait>();
  // Same waiting behaviour as holding_pacer, with a copy of the queue's sender captured.
  LoginPacer pacer_{
      [tx = held_.first](const std::string& peer, std::chrono::milliseconds) -> boost::asio::awaitable<void> {
        auto release = std::make_shared<runtime::Semaphore>(0);
        tx.send(HeldWait{peer, release});
        auto permit = co_await release->acquire();
      }};
  std::uint16_t port_ = 0;
};

TEST_F(LoginOverSockets, AWaitingAttemptEndsWithItsClientOrForRoom) {
  // Counts audit rows through list_audit's cap of 100, which these scenes stay under.
  const auto audited = [this] {
    return state_->history.with_db([](hub::HistoryDb& db) { return hub::list_audit(db, 100); }).size();
  };
  {  // Its client leaves during the pause of a refusal: dropped, still recorded.
    auto client = try_login("errada");
    // The announced wait shows the attempt was checked and refused. The audit count of 1 after the
    // client leaves shows the row is written even though the pause never finished.
    HeldWait held = runtime::block_on(*runtime_, held_.second.recv()).value();
    client.reset();
    EXPECT_TRUE(eventually([&] { return pacer_.peers_in_line() == 0 && registry_->size() == 0; }));
    EXPECT_EQ(audited(), 1u);
  }
  {  // One waiting for its turn leaves: the attempt before it is not held up,
     // and the one that left was never checked.
    auto first = try_login("errada");
    HeldWait held = runtime::block_on(*runtime_, held_.second.recv()).value();
    auto second = try_login(kPassword);
    // Waits until both connections are registered, so the second attempt is already on the server
    // and waiting for its turn before its client leaves.
    EXPECT_TRUE(eventually([&] { return registry_->size() == 2; }));
    second.reset();
    EXPECT_TRUE(eventually([&] { return registry_->size() == 1; }));
    // Releasing the first wait lets that attempt answer. The one that left never reached the
    // pacer, so nothing more is announced and the audit count is only 2.
    held.release->add_permits(1);
    const auto answer = first->read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
    EXPECT_EQ(audited(), 2u);
    EXPECT_EQ(pacer_.peers_in_line(), 0u);
    EXPECT_FALSE(held_.second.try_recv());
  }
  {  // A waiting attempt is closed for room like an idle connection; its
     // client gets no answer.
    auto client = try_login("errada");
    HeldWait held = runtime::block_on(*runtime_, held_.second.recv()).value();
    // make_room(1) closes one connection, here the attempt in its pause. The client reads end of
    // stream with no answer, and its turn is freed.
    EXPECT_EQ(registry_->make_room(1), 1u);
    EXPECT_EQ(client->read_bytes(1), "");
    EXPECT_TRUE(eventually([&] { return pacer_.peers_in_line() == 0 && registry_->size() == 0; }));
  }
}

}  // namespace
}  // namespace tvm::server
