#include "net/http_client.h"
#include "base/base64.h"
#include "raw_http_fixture.h"
#include "scoped_environment.h"

#include "runtime/runtime_test_util.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvm::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using runtime::testing::RuntimeTest;
using testing::Answer;
using testing::answer_with;
using testing::http_answer;
using testing::RawHttpFixture;
using testing::ReceivedRequest;

// Counts the process's threads as the entries of /proc/self/task whose names do not start with a
// dot, which skips "." and "..". The count is 0 when the directory cannot be opened.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
    closedir(dir);
  }
  return n;
}

// Path defaults to "/api/"; the 4 s time-out keeps a stuck exchange bounded, and tests overwrite
// any field they need.
HttpRequest get(std::uint16_t port, std::string path = "/api/") {
  HttpRequest request;
  request.url.host = "127.0.0.1";
  request.url.port = port;
  request.url.path = std::move(path);
  request.timeout = 4s;
  return request;
}

// On a response outcome this records a nonfatal failure and returns a fixed Request-kind error, so
// callers can still read kind, status and text.
const HttpError& error_of(const HttpOutcome& outcome) {
  EXPECT_TRUE(std::holds_alternative<HttpError>(outcome)) << "the request succeeded";
  static const HttpError none{HttpErrorKind::Request, "no error", 0};
  return std::holds_alternative<HttpError>(outcome) ? std::get<HttpError>(outcome) : none;
}

// The mirror of error_of: on an error outcome the error text goes into the failure message and an
// empty static response is returned.
const HttpResponse& response_of(const HttpOutcome& outcome) {
  static const HttpResponse none;
  if (const auto* error = std::get_if<HttpError>(&outcome)) {
    ADD_FAILURE() << "request failed: " << error->text;
    return none;
  }
  return std::get<HttpResponse>(outcome);
}

// The operator sees these texts: no address, port or secret in them.
void expect_clean(const HttpError& error, std::uint16_t port) {
  // Each search targets something these tests put into requests: the loopback host, the fixture's
  // port in decimal, the basic-auth password and a URL scheme prefix.
  EXPECT_EQ(error.text.find("127.0.0.1"), std::string::npos) << error.text;
  EXPECT_EQ(error.text.find(std::to_string(port)), std::string::npos) << error.text;
  EXPECT_EQ(error.text.find("segredo"), std::string::npos) << error.text;
  EXPECT_EQ(error.text.find("http://"), std::string::npos) << error.text;
}

// Clients and fixture servers are all bound to io(), so one event loop serves both sides of every
// exchange.
class HttpClientTest : public RuntimeTest {
 protected:
  asio::io_context& io() { return runtime_->io_context(); }

  // The request is taken by value and moved into the client, so a caller that reuses a request
  // keeps its own copy untouched.
  HttpOutcome send(HttpClient& client, HttpRequest request) { return run(client.send(std::move(request))); }

  // Fixture-side facts have no signal of their own: look until true, bounded by the test's limit.
  void wait_until(const std::function<bool()>& done) {
    // Sleeping 1 ms per check inside a coroutine lets the io_context keep serving the fixture and
    // the client between checks.
    run([&]() -> asio::awaitable<void> {
      while (!done()) co_await runtime::sleep_for(1ms);
    }());
  }
};

// Response side: status, body, case-insensitive header lookup, and "" for a header that is absent.
// Request side: query encoding, settings headers merged with per-request ones, an empty value
// still sent, and no Authorization when basic_auth is unset.
TEST_F(HttpClientTest, GetReturnsStatusHeadersAndBodyAndSendsDefaultAndOwnHeaders) {
  RawHttpFixture server(io(), answer_with(http_answer(201, "olá", "X-Sala: 3\r\nx-multi: a\r\n")));
  // These defaults apply to every request of this client; the request below also sets Accept, so
  // the test sees which of the two wins.
  HttpClient client(io(),
                    HttpClientSettings{{{"User-Agent", "TarvoVondraMonitor/1.1.0"}, {"Accept", "*/*"}}});

  HttpRequest request = get(server.port());
  // Pairs are encoded in order, with a space going to '+' and '&' to "%26", giving "b=x+y%26z".
  request.url.query = {{"a", "1"}, {"b", "x y&z"}};
  request.headers = {
      {"Accept", "application/xml, text/xml"}, {"X-Vazio", ""}, {"X-Campo", "a\tb ol\xC3\xA1 ~"}};
  const HttpOutcome outcome = send(client, request);

  const HttpResponse& response = response_of(outcome);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "olá");
  EXPECT_EQ(response.header("x-sala"), "3");
  EXPECT_EQ(response.header("X-MULTI"), "a");
  EXPECT_EQ(response.header("absent"), "");

  // One request was sent, so exactly one must have reached the fixture.
  const std::vector<ReceivedRequest> received = server.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/api/?a=1&b=x+y%26z");
  EXPECT_EQ(received[0].header("User-Agent"), "TarvoVondraMonitor/1.1.0");
  EXPECT_EQ(received[0].header("Accept"), "application/xml, text/xml");  // the request's own wins
  EXPECT_EQ(received[0].header("X-Vazio"), "");
  EXPECT_EQ(received[0].header("X-Campo"), "a\tb ol\xC3\xA1 ~");  // tab and obs-text are field-value bytes
  EXPECT_EQ(received[0].header("Authorization"), std::nullopt);
}

// With http_proxy pointing at the proxy fixture, the default client must get the proxy's body,
// while use_proxy = false must reach the target directly.
TEST_F(HttpClientTest, EnvironmentProxyIsUsedUnlessTurnedOff) {
  RawHttpFixture proxy(io(), answer_with(http_answer(200, "proxy")));
  RawHttpFixture target(io(), answer_with(http_answer(200, "direto")));
  testing::ScopedEnvironment env;
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  env.set("http_proxy", proxy_url.c_str());
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);

  HttpClient through(io());
  EXPECT_EQ(response_of(send(through, get(target.port()))).body, "proxy");
  HttpClientSettings no_proxy;
  no_proxy.use_proxy = false;
  HttpClient direct(io(), no_proxy);
  EXPECT_EQ(response_of(send(direct, get(target.port()))).body, "direto");
  // Only the direct request reaches the target: the proxy fixture answered the proxied one itself.
  EXPECT_EQ(target.received().size(), 1u);
}

// The body must reach the server whole, whatever Expect/continue handling the transfer goes
// through.
TEST_F(HttpClientTest, PostSendsItsBody) {
  RawHttpFixture server(io(), answer_with(http_answer(200, "{}")));
  HttpClient client(io());
  HttpRequest request = get(server.port(), "/agent/api/show");
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::string(5000, 'x');  // long enough for curl to want "100 Continue"
  EXPECT_EQ(response_of(send(client, request)).status, 200);
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].method, "POST");
  EXPECT_EQ(server.received()[0].body, request.body);
}

// Only credentials that are both empty drop the header; a single empty half is still encoded as
// "user:" or ":password".
TEST_F(HttpClientTest, BasicAuthSendsEmptyUserOrPasswordAsGivenAndNothingWhenBothEmpty) {
  struct Case {
    std::optional<std::pair<std::string, std::string>> auth;
    std::optional<std::string> header;
  };
  // Each case pairs a basic_auth value with the exact Authorization value expected, where nullopt
  // means the header must be absent.
  const Case cases[] = {
      {std::pair<std::string, std::string>{"admin", ""}, "Basic YWRtaW46"},  // "admin:"
      {std::pair<std::string, std::string>{"", "x"}, "Basic Ong="},          // ":x"
      {std::pair<std::string, std::string>{"admin", "segredo"},
       "Basic " + base::base64_encode("admin:segredo")},
      {std::pair<std::string, std::string>{"", ""}, std::nullopt},
      {std::nullopt, std::nullopt},
  };
  RawHttpFixture server(io(), answer_with(http_answer(200, "")));
  HttpClient client(io());
  // All cases share one client and one server, so the auth of one case must not leak into the
  // next.
  for (const Case& c : cases) {
    HttpRequest request = get(server.port());
    request.basic_auth = c.auth;
    EXPECT_EQ(response_of(send(client, request)).status, 200);
    // back() is the request this case just made, because the fixture records every case in order.
    EXPECT_EQ(server.received().back().header("Authorization"), c.header);
  }
}

// The client keeps its curl handles and its watched sockets from one request
// to the next: nothing of a request may reach the next one, and after curl
// closes a connection (here at the server's "Connection: close") the next
// request goes through on a new one, whose socket usually gets the same number.
TEST_F(HttpClientTest, RequestsInARowOnOneClientCarryNothingOverEvenWhenTheServerClosesBetween) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    bool auth;
    std::string sent_body;  // what the server must receive
  };
  // The mix makes each request follow one that had what it lacks (a body, auth, a closed
  // connection), so anything left on the reused handle would show up.
  const Case cases[] = {
      {"POST", "/a", "abc", true, "abc"},
      {"GET", "/fecha", "", false, ""},  // answered with "Connection: close"
      {"GET", "/b", "", false, ""},
      {"HEAD", "/c", "", true, ""},
      {"DELETE", "/fecha", "", false, ""},
      {"PUT", "/d", "xy", false, "xy"},
      {"GET", "/e", "", false, ""},
  };
  // "/fecha" answers with Connection: close; HEAD gets an empty body so its framing stays right.
  RawHttpFixture server(io(), [](const ReceivedRequest& r) -> asio::awaitable<std::optional<Answer>> {
    if (r.target == "/fecha") co_return http_answer(200, "fim", "Connection: close\r\n");
    co_return http_answer(200, r.method == "HEAD" ? "" : "ok");
  });
  HttpClient client(io());
  for (const Case& c : cases) {
    HttpRequest request = get(server.port(), c.path);
    request.method = c.method;
    request.body = c.body;
    if (c.auth) request.basic_auth = std::pair<std::string, std::string>{"admin", "segredo"};
    // PUT carries a body without a Content-Type of its own, so the Content-Type check below
    // requires the client to supply one for any non-empty body.
    if (c.method == "POST") request.headers = {{"Content-Type", "text/plain"}};
    EXPECT_EQ(response_of(send(client, request)).status, 200) << c.method << " " << c.path;
    const ReceivedRequest last = server.received().back();
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.target, c.path);
    EXPECT_EQ(last.body, c.sent_body) << c.method << " " << c.path;
    // Authorization must appear exactly where this case set auth, proving credentials from the
    // previous request do not linger.
    EXPECT_EQ(last.header("Authorization").has_value(), c.auth) << c.method << " " << c.path;
    EXPECT_EQ(last.header("Content-Type").has_value(), !c.sent_body.empty()) << c.method << " " << c.path;
  }
  // Connections: the first carries POST /a and GET /fecha and is closed; the second carries /b,
  // HEAD /c and DELETE /fecha and is closed; the third carries PUT /d and GET /e, giving 3 in all.
  EXPECT_EQ(server.received().size(), std::size(cases));
  // One connection, then a new one after each "Connection: close".
  EXPECT_EQ(server.connections(), 3u);
}

// Exactly 65536 bytes succeeds, 65537 fails, and an empty body succeeds. The failure has kind
// BodyLimit, keeps the status already received (200) and has a text that starts with "error
// decoding response body". Each case gets a fresh server and client.
TEST_F(HttpClientTest, BodyLimitAllowsExactlyTheLimitAndFailsAtTheFirstByteBeyond) {
  constexpr std::size_t kLimit = 64 * 1024;
  struct Case {
    std::size_t body;
    bool ok;
  };
  for (const Case c : {Case{kLimit, true}, Case{kLimit + 1, false}, Case{0, true}}) {
    RawHttpFixture server(io(), answer_with(http_answer(200, std::string(c.body, 'v'))));
    HttpClient client(io());
    HttpRequest request = get(server.port());
    request.body_limit = kLimit;
    const HttpOutcome outcome = send(client, request);
    if (c.ok) {
      EXPECT_EQ(response_of(outcome).body.size(), c.body);
    } else {
      EXPECT_EQ(error_of(outcome).kind, HttpErrorKind::BodyLimit);
      EXPECT_EQ(error_of(outcome).status, 200);
      // rfind(prefix, 0) == 0 is a starts-with test.
      EXPECT_EQ(error_of(outcome).text.rfind("error decoding response body", 0), 0u)
          << error_of(outcome).text;
    }
  }
}

TEST_F(HttpClientTest, BodyLimitFailsWithoutWaitingForTheRestOfTheBody) {
  // One byte past the limit arrives, then the server stalls: the client must
  // not wait for the announced rest (nor for its time-out).
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
  // 101 bytes is one past the limit of 100 set below, while the head announces a million.
  RawHttpFixture server(io(), answer_with(Answer(head + std::string(101, 'v'), true)));
  HttpClient client(io());
  HttpRequest request = get(server.port());
  request.body_limit = 100;
  // A 60 s time-out lies beyond the test's limit, so the test only passes if the client fails as
  // soon as byte 101 arrives.
  request.timeout = 60s;
  EXPECT_EQ(error_of(send(client, request)).kind, HttpErrorKind::BodyLimit);
}

// The handler never answers; the 100 ms time-out must give kind Timeout and an "error sending
// request" text free of host, port and the password.
TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOut) {
  RawHttpFixture server(
      io(), [](const ReceivedRequest&) -> asio::awaitable<std::optional<Answer>> { co_return std::nullopt; });
  HttpClient client(io());
  HttpRequest request = get(server.port());
  request.timeout = 100ms;
  request.basic_auth = std::pair<std::string, std::string>{"admin", "segredo"};
  const HttpOutcome outcome = send(client, request);
  EXPECT_EQ(error_of(outcome).kind, HttpErrorKind::Timeout);
  EXPECT_EQ(error_of(outcome).text.rfind("error sending request", 0), 0u) << error_of(outcome).text;
  expect_clean(error_of(outcome), server.port());
}

TEST_F(HttpClientTest, RefusedPortIsAConnectFailure) {
  std::uint16_t port = 0;
  {
    // Port 0 lets the OS pick a free port; the acceptor closes at the end of the block, so
    // connecting to that port is refused.
    asio::ip::tcp::acceptor probe(io(), {asio::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }  // closed: nothing listens there now
  HttpClient client(io());
  HttpRequest request = get(port);
  request.basic_auth = std::pair<std::string, std::string>{"admin", "segredo"};
  const HttpOutcome outcome = send(client, request);
  // A refused connection must be classed Connect, not Timeout or Request, and its text must name
  // neither host nor port.
  EXPECT_EQ(error_of(outcome).kind, HttpErrorKind::Connect);
  EXPECT_EQ(error_of(outcome).text.rfind("error sending request", 0), 0u) << error_of(outcome).text;
  expect_clean(error_of(outcome), port);
}

// The server sends 10 of 1000 announced bytes and stalls; with a 60 s time-out, only a client that
// stops after the head returns in time.
TEST_F(HttpClientTest, StatusOnlyReturnsOnceTheHeadersAreIn) {
  // The body never completes: only a client that stops after the headers returns.
  const std::string head = "HTTP/1.1 404 Not Found\r\nContent-Length: 1000\r\nX-Sala: 1\r\n\r\n";
  RawHttpFixture server(io(), answer_with(Answer(head + "0123456789", true)));
  HttpClient client(io());
  HttpRequest request = get(server.port());
  // status_only ends the exchange at the head, so the returned response keeps its status and
  // headers and has an empty body.
  request.status_only = true;
  request.timeout = 60s;
  const HttpOutcome outcome = send(client, request);
  const HttpResponse& response = response_of(outcome);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.header("X-Sala"), "1");
  EXPECT_EQ(response.body, "");
}

// Part one: the callback returns false once "marca" is in, which ends the exchange even though the
// body never finishes. Part two: exactly 10 bytes pass a limit of 10 and fail a limit of 9, so
// bytes handed to the callback still count against the limit.
TEST_F(HttpClientTest, BodyPiecesGoToTheCallbackWhichMayEndTheExchangeAndStillCountAgainstTheLimit) {
  // The rest of the body never comes: only a callback that ends the exchange returns.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n";
  RawHttpFixture stalled(io(), answer_with(Answer(head + "abc-marca-def", true)));
  HttpClient client(io());
  // Held by a shared_ptr so that every copy of the callback, including the one made when the
  // request is passed by value, appends to the same string.
  auto seen = std::make_shared<std::string>();
  HttpRequest request = get(stalled.port());
  request.timeout = 60s;
  request.on_body_piece = [seen](std::string_view piece) {
    seen->append(piece);
    // Returning false ends the exchange; that happens on whichever piece completes "marca", the
    // first or a later one.
    return seen->find("marca") == std::string::npos;
  };
  const HttpOutcome outcome = send(client, request);
  const HttpResponse& stopped = response_of(outcome);
  EXPECT_EQ(stopped.status, 200);
  // The pieces went to the callback, so the response body stays empty.
  EXPECT_EQ(stopped.body, "") << "the pieces are the callback's, not the response's";
  EXPECT_EQ(*seen, "abc-marca-def");

  RawHttpFixture whole(io(), answer_with(http_answer(200, std::string(10, 'v'))));
  seen->clear();
  request = get(whole.port());
  request.on_body_piece = [seen](std::string_view piece) {
    seen->append(piece);
    return true;
  };
  request.body_limit = 10;
  // The same client serves a second fixture; the callback returns true throughout, so the whole
  // 10-byte body passes through it.
  EXPECT_EQ(response_of(send(client, request)).body, "");
  EXPECT_EQ(*seen, std::string(10, 'v'));
  RawHttpFixture longer(io(), answer_with(http_answer(200, std::string(10, 'v'))));
  // Only the URL changes, so the callback and body_limit carry over from the previous request.
  request.url = get(longer.port()).url;
  request.body_limit = 9;
  const HttpOutcome over = send(client, request);
  EXPECT_EQ(error_of(over).kind, HttpErrorKind::BodyLimit);
  EXPECT_EQ(error_of(over).status, 200);
}

TEST_F(HttpClientTest, SuccessBodyOnlyStopsAtTheHeadersOfAnErrorStatusAlone) {
  // Every body announces more than is sent and then stalls; the time-out is
  // far beyond the test's limit. An error status returns at its headers, a
  // success waits for its body, which here fails at the cap instead.
  const std::string stalled_body = "Content-Length: 1000\r\nX-Sala: 1\r\n\r\n" + std::string(20, 'v');
  struct Case {
    int status;
    bool returns_at_headers;
  };
  // 500, 401 and 301 return at their heads; 200 waits for its body, and the 20 stalled bytes
  // exceed the limit of 10.
  for (const Case c : {Case{500, true}, Case{401, true}, Case{200, false}, Case{301, true}}) {
    SCOPED_TRACE(c.status);
    const std::string head = "HTTP/1.1 " + std::to_string(c.status) + " X\r\n";
    RawHttpFixture server(io(), answer_with(Answer(head + stalled_body, true)));
    HttpClient client(io());
    HttpRequest request = get(server.port());
    request.success_body_only = true;
    request.body_limit = 10;
    // Ten minutes is far past the test's limit, so every case must finish through its head or
    // through the cap.
    request.timeout = 10min;
    const HttpOutcome outcome = send(client, request);
    if (c.returns_at_headers) {
      const HttpResponse& response = response_of(outcome);
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.header("X-Sala"), "1");
      EXPECT_EQ(response.body, "");
    } else {
      EXPECT_EQ(error_of(outcome).kind, HttpErrorKind::BodyLimit);
      EXPECT_EQ(error_of(outcome).status, c.status);
    }
  }
}

// Each case spoils one part of an otherwise valid request. Every case must fail as a Builder error
// with a "builder error" text that names no host, port or password, and the server must receive
// nothing.
TEST_F(HttpClientTest, RequestsThatCannotBeBuiltFailBeforeSendingAndNameNoPart) {
  RawHttpFixture server(io(), answer_with(http_answer(200, "")));
  HttpClient client(io());
  struct Case {
    const char* what;
    std::function<void(HttpRequest&)> spoil;
  };
  const Case cases[] = {
      {"CR LF in a value",
       [](HttpRequest& r) {
         // The value carries the password, so expect_clean also proves the rejected value is not
         // echoed into the error.
         r.headers = {{"X-A", "segredo\r\nX-B: 1"}};
       }},
      {"LF in a value",
       [](HttpRequest& r) {
         r.headers = {{"X-A", "a\nb"}};
       }},
      {"NUL in a value",
       [](HttpRequest& r) {
         r.headers = {{"X-A", std::string("a\0b", 3)}};
       }},
      {"other control characters in a value",
       [](HttpRequest& r) {
         // A valid header comes first, so every header must be checked, not just the first.
         r.headers = {{"X-A", "ok"}, {"X-B", "a\x01z"}};
       }},
      {"ESC in a value",
       [](HttpRequest& r) {
         r.headers = {{"X-A", "\x1b[2J"}};
       }},
      {"DEL in a value",
       [](HttpRequest& r) {
         r.headers = {{"X-A", "a\x7f"}};
       }},
      {"colon in a name",
       [](HttpRequest& r) {
         r.headers = {{"X-A: b", "c"}};
       }},
      {"CR in a name",
       [](HttpRequest& r) {
         r.headers = {{"X-A\r", "c"}};
       }},
      {"empty name",
       [](HttpRequest& r) {
         r.headers = {{"", "c"}};
       }},
      {"user info in the host", [](HttpRequest& r) { r.url.host = "segredo@127.0.0.1"; }},
      {"path in the host", [](HttpRequest& r) { r.url.host = "127.0.0.1/x"; }},
      {"port in the host", [](HttpRequest& r) { r.url.host = "127.0.0.1:80"; }},
      {"empty host", [](HttpRequest& r) { r.url.host = ""; }},
      {"other scheme", [](HttpRequest& r) { r.url.scheme = "file"; }},
      {"bad method", [](HttpRequest& r) { r.method = "GET /x"; }},
  };
  // All cases use one client, so a failed build must leave it usable for the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request = get(server.port());
    c.spoil(request);
    const HttpOutcome outcome = send(client, request);
    EXPECT_EQ(error_of(outcome).kind, HttpErrorKind::Builder);
    EXPECT_EQ(error_of(outcome).text.rfind("builder error", 0), 0u) << error_of(outcome).text;
    expect_clean(error_of(outcome), server.port());
  }
  // The server received nothing over all the cases, so every rejection happened before any request
  // was sent.
  EXPECT_TRUE(server.received().empty());
}

TEST_F(HttpClientTest, CancellingTheWaitingTaskDropsTheTransfer) {
  RawHttpFixture server(
      io(), [](const ReceivedRequest&) -> asio::awaitable<std::optional<Answer>> { co_return std::nullopt; });
  HttpClient client(io());
  HttpRequest request = get(server.port());
  // With no time-out, only cancellation can end a request the server never answers.
  request.timeout = 0ms;  // only the cancellation can end it
  auto task = runtime::spawn(*runtime_, client.send(request));
  // Waiting until the server holds the request makes the cancellation hit a transfer that is in
  // flight, not one that has not started.
  wait_until([&] { return server.received().size() == 1; });

  task.cancel();
  const std::optional<HttpOutcome> outcome = run(task.join());
  // join() gives nullopt when the task ended as cancelled; if the task instead returns an outcome,
  // it must be a Request error.
  if (outcome) {
    EXPECT_EQ(error_of(*outcome).kind, HttpErrorKind::Request);
  }  // else the task ended as cancelled: fine as well
  EXPECT_NE(task.end(), runtime::TaskEnd::kFailed);
  // The connection is closed, not left to the time-out or the pool.
  wait_until([&] { return server.closed_by_peer() == 1; });
}

// Destroying the client while its send is pending must end the transfer: the join yields an
// outcome with a Request error instead of hanging.
TEST_F(HttpClientTest, ClientDroppedMidRequestEndsTheTransfer) {
  RawHttpFixture server(
      io(), [](const ReceivedRequest&) -> asio::awaitable<std::optional<Answer>> { co_return std::nullopt; });
  auto client = std::make_unique<HttpClient>(io());
  HttpRequest request = get(server.port());
  request.timeout = 0ms;
  auto task = runtime::spawn(*runtime_, client->send(request));
  // Waiting for the request to arrive makes the reset happen mid-transfer.
  wait_until([&] { return server.received().size() == 1; });
  client.reset();
  const std::optional<HttpOutcome> outcome = run(task.join());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(error_of(*outcome).kind, HttpErrorKind::Request);
}

// Two rounds of 200 concurrent requests: the thread count at the peak must equal the count before
// any request, and the second round must reuse the first round's 200 connections.
TEST_F(HttpClientTest, ManyConcurrentRequestsNeedNoThreadsAndReuseTheirConnections) {
  constexpr std::size_t kRequests = 200;
  // The server holds every answer until all requests are in: they are truly
  // in flight at once when the threads are counted.
  struct Gate {
    // Requests that have reached the handler in the current round.
    std::size_t arrived = 0;
    // Thread count taken when the last request of the round arrives, while the other 199 wait.
    std::size_t threads_at_peak = 0;
    // A timer set to the far future, so its wait ends only when it is cancelled.
    std::unique_ptr<asio::steady_timer> open;
  };
  auto gate = std::make_shared<Gate>();
  std::atomic<std::size_t> round{0};
  // Set once the server exists, because the handler needs that server's strand; the handler only
  // runs after requests come in.
  RawHttpFixture* fixture = nullptr;
  RawHttpFixture server(io(), [&, gate](const ReceivedRequest&) -> asio::awaitable<std::optional<Answer>> {
    // The fixture's strand: no lock needed for the gate.
    if (!gate->open) {
      // Created on the first arrival of each round, because the test resets it before the round
      // starts.
      gate->open = std::make_unique<asio::steady_timer>(fixture->strand(),
                                                        std::chrono::steady_clock::time_point::max());
    }
    // The 200th arrival counts threads while all the others are parked, then cancels the timer,
    // which wakes every waiter.
    if (++gate->arrived == kRequests) {
      gate->threads_at_peak = thread_count();
      gate->open->cancel();
    } else {
      boost::system::error_code ec;
      // The error code absorbs the cancellation, so waiters resume normally and answer.
      co_await gate->open->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // round is atomic because the test body writes it while the handler reads it.
    co_return http_answer(200, "r" + std::to_string(round.load()));
  });
  fixture = &server;
  HttpClient client(io());
  // Taken after the client exists, so the comparison measures only threads that requests would
  // add.
  const std::size_t threads_before = thread_count();

  for (std::size_t r = 0; r < 2; ++r) {
    round = r;
    // The reset runs on the server's strand, ordered with the handler's use of the gate.
    asio::post(server.strand(), [gate] {
      gate->arrived = 0;
      gate->open.reset();
    });
    std::vector<runtime::TaskHandle<HttpOutcome>> tasks;
    for (std::size_t i = 0; i < kRequests; ++i)
      tasks.push_back(runtime::spawn(*runtime_, client.send(get(server.port()))));
    for (auto& task : tasks) {
      const std::optional<HttpOutcome> outcome = run(task.join());
      ASSERT_TRUE(outcome);
      // The body names the round, proving each answer belongs to this round.
      EXPECT_EQ(response_of(*outcome).body, "r" + std::to_string(r));
    }
    std::promise<std::size_t> peak;
    // threads_at_peak is read on the strand, where it is written, and handed back through the
    // promise.
    asio::post(server.strand(), [gate, &peak] { peak.set_value(gate->threads_at_peak); });
    // The answers were all awaited first, so the peak has been recorded before this read.
    EXPECT_EQ(peak.get_future().get(), threads_before) << "round " << r;
  }
  // The second round ran on the first round's connections.
  EXPECT_EQ(server.connections(), kRequests);
}

}  // namespace
}  // namespace tvm::net
