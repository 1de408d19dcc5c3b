// Hostile clients against the HTTP server, each in a table row: the server
// must close the offender within its time-outs (set to milliseconds here)
// while a healthy client is served meanwhile. Then the shapes a proxy might
// read two ways, bodies sent where none is taken, a flood over the
// connection cap, and upgrade requests as large as a browser's.

#include "hostile_client_util.h"
#include "net/connection_limit.h"
#include "net/http_server.h"
#include "net/raw_connection.h"
#include "net/websocket_server.h"
#include "raw_http_client.h"
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tvm::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::get_request;
using testing::Offender;
using testing::RawClient;
using testing::ServerTest;

class HostileClientTest : public ServerTest {
 protected:
  // `per_address`: the share of one peer address; empty: the server's own.
  std::uint16_t start_hostile(ServerOptions options, std::optional<std::size_t> per_address = std::nullopt) {
    registry_ = per_address ? std::make_shared<ConnectionRegistry>(options.max_connections, *per_address)
                            : std::make_shared<ConnectionRegistry>(options.max_connections);
    options.registry = registry_;
    auto router = std::make_shared<Router>();
    router->add("GET", "/hello",
                [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "olá"); });
    router->add("POST", "/echo", [](Request& r) -> asio::awaitable<Response> {
      co_return Response::text(200, fmt::format("{}:{}", r.body.size(), r.body));
    });
    router->add("GET", "/big", [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(200, std::string(std::size_t{8} << 20, 'x'));
    });
    router->add("GET", "/body-seen", [](Request& r) -> asio::awaitable<Response> {
      co_return Response::text(200, std::to_string(r.body.size()));
    });
    router->add("GET", "/ws", [](Request& request) -> asio::awaitable<Response> {
      if (auto refusal = websocket_upgrade_refusal(request)) co_return std::move(*refusal);
      co_return Response::take_over([](RawConnection raw, Request r) -> asio::awaitable<void> {
        auto ws = co_await ws_accept(std::move(raw), r);
        if (!ws) co_return;
        for (;;) {  // echo
          WsEvent event = co_await ws->read();
          auto* m = std::get_if<WsMessage>(&event);
          if (!m) co_return;
          (void)co_await ws->send_text(std::move(m->data));
        }
      });
    });
    return start(std::move(router), options);
  }

  static ServerOptions short_timeouts() {
    ServerOptions options;
    options.header_timeout = 50ms;
    options.idle_timeout = 50ms;
    options.write_timeout = 50ms;
    return options;
  }

  void expect_healthy_client_served(std::uint16_t port) {
    RawClient healthy(port);
    ASSERT_TRUE(healthy.send(get_request("/hello")));
    auto answer = healthy.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "olá");
  }

  std::shared_ptr<ConnectionRegistry> registry_;
};

TEST_F(HostileClientTest, EachOffenderIsClosedWithinItsTimeOutWhileAHealthyClientIsServed) {
  const Offender offenders[] = {
      {"connects and sends nothing", [](RawClient&) {}},
      {"slow header: half a head, then silence", [](RawClient& c) { c.send("GET /hello HTTP/1.1\r\nHo"); }},
      {"stalls mid-body",
       [](RawClient& c) { c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"); }},
      {"stalls mid-chunk",
       [](RawClient& c) {
         c.send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc");
       }},
      {"idles after an answer", [](RawClient& c) { c.send(get_request("/hello")); }},
      {"pipelines large answers and never reads them",
       [](RawClient& c) {
         c.send(get_request("/big") + get_request("/big") + get_request("/big") + get_request("/big") +
                get_request("/big") + get_request("/big"));
       }},
  };
  const std::uint16_t port = start_hostile(short_timeouts());
  testing::expect_each_offender_closed(port, offenders, *registry_,
                                       [this](std::uint16_t p) { expect_healthy_client_served(p); });
}

TEST_F(HostileClientTest, AmbiguousFramingGets400AndTheConnectionEnds) {
  struct Case {
    std::string_view what;
    std::string request;
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  // Each would smuggle "GET /hello" as a second request to a reader that
  // takes the first as body-less.
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
  const Case cases[] = {
      {"Transfer-Encoding chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled},
      {"Transfer-Encoding identity", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled},
      {"Transfer-Encoding gzip, chunked",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled},
      {"two Transfer-Encoding fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
      {"Transfer-Encoding beside Content-Length",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
      {"Transfer-Encoding on HTTP/1.0",
       "POST /echo HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n"},
      {"two Host fields", "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"a chunk size that overflows", post + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nx\r\n"},
      {"a chunk size that is not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nx\r\n"},
  };
  const std::uint16_t port = start_hostile(ServerOptions());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    RawClient client(port);
    ASSERT_TRUE(client.send(c.request));
    auto answer = client.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_TRUE(client.closed_by_peer());
  }
  // HTTP/1.0 may leave Host out.
  RawClient old(port);
  ASSERT_TRUE(old.send("GET /hello HTTP/1.0\r\n\r\n"));
  auto answer = old.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(HostileClientTest, ABodyForARouteThatTakesNoneIsNeverBuffered) {
  ServerOptions options;
  // How long the unread rest may trickle in; a loaded machine needs the margin.
  options.header_timeout = 500ms;
  const std::uint16_t port = start_hostile(options);

  {  // a short declared body is read and dropped; the connection goes on
    RawClient client(port);
    ASSERT_TRUE(client.send("GET /body-seen HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde" +
                            get_request("/body-seen")));
    for (int i = 0; i < 2; ++i) {
      auto answer = client.read_response();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, "0");
      EXPECT_NE(answer->header("Connection").value_or(""), "close");
    }
  }
  const std::string large = std::to_string(std::size_t{2} << 20);
  struct Case {
    std::string_view what;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"2 MiB declared to a GET route",
       "GET /body-seen HTTP/1.1\r\nHost: t\r\nContent-Length: " + large + "\r\n\r\n", 200},
      {"chunked to a GET route", "GET /body-seen HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
       200},
      {"2 MiB declared to no route", "PUT /nada HTTP/1.1\r\nHost: t\r\nContent-Length: " + large + "\r\n\r\n",
       404},
      {"past the limit of a route that takes a body",
       "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(options.body_limit + 1) +
           "\r\n\r\n",
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    RawClient client(port);
    // The answer comes from the head alone: not a byte of the body is sent.
    ASSERT_TRUE(client.send(c.head));
    auto answer = client.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer->body, "0");
    }
    EXPECT_EQ(answer->header("Connection").value_or(""), "close");
    EXPECT_TRUE(client.closed_by_peer());
  }
}

TEST_F(HostileClientTest, AFloodOverTheCapMakesRoomForAHealthyClient) {
  ServerOptions options;
  options.max_connections = 8;
  options.header_timeout = 10min;  // only the cap closes anyone here
  options.idle_timeout = 10min;
  // Every client here comes from 127.0.0.1: that address may take the whole
  // cap (the share of one address has a test of its own).
  const std::uint16_t port = start_hostile(options, options.max_connections);

  // An identified client that went idle, then a flood of silent ones.
  RawClient idle(port);
  ASSERT_TRUE(idle.send(get_request("/hello")));
  ASSERT_TRUE(idle.read_response());
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 7; ++i) flood.push_back(std::make_unique<RawClient>(port));
  // Every one registered before the healthy client comes.
  RawClient late(port);
  ASSERT_TRUE(late.send(get_request("/hello")));
  ASSERT_TRUE(late.read_response());
  // The cap held: `late` took the place of the oldest silent connection.
  EXPECT_TRUE(flood.front()->closed_by_peer());
  EXPECT_EQ(registry_->closed_for_room(), 1u);

  // A flood twice the cap: silent connections make room for each other and
  // for every healthy client, and the identified one outlives them all.
  for (int i = 0; i < 16; ++i) flood.push_back(std::make_unique<RawClient>(port));
  for (int i = 0; i < 4; ++i) expect_healthy_client_served(port);
  ASSERT_TRUE(idle.send(get_request("/hello")));
  EXPECT_TRUE(idle.read_response());
  EXPECT_LE(registry_->size(), 8u);
}

TEST_F(HostileClientTest, OneAddressFloodingTakesNoMoreThanItsShareAndClosesNoOneElse) {
  ServerOptions options;
  options.max_connections = 8;  // 127.0.0.1 may hold 4
  // Only the cap and the share close anyone here: a write stalled by a
  // client that never reads stays busy for good.
  options.header_timeout = 10min;
  options.idle_timeout = 10min;
  options.write_timeout = 10min;
  struct Case {
    std::string_view what;
    std::function<void(RawClient&)> flood;
  };
  const Case cases[] = {
      // Busy connections are never closed for room: without a share they
      // would fill the cap and every newcomer would be refused.
      {"pipelines large answers and never reads them",
       [](RawClient& c) {
         c.send(get_request("/big") + get_request("/big") + get_request("/big") + get_request("/big"));
       }},
      // Each has been idle for less time than the healthy client: without a
      // share they would close it.
      {"completes a request, then idles",
       [](RawClient& c) {
         c.send(get_request("/hello"));
         (void)c.read_response();  // a flood connection refused gets no answer
       }},
      {"connects and sends nothing", [](RawClient&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    const std::uint16_t port = start_hostile(options);
    // A client of another machine, identified and idle before the flood.
    RawClient regular(port, "127.0.0.2");
    ASSERT_TRUE(regular.send(get_request("/hello")));
    ASSERT_TRUE(regular.read_response());

    std::vector<std::unique_ptr<RawClient>> flood;
    for (std::size_t i = 0; i < 2 * options.max_connections; ++i) {
      flood.push_back(std::make_unique<RawClient>(port));
      c.flood(*flood.back());
    }
    // A newcomer from elsewhere is served, and so is the regular client on
    // the connection it had.
    RawClient newcomer(port, "127.0.0.2");
    ASSERT_TRUE(newcomer.send(get_request("/hello")));
    auto answer = newcomer.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    ASSERT_TRUE(regular.send(get_request("/hello")));
    answer = regular.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_LE(registry_->size(), 2 + options.max_connections / 2);
    stop();
  }
}

TEST_F(HostileClientTest, AnUpgradeRequestAsLargeAsABrowsersIsAccepted) {
  const std::uint16_t port = start_hostile(ServerOptions());
  const std::string cookie = "Cookie: vondra_session=" + std::string(6000, 'c') + "\r\n";
  const std::string upgrade =
      get_request("/ws",
                  "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                      cookie);
  // A frame as a browser would send it: final, masked, "oi".
  const std::string frame("\x81\x82\x11\x22\x33\x44\x7e\x4b", 8);
  struct Case {
    std::string_view what;
    std::string sent;
  };
  const Case cases[] = {
      {"the request alone", upgrade},
      {"with a frame right behind it", upgrade + frame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    RawClient client(port);
    ASSERT_TRUE(client.send(c.sent));
    auto answer = client.read_response(/*head_only=*/true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 101);
    EXPECT_EQ(answer->header("Sec-WebSocket-Accept").value_or(""), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    if (c.sent.size() == upgrade.size()) {
      ASSERT_TRUE(client.send(frame));
    }
    EXPECT_EQ(client.read_bytes(4), std::string("\x81\x02oi", 4));
  }
  // A key that is not 16 bytes in Base64 is refused.
  for (std::string_view key : {"c2hvcnQ=", "not base64!", "dGhlIHNhbXBsZSBub25jZQ==dGhl"}) {
    SCOPED_TRACE(std::string(key));
    RawClient client(port);
    ASSERT_TRUE(
        client.send(get_request("/ws", fmt::format("Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n",
                                                   key))));
    auto answer = client.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
  }
}

}  // namespace
}  // namespace tvm::net
