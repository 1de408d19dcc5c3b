// The HTTP server over real sockets on 127.0.0.1 (and ::1 when the machine
// has it), driven by a raw client so every byte on the wire is the test's.

#include "net/http_server.h"
#include "net/raw_connection.h"
#include "raw_http_client.h"
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tvm::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::get_request;
using testing::RawClient;
using testing::ServerTest;

// Reads the descriptor flags and tests FD_CLOEXEC, the bit that closes a descriptor across exec.
bool close_on_exec(int fd) {
  return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Reads one int socket option; the value starts at -1, which none of the checks here expect.
int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t n = sizeof value;
  ::getsockopt(fd, level, name, &value, &n);
  return value;
}

class HttpServerTest : public ServerTest {
 protected:
  // The routes most tests share; `options` for the time-outs and the limit.
  std::uint16_t start_default(ServerOptions options = {}, std::string_view address = "127.0.0.1") {
    auto router = std::make_shared<Router>();
    router->add("GET", "/hello",
                [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "olá"); });
    router->add("GET", "/echo", [](Request& r) -> asio::awaitable<Response> {
      // The answer is "ip port|path|raw query|rec=…|name=…"; a missing key reads as empty, as the
      // IPv6 test expects.
      co_return Response::text(200, fmt::format("{} {}|{}|{}|rec={}|name={}", r.peer_ip, r.peer_port, r.path,
                                                r.query_string, r.query["rec"], r.query["name"]));
    });
    router->add("POST", "/echo", [](Request& r) -> asio::awaitable<Response> {
      co_return Response::text(200, fmt::format("{}:{}", r.body.size(), r.body));
    });
    router->add("GET", "/boom", [](Request&) -> asio::awaitable<Response> {
      // The co_return after the throw is what makes this lambda a coroutine, so the exception
      // surfaces when the server awaits the handler.
      throw std::runtime_error("falhou");
      co_return Response::empty(200);
    });
    router->add("GET", "/close", [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(200, "tchau").with_header("Connection", "close");
    });
    router->add("GET", "/bad-header", [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(200, "x").with_header("X-Injected", "a\r\nSet-Cookie: b=c");
    });
    // The not-found answer is a fixed JSON body with status 404.
    router->set_not_found(Response::json(404, R"({"error":"não encontrado","ok":false})"));
    return start(std::move(router), options, address);
  }
};

// One write carries GET, HEAD, a GET to an unknown path and a POST to a GET-only path; each answer
// must be framed exactly for the next to parse.
TEST_F(HttpServerTest, PipelinedRequestsOnOneKeptAliveConnection) {
  RawClient client(start_default());
  ASSERT_TRUE(client.connected());
  // Four requests in one write: each answer must end exactly where the next
  // begins, HEAD's included (a Content-Length but no body).
  ASSERT_TRUE(client.send(get_request("/hello") + "HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n" +
                          get_request("/nothing") +
                          "POST /hello HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n"));
  auto hello = client.read_response();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "olá");
  // Text answers carry the UTF-8 text content type.
  EXPECT_EQ(hello->header("Content-Type"), "text/plain; charset=utf-8");

  // head_only stops the raw client from reading a body despite the Content-Length.
  auto head = client.read_response(/*head_only=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length is in bytes of the UTF-8 text, 4 for "olá", and the HEAD answer carries it without
  // a body.
  EXPECT_EQ(head->header("Content-Length"), std::to_string(std::string("olá").size()));
  EXPECT_EQ(head->header("Content-Type"), "text/plain; charset=utf-8");

  auto missing = client.read_response();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":"não encontrado","ok":false})");

  // POST to a GET-only route gives 405 with Allow "GET, HEAD", HEAD being implied by GET.
  auto refused = client.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405);
  EXPECT_EQ(refused->header("Allow"), "GET, HEAD");

  // Still open, request after request.
  ASSERT_TRUE(client.send(get_request("/hello")));
  auto again = client.read_response();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "olá");

  // A route or the client asking to close ends the connection after the answer.
  ASSERT_TRUE(client.send(get_request("/close")));
  auto last = client.read_response();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "tchau");
  // Connection: close is set by the route itself, and the server closes after writing that answer.
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(client.closed_by_peer());
}

// A shared body is written from the shared bytes themselves: every byte
// (a NUL and a non-UTF-8 one among them) arrives as it is, HEAD gets its
// length alone, and the answers stay framed on one kept-alive connection.
TEST_F(HttpServerTest, SharedBodyServedByteExact) {
  std::string bytes;
  // Byte (i*7 + i/256) mod 256 over 300 KiB takes every value 0 to 255, NUL and bytes invalid as
  // UTF-8 among them.
  for (int i = 0; i < 300 * 1024; ++i) bytes += static_cast<char>((i * 7 + i / 256) % 256);
  const auto text = std::make_shared<const std::string>(bytes);
  auto router = std::make_shared<Router>();
  router->add("GET", "/shared", [text](Request&) -> asio::awaitable<Response> {
    co_return Response::shared(200, "application/json", text);
  });
  RawClient client(start(std::move(router)));
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(get_request("/shared") + "HEAD /shared HTTP/1.1\r\nHost: t\r\n\r\n" +
                          get_request("/shared")));

  auto full = client.read_response();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->header("Content-Type"), "application/json");
  // Content-Length counts every byte, including the NULs.
  EXPECT_EQ(full->header("Content-Length"), std::to_string(bytes.size()));
  // EXPECT_TRUE on == keeps a failure from printing both 300 KiB strings.
  EXPECT_TRUE(full->body == bytes);

  auto head = client.read_response(/*head_only=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"), std::to_string(bytes.size()));

  auto again = client.read_response();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->body == bytes);
  // Serving the text twice and a HEAD left the shared string as built.
  EXPECT_EQ(*text, bytes);  // the shared text is untouched
}

TEST_F(HttpServerTest, RequestCarriesPeerQueryAndBody) {
  const std::uint16_t port = start_default();
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(get_request("/echo?rec=0&name=Sala+01%21&x")));
  auto echo = client.read_response();
  ASSERT_TRUE(echo);
  // The peer port is the client's local port; the raw query keeps its encoding while the decoded
  // "name" turns '+' into a space and "%21" into '!'.
  EXPECT_EQ(echo->body, fmt::format("127.0.0.1 {}|/echo|rec=0&name=Sala+01%21&x|rec=0|name=Sala 01!",
                                    client.local_port()));

  // A five-byte body is echoed as "length:body".
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde"));
  auto posted = client.read_response();
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, "5:abcde");

  // HTTP/1.0 closes after its answer unless it asks otherwise.
  RawClient old(port);
  // An HTTP/1.0 request with no Host header is still served, and the connection closes after the
  // answer.
  ASSERT_TRUE(old.send("GET /hello HTTP/1.0\r\n\r\n"));
  auto answer = old.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "olá");
  EXPECT_TRUE(old.closed_by_peer());
}

// With a 16-byte limit: a body of exactly 16 passes, a declared 17 or a chunked 20 get 413 and a
// close, Expect: 100-continue gets 100 only when the declared length fits, and a malformed head
// gets 400 and a close.
TEST_F(HttpServerTest, BodyLimitAndExpectContinue) {
  ServerOptions options;
  options.body_limit = 16;
  const std::uint16_t port = start_default(options);
  // The 413 body text the server sends for a body past the limit.
  const std::string too_large = "Failed to buffer the request body: length limit exceeded";

  {  // at the limit
    RawClient client(port);
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n0123456789abcdef"));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "16:0123456789abcdef");
  }
  {  // declared past the limit: refused before the body is read
    RawClient client(port);
    // The body is on the wire, but the declared 17 alone is enough for the server to refuse and
    // close.
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 17\r\n\r\n0123456789abcdefg"));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, too_large);
    EXPECT_TRUE(client.closed_by_peer());
  }
  {  // chunked: found past the limit while reading
    RawClient client(port);
    // Two chunks of 10 add up to 20, past 16 only once the second chunk is read.
    ASSERT_TRUE(
        client.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n"));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(client.closed_by_peer());
  }
  {  // Expect: 100-continue gets the interim answer, then the real one
    RawClient client(port);
    ASSERT_TRUE(
        client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
    // The interim 100 is read as its own response before the body is sent.
    auto interim = client.read_response();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(client.send("xyz"));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "3:xyz");
  }
  {  // ... but not when the declared body is too large
    RawClient client(port);
    ASSERT_TRUE(
        client.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 99\r\nExpect: 100-continue\r\n\r\n"));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  {  // a malformed request gets 400 and the connection ends
    RawClient client(port);
    // "Host t" has no colon, so the head cannot be parsed.
    ASSERT_TRUE(client.send("GET /hello HTTP/1.1\r\nHost t\r\n\r\n"));
    auto r = client.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(client.closed_by_peer());
  }
}

// One connection never sends a byte and one stops mid-head; both must be closed once the 50 ms
// header time-out runs out.
TEST_F(HttpServerTest, HeaderTimeOutClosesSilentAndStalledConnections) {
  ServerOptions options;
  options.header_timeout = 50ms;
  options.idle_timeout = 10min;  // never the reason here
  const std::uint16_t port = start_default(options);

  RawClient silent(port);
  RawClient stalled(port);
  ASSERT_TRUE(stalled.send("GET /hello HTTP/1.1\r\nHost"));
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(stalled.closed_by_peer());
}

// After a complete exchange the kept-alive connection sits idle and is closed once the 50 ms idle
// time-out runs out.
TEST_F(HttpServerTest, IdleTimeOutClosesKeptAliveConnection) {
  ServerOptions options;
  options.header_timeout = 10min;  // never the reason here
  options.idle_timeout = 50ms;
  RawClient client(start_default(options));
  ASSERT_TRUE(client.send(get_request("/hello")));
  ASSERT_TRUE(client.read_response());
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(HttpServerTest, FailingHandlerGets500AndTheConnectionGoesOn) {
  RawClient client(start_default());
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(client.send(get_request("/boom")));
  auto failed = client.read_response();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  // The logged line names the method, the path and the exception's message.
  EXPECT_NE(log.find("[WARN] falha ao tratar GET /boom: falhou"), std::string::npos) << log;

  // A header value that would split the answer is never sent.
  ASSERT_TRUE(client.send(get_request("/bad-header")));
  auto injected = client.read_response();
  ASSERT_TRUE(injected);
  // The CR LF value makes the server send 500 instead of the route's answer, and the would-be
  // Set-Cookie never reaches the wire.
  EXPECT_EQ(injected->status, 500);
  EXPECT_FALSE(injected->header("Set-Cookie"));

  ASSERT_TRUE(client.send(get_request("/hello")));
  auto after = client.read_response();
  ASSERT_TRUE(after);
  // After both 500s the same connection still serves requests.
  EXPECT_EQ(after->status, 200);
}

// A route that takes the connection over: writes its own head and a first
// event, then answers "ping" with "pong" (the ping may already sit in the
// server's buffer), and holds the socket until the client leaves.
Response take_over_route(std::atomic<int>& cloexec) {
  // The route gets the raw connection and the request, writes everything itself, and the server
  // writes no answer of its own.
  return Response::take_over([&cloexec](RawConnection c, Request r) -> asio::awaitable<void> {
    // Records whether the accepted socket is close-on-exec.
    cloexec = close_on_exec(c.socket.native_handle()) ? 1 : 0;
    Response head;
    head.headers = {{"Content-Type", "text/event-stream"}};
    // The head is built from a Response with no body, and the test expects it to carry no
    // Content-Length.
    std::string out = format_response_head(head) + "data: " + r.path + "\n\n";
    co_await asio::async_write(c.socket, asio::buffer(out), asio::use_awaitable);
    // c.buffered holds bytes the server read past the request head; the client's "ping" may sit
    // there whole, in part or not at all.
    std::string ping = c.buffered;
    if (ping.size() < 4) {
      ping.resize(4);
      // Reads only the bytes of "ping" still missing from the buffer.
      co_await asio::async_read(c.socket,
                                asio::buffer(ping.data() + c.buffered.size(), 4 - c.buffered.size()),
                                asio::use_awaitable);
    }
    if (ping == "ping")
      co_await asio::async_write(c.socket, asio::buffer(std::string_view("pong")), asio::use_awaitable);
    char byte;
    // A one-byte read that ends only when the peer closes, which holds the socket until then.
    co_await c.socket.async_read_some(asio::buffer(&byte, 1),
                                      asio::use_awaitable);  // until the client leaves
  });
}

TEST_F(HttpServerTest, RouteTakesOverTheConnection) {
  std::atomic<int> cloexec{-1};
  auto router = std::make_shared<Router>();
  router->add("GET", "/stream",
              [&cloexec](Request&) -> asio::awaitable<Response> { co_return take_over_route(cloexec); });
  RawClient client(start(router));
  ASSERT_TRUE(client.send(get_request("/stream") + "ping"));
  auto head = client.read_response(/*head_only=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_FALSE(head->header("Content-Length"));
  // 19 bytes: the 15 of "data: /stream\n\n" followed by the 4 of "pong".
  EXPECT_EQ(client.read_bytes(19), "data: /stream\n\npong");
  EXPECT_EQ(cloexec.load(), 1) << "accepted socket must be close-on-exec";
}

TEST_F(HttpServerTest, AWaitingRouteLearnsWhenItsClientLeavesAndOnlyThen) {
  // The route waits `ms` for its client to leave; a client gone gets no
  // answer at all.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> gone;
  };
  auto seen = std::make_shared<Seen>();
  auto router = std::make_shared<Router>();
  router->add("GET", "/wait", [seen](Request& r) -> asio::awaitable<Response> {
    using namespace asio::experimental::awaitable_operators;
    EXPECT_TRUE(static_cast<bool>(r.client_gone));
    const auto wait = std::chrono::milliseconds(std::stoi(r.query["ms"]));
    // Races client_gone() against the sleep; index 0 means client_gone finished first, and its
    // bool tells whether the client is gone.
    const std::variant<bool, std::monostate> got = co_await (r.client_gone() || runtime::sleep_for(wait));
    const bool gone = got.index() == 0 && std::get<0>(got);
    {
      std::lock_guard<std::mutex> lock(seen->mutex);
      seen->gone.push_back(gone);
    }
    seen->changed.notify_all();
    // A client that has gone gets no answer at all; the connection is closed.
    if (gone) co_return Response::close_unanswered();
    co_return Response::text(200, "ficou");
  });
  router->add("GET", "/hello",
              [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "olá"); });
  const std::uint16_t port = start(router);
  // Waits up to 10 s for the n-th record and returns whether that call saw its client gone.
  const auto next_seen = [&](std::size_t n) {
    std::unique_lock<std::mutex> lock(seen->mutex);
    EXPECT_TRUE(seen->changed.wait_for(lock, 10s, [&] { return seen->gone.size() >= n; }));
    return seen->gone.size() >= n && seen->gone[n - 1];
  };

  {  // Closed at once: the route learns it long before its wait ends.
    // The client's scope ends at once, closing it right after sending, long before the 60 s wait.
    RawClient client(port);
    ASSERT_TRUE(client.send(get_request("/wait?ms=60000")));
  }
  EXPECT_TRUE(next_seen(1));
  {  // Only its sending side shut: gone too, and nothing is written to it.
    RawClient client(port);
    ASSERT_TRUE(client.send(get_request("/wait?ms=60000")));
    // A half-close counts as gone too, and the empty read shows that nothing was written back
    // before the close.
    client.shut_sending();
    EXPECT_TRUE(next_seen(2));
    EXPECT_EQ(client.read_bytes(1), "");
  }
  {  // A client that stays, or sends its next request meanwhile, is there.
    // A client that stays, or that sends more requests while the first one waits, must not count
    // as gone; the answers then come back in request order.
    RawClient client(port);
    ASSERT_TRUE(client.send(get_request("/wait?ms=200")));
    EXPECT_FALSE(next_seen(3));
    ASSERT_TRUE(client.send(get_request("/wait?ms=200") + get_request("/hello")));
    EXPECT_FALSE(next_seen(4));
    const auto first = client.read_response();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "ficou");
    EXPECT_EQ(client.read_response()->body, "ficou");
    EXPECT_EQ(client.read_response()->body, "olá");
  }
}

// Stopping ends the server task as cancelled and closes both a kept-alive connection and a
// taken-over one; afterwards no new connection is accepted.
TEST_F(HttpServerTest, StoppingClosesListenerAndLiveConnections) {
  std::atomic<int> cloexec{-1};
  auto router = std::make_shared<Router>();
  router->add("GET", "/hello",
              [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "olá"); });
  router->add("GET", "/stream",
              [&cloexec](Request&) -> asio::awaitable<Response> { co_return take_over_route(cloexec); });
  const std::uint16_t port = start(router);

  RawClient kept(port);
  ASSERT_TRUE(kept.send(get_request("/hello")));
  ASSERT_TRUE(kept.read_response());
  RawClient taken(port);
  ASSERT_TRUE(taken.send(get_request("/stream") + "ping"));
  ASSERT_TRUE(taken.read_response(/*head_only=*/true));
  ASSERT_EQ(taken.read_bytes(19), "data: /stream\n\npong");

  EXPECT_EQ(stop(), runtime::TaskEnd::kCancelled);
  EXPECT_TRUE(kept.closed_by_peer());
  EXPECT_TRUE(taken.closed_by_peer());
  EXPECT_FALSE(RawClient(port).connected());
}

// bind_listener returns a value or an error text: port 0 gives the real port, which must match
// getsockname, with close-on-exec and SO_REUSEADDR set.
TEST_F(HttpServerTest, BindReportsRealPortAndErrorsAsValues) {
  auto first = bind_listener("127.0.0.1", 0);
  ASSERT_TRUE(first.ok()) << first.error();
  const int fd = first->native_handle();
  sockaddr_in bound{};
  socklen_t n = sizeof bound;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &n), 0);
  EXPECT_NE(first->port(), 0);
  EXPECT_EQ(first->port(), ntohs(bound.sin_port));
  EXPECT_EQ(first->address(), "127.0.0.1");
  EXPECT_TRUE(close_on_exec(fd)) << "listening socket must be close-on-exec";
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);

  // SO_REUSEADDR does not allow a second bind while the first socket still listens; the error text
  // names the address and the port.
  auto taken = bind_listener("127.0.0.1", first->port());
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), fmt::format("127.0.0.1:{}: endereço já em uso", first->port()));

  // Only numeric addresses are accepted: a host name, an empty string, an octet past 255 and a
  // bracketed IPv6 form are all rejected.
  for (const char* address : {"localhost", "", "127.0.0.256", "[::1]"}) {
    auto bad = bind_listener(address, 0);
    ASSERT_FALSE(bad.ok()) << address;
    EXPECT_EQ(bad.error(), fmt::format("endereço inválido: {}", address));
  }
}

TEST_F(HttpServerTest, ServesIpv6LoopbackOnly) {
  auto probe = bind_listener("::1", 0);
  // Machines without ::1 skip the test instead of failing it.
  if (!probe.ok()) GTEST_SKIP() << "sem IPv6 de loopback: " << probe.error();
  EXPECT_EQ(probe->address(), "::1");
  // IPV6_V6ONLY is set, so the ::1 listener takes no IPv4-mapped connections.
  EXPECT_EQ(int_option(probe->native_handle(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
  // Reassigning the result closes the ::1 probe listener.
  probe = bind_listener("127.0.0.1", 0);  // drop it

  RawClient client(start_default({}, "::1"), /*v6=*/true);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(get_request("/echo")));
  auto r = client.read_response();
  ASSERT_TRUE(r);
  // With no query, the raw query and both decoded values are empty.
  EXPECT_EQ(r->body, fmt::format("::1 {}|/echo||rec=|name=", client.local_port()));
}

}  // namespace
}  // namespace tvm::net
