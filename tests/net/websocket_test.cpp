// WebSocket connections over real sockets on 127.0.0.1: both sides are ours
// unless a test needs bytes no WebSocket library would send.

#include "net/websocket.h"
#include "base/base64.h"
#include "net/query_string.h"
#include "net/raw_connection.h"
#include "net/router.h"
#include "net/websocket_client.h"
#include "net/websocket_server.h"
#include "raw_http_client.h"
#include "runtime/runtime_test_util.h"
#include "websocket_fixture.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/sha.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace tvm::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::describe;
using testing::masked_frame;
using testing::RawClient;
using testing::ServerSide;
using testing::WebSocketTest;

const WsMessage* message(const WsEvent& e) {
  return std::get_if<WsMessage>(&e);
}

template <class T>
bool is(const WsEvent& e) {
  return std::holds_alternative<T>(e);
}

WsErrorKind error_kind(const WsEvent& e) {
  const auto* error = std::get_if<WsError>(&e);
  return error ? error->kind : static_cast<WsErrorKind>(-1);
}

std::string upgrade_request(std::string_view target, std::string_view extra = "") {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: teste\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n{}\r\n",
      target, extra);
}

// --- addresses and upgrade requests ---

TEST(WsUrlTest, SplitsWhatItAcceptsAndRefusesTheRest) {
  struct Case {
    std::string_view text;
    bool ok;
    bool secure = false;
    std::string_view host = "";
    std::uint16_t port = 0;
    std::string_view target = "";
  };
  const Case cases[] = {
      {"ws://127.0.0.1:4455", true, false, "127.0.0.1", 4455, "/"},
      {"WSS://obs.local", true, true, "obs.local", 443, "/"},
      {"ws://obs.local", true, false, "obs.local", 80, "/"},
      {"ws://[::1]:9000/api/agent/ws?x=1#frag", true, false, "::1", 9000, "/api/agent/ws?x=1"},
      // A zone as a URL writes it ("%25") and as typed.
      {"ws://[fe80::1%25lo]:9000/", true, false, "fe80::1%lo", 9000, "/"},
      {"ws://[fe80::1%lo]:9000/", true, false, "fe80::1%lo", 9000, "/"},
      {"ws://sala-3?x=1", true, false, "sala-3", 80, "/?x=1"},
      {"http://127.0.0.1:80", false},
      {"ws://user:senha@127.0.0.1", false},
      {"ws://", false},
      {"ws://:4455", false},
      {"ws://host:0", false},
      {"ws://host:65536", false},
      {"ws://host:12a", false},
      {"ws://host:", false},
      {"ws://[::1", false},
      {"ws://[zz]:1", false},
      {"ws://ho st", false},
      {"ws://host/a b", false},
      {"ws://host/a\r\nX: y", false},
      {"127.0.0.1:4455", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto url = parse_ws_url(c.text);
    ASSERT_EQ(url.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(url.error(), "endereço WebSocket inválido");
      continue;
    }
    EXPECT_EQ(url->secure, c.secure);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
}

TEST(WsUpgradeRefusalTest, ChecksTheRequestInOrder) {
  const auto base = [] {
    Request r;
    r.method = "GET";
    r.target = r.path = "/api/agent/ws";
    r.headers = {{"Host", "central"},
                 {"connection", "keep-alive, Upgrade"},
                 {"Upgrade", "WebSocket"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    return r;
  };
  const auto without = [&](std::string_view name) {
    Request r = base();
    std::erase_if(r.headers, [&](const auto& h) { return ascii_iequals(h.first, name); });
    return r;
  };
  const auto with = [&](std::string_view name, std::string value) {
    Request r = without(name);
    r.headers.emplace_back(std::string(name), std::move(value));
    return r;
  };
  struct Case {
    std::string_view what;
    Request request;
    int status;  // 0: accepted
    std::string_view body;
  };
  Request post = base();
  post.method = "POST";
  Request old = base();
  old.version = 10;
  const Case cases[] = {
      {"valid", base(), 0, ""},
      {"method", post, 405, "Request method must be `GET`"},
      {"no Connection", without("Connection"), 400, "Connection header did not include 'upgrade'"},
      {"Connection without upgrade", with("Connection", "keep-alive"), 400,
       "Connection header did not include 'upgrade'"},
      {"Upgrade h2c", with("Upgrade", "h2c"), 400, "`Upgrade` header did not include 'websocket'"},
      {"version 8", with("Sec-WebSocket-Version", "8"), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key", without("Sec-WebSocket-Key"), 400, "`Sec-WebSocket-Key` header missing"},
      {"HTTP/1.0", old, 426, "WebSocket request couldn't be upgraded since no upgrade state was present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    const std::optional<Response> refusal = websocket_upgrade_refusal(c.request);
    if (c.status == 0) {
      EXPECT_FALSE(refusal.has_value());
      continue;
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_EQ(refusal->body, c.body);
    EXPECT_EQ(refusal->header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  }
}

// --- traffic ---

TEST_F(WebSocketTest, EchoRoundTripOnAPlainListener) {
  const std::string url = serve_echo();
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await ws_connect(url + "/qualquer");
    EXPECT_TRUE(ws.ok()) << (ws.ok() ? "" : ws.error().text);
    if (!ws.ok()) co_return;
    const std::string big(1 << 20, 'x');
    const std::string bytes("\0\x01\xff", 3);
    EXPECT_TRUE((co_await ws->send_text("olá, mundo")).ok());
    EXPECT_TRUE((co_await ws->send_binary(bytes)).ok());
    EXPECT_TRUE((co_await ws->send_text(std::make_shared<const std::string>(big))).ok());
    const std::pair<bool, std::string> expected[] = {{false, "olá, mundo"}, {true, bytes}, {false, big}};
    for (const auto& [binary, data] : expected) {
      WsEvent event = co_await ws->read();
      const WsMessage* m = message(event);
      EXPECT_TRUE(m) << describe(event);
      if (!m) co_return;
      EXPECT_EQ(m->binary, binary);
      EXPECT_EQ(m->data, data);
    }
    EXPECT_TRUE((co_await ws->close(1000)).ok());
    WsEvent end = co_await ws->read();
    CO_ASSERT(is<WsClosed>(end), describe(end));
    EXPECT_EQ(std::get<WsClosed>(end).code, 1000);
    EXPECT_FALSE(ws->is_open());
  }());
}

TEST_F(WebSocketTest, EchoThroughTheHttpServersUpgradeSeam) {
  auto router = std::make_shared<Router>();
  router->add("GET", "/ws", [](Request& request) -> asio::awaitable<Response> {
    if (auto refusal = websocket_upgrade_refusal(request)) co_return std::move(*refusal);
    co_return Response::take_over([](RawConnection raw, Request request) -> asio::awaitable<void> {
      auto ws = co_await ws_accept(std::move(raw), request);
      if (ws) co_await testing::echo_session(std::move(*ws), std::move(request));
    });
  });
  router->add("GET", "/hello",
              [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "oi"); });
  auto listener = bind_listener("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  const std::uint16_t port = listener->port();
  auto server = runtime::spawn(*runtime_, net::serve(std::move(*listener), router));

  run([&]() -> asio::awaitable<void> {
    auto ws = co_await ws_connect(fmt::format("ws://127.0.0.1:{}/ws", port));
    EXPECT_TRUE(ws.ok()) << (ws.ok() ? "" : ws.error().text);
    if (!ws.ok()) co_return;
    EXPECT_TRUE((co_await ws->send_text("pela rota")).ok());
    WsEvent event = co_await ws->read();
    EXPECT_TRUE(message(event) && message(event)->data == "pela rota") << describe(event);

    // The server's other routes are untouched, and a route that is not an
    // upgrade refuses the client's handshake; its plain-text reason is kept.
    auto refused = co_await ws_connect(fmt::format("ws://127.0.0.1:{}/hello", port));
    EXPECT_FALSE(refused.ok());
    if (!refused.ok()) {
      EXPECT_EQ(refused.error().kind, WsErrorKind::kHandshake);
      EXPECT_EQ(refused.error().text, "o servidor recusou a conexão WebSocket (HTTP 200): oi");
    }
  }());

  RawClient plain(port);
  ASSERT_TRUE(plain.send("GET /ws HTTP/1.1\r\nHost: teste\r\n\r\n"));
  auto response = plain.read_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 400);
  EXPECT_EQ(response->body, "Connection header did not include 'upgrade'");

  server.cancel();
  (void)run(server.join());
}

TEST_F(WebSocketTest, FramesSentWithTheUpgradeRequestAreReadAndTheKnownSubprotocolIsEchoed) {
  WsServerOptions options;
  options.subprotocols = {"obswebsocket.json"};
  const std::string url = serve_echo(options);
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));

  RawClient client(port);
  ASSERT_TRUE(client.connected());
  // One write: the server's HTTP layer reads the frame along with the
  // request, and must hand it over to the WebSocket.
  ASSERT_TRUE(client.send(upgrade_request("/", "Sec-WebSocket-Protocol: outro, obswebsocket.json\r\n") +
                          masked_frame(0x1, "oi")));
  auto response = client.read_response(true);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 101);
  EXPECT_EQ(response->header("Sec-WebSocket-Accept").value_or(""), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(response->header("Sec-WebSocket-Protocol").value_or(""), "obswebsocket.json");
  EXPECT_EQ(client.read_bytes(4), std::string("\x81\x02oi", 4));

  RawClient unknown(port);
  ASSERT_TRUE(unknown.send(upgrade_request("/", "Sec-WebSocket-Protocol: outro\r\n")));
  response = unknown.read_response(true);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 101);
  EXPECT_FALSE(response->header("Sec-WebSocket-Protocol").has_value());
}

TEST_F(WebSocketTest, AMessageOverTheLimitFailsTheConnectionWith1009) {
  WsServerOptions options;
  options.message_limit = 1000;
  const std::string url = serve_scripted(options);
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await ws_connect(url);
    if (!ws.ok()) {
      ADD_FAILURE() << ws.error().text;
      co_return;
    }
    ServerSide server = co_await next_accepted();

    EXPECT_TRUE((co_await ws->send_text(std::string(1000, 'a'))).ok());
    WsEvent at_limit = co_await server.link.read();
    EXPECT_TRUE(message(at_limit) && message(at_limit)->data.size() == 1000) << describe(at_limit);

    (void)co_await ws->send_text(std::string(1001, 'a'));
    WsEvent over = co_await server.link.read();
    EXPECT_EQ(error_kind(over), WsErrorKind::kTooBig) << describe(over);
    WsEvent seen = co_await ws->read();
    CO_ASSERT(is<WsClosed>(seen), describe(seen));
    EXPECT_EQ(std::get<WsClosed>(seen).code, 1009);
    // The end is final for the reader.
    EXPECT_EQ(error_kind(co_await server.link.read()), WsErrorKind::kTooBig);
  }());
}

// A peer that identified itself but must wait (admit_limited) outlives the
// admission deadline, yet its messages keep the small cap; admitting it
// lifts the cap even for the read already waiting on it.
TEST_F(WebSocketTest, ALimitedAdmissionKeepsItsCapUntilTheFullAdmission) {
  WsServerOptions options;
  options.message_limit = 100'000;
  options.unadmitted_message_limit = 1000;
  options.admission_timeout = 300ms;
  auto [sender, receiver] = runtime::make_unbounded_queue<ServerSide>();
  accepted_.emplace(std::move(receiver));
  const std::string url = serve(
      [sender = std::move(sender)](WsConnection ws, Request) -> asio::awaitable<void> {
        ws.admit_limited(2000);
        auto [keep, kept] = runtime::make_oneshot<bool>();
        sender.send(ServerSide{ws.link(), std::move(keep)});
        (void)co_await kept.recv();
      },
      options);
  run([&]() -> asio::awaitable<void> {
    auto waiting = co_await ws_connect(url);
    CO_ASSERT(waiting.ok(), waiting.error().text);
    ServerSide server = co_await next_accepted();
    // Well past the admission deadline: still open.
    co_await runtime::sleep_for(900ms);
    EXPECT_TRUE(server.link.is_open());
    EXPECT_FALSE(server.link.admitted());
    EXPECT_TRUE((co_await waiting->send_text(std::string(2000, 'a'))).ok());
    WsEvent at_cap = co_await server.link.read();
    EXPECT_TRUE(message(at_cap) && message(at_cap)->data.size() == 2000) << describe(at_cap);

    // The read waits under the cap when the full admission comes.
    auto pending_read = runtime::spawn(*runtime_, [](WsLink link) -> asio::awaitable<WsEvent> {
      co_return co_await link.read();
    }(server.link));
    while (server.link.waiting() == 0) co_await runtime::sleep_for(1ms);
    server.link.admit();
    EXPECT_TRUE(server.link.admitted());
    EXPECT_TRUE((co_await waiting->send_text(std::string(50'000, 'b'))).ok());
    std::optional<WsEvent> big = co_await pending_read.join();
    CO_ASSERT(big.has_value(), "the read task ended without an event");
    EXPECT_TRUE(message(*big) && message(*big)->data.size() == 50'000) << describe(*big);

    // Another peer left waiting: one byte over its cap ends it with 1009.
    auto over = co_await ws_connect(url);
    CO_ASSERT(over.ok(), over.error().text);
    ServerSide second = co_await next_accepted();
    (void)co_await over->send_text(std::string(2001, 'c'));
    WsEvent refused = co_await second.link.read();
    EXPECT_EQ(error_kind(refused), WsErrorKind::kTooBig) << describe(refused);
    // The peer's link ends (with 1009 when its close frame got there before
    // the socket closed).
    WsEvent seen = co_await over->read(10s);
    EXPECT_FALSE(message(seen)) << describe(seen);
    EXPECT_NE(error_kind(seen), WsErrorKind::kTimeout) << describe(seen);
    if (is<WsClosed>(seen)) {
      EXPECT_EQ(std::get<WsClosed>(seen).code, 1009);
    }
  }());
}

TEST_F(WebSocketTest, CloseCodeAndReasonReachThePeerBothWays) {
  struct Case {
    std::string_view what;
    bool server_closes;
    std::optional<std::uint16_t> code;
    std::string reason;
    std::optional<std::uint16_t> echoed;  // what the closer reads back
  };
  const Case cases[] = {
      {"server 4008", true, 4008, "sessão substituída", 4008},
      {"client 4009", false, 4009, "Authentication failed.", 4009},
      {"server without code", true, std::nullopt, "", 1000},
      {"client without code", false, std::nullopt, "", 1000},
  };
  const std::string url = serve_scripted();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    run([&]() -> asio::awaitable<void> {
      auto ws = co_await ws_connect(url);
      if (!ws.ok()) {
        ADD_FAILURE() << ws.error().text;
        co_return;
      }
      ServerSide server = co_await next_accepted();
      WsLink client = ws->link();
      WsLink& closer = c.server_closes ? server.link : client;
      WsLink& peer = c.server_closes ? client : server.link;

      // Two statements: g++ 12 mishandles a co_await inside ?:.
      Result<void> closed;
      if (c.code) {
        closed = co_await closer.close(*c.code, c.reason);
      } else {
        closed = co_await closer.close_without_code();
      }
      EXPECT_TRUE(closed.ok()) << (closed.ok() ? "" : closed.error());

      WsEvent at_peer = co_await peer.read();
      CO_ASSERT(is<WsClosed>(at_peer), describe(at_peer));
      EXPECT_EQ(std::get<WsClosed>(at_peer).code, c.code);
      EXPECT_EQ(std::get<WsClosed>(at_peer).reason, c.reason);

      WsEvent at_closer = co_await closer.read();
      CO_ASSERT(is<WsClosed>(at_closer), describe(at_closer));
      EXPECT_EQ(std::get<WsClosed>(at_closer).code, c.echoed);

      EXPECT_FALSE((co_await closer.send_text("tarde")).ok());
      EXPECT_FALSE((co_await peer.send_text("tarde")).ok());
      EXPECT_FALSE((co_await closer.close(1000)).ok());
    }());
  }
}

TEST_F(WebSocketTest, PingsAndPongsReachTheReaderOnBothSidesInOrder) {
  const std::string url = serve_scripted();
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await ws_connect(url);
    if (!ws.ok()) {
      ADD_FAILURE() << ws.error().text;
      co_return;
    }
    ServerSide server = co_await next_accepted();

    // A ping before any message is the first thing the server reads.
    EXPECT_TRUE((co_await ws->send_ping("cliente")).ok());
    EXPECT_TRUE((co_await ws->send_text("depois")).ok());
    WsEvent first = co_await server.link.read();
    CO_ASSERT(is<WsControl>(first), describe(first));
    EXPECT_EQ(std::get<WsControl>(first).kind, WsControlKind::kPing);
    EXPECT_EQ(std::get<WsControl>(first).payload, "cliente");
    WsEvent second = co_await server.link.read();
    EXPECT_TRUE(message(second) && message(second)->data == "depois") << describe(second);
    WsEvent pong = co_await ws->read();
    CO_ASSERT(is<WsControl>(pong), describe(pong));
    EXPECT_EQ(std::get<WsControl>(pong).kind, WsControlKind::kPong);
    EXPECT_EQ(std::get<WsControl>(pong).payload, "cliente");

    EXPECT_TRUE((co_await server.link.send_ping("servidor")).ok());
    WsEvent ping = co_await ws->read();
    CO_ASSERT(is<WsControl>(ping), describe(ping));
    EXPECT_EQ(std::get<WsControl>(ping).kind, WsControlKind::kPing);
    EXPECT_EQ(std::get<WsControl>(ping).payload, "servidor");
    WsEvent back = co_await server.link.read();
    CO_ASSERT(is<WsControl>(back), describe(back));
    EXPECT_EQ(std::get<WsControl>(back).kind, WsControlKind::kPong);

    // A ping can be answered by closing at once, as the OBS simulator does
    // with a ping before Identify.
    EXPECT_TRUE((co_await ws->send_ping()).ok());
    WsEvent early = co_await server.link.read();
    EXPECT_TRUE(is<WsControl>(early)) << describe(early);
    EXPECT_TRUE((co_await server.link.close(4009, "Authentication failed.")).ok());
    WsEvent pong2 = co_await ws->read();
    EXPECT_TRUE(is<WsControl>(pong2)) << describe(pong2);
    WsEvent end = co_await ws->read();
    CO_ASSERT(is<WsClosed>(end), describe(end));
    EXPECT_EQ(std::get<WsClosed>(end).code, 4009);
  }());
}

TEST_F(WebSocketTest, ConcurrentSendersEachKeepTheirOrder) {
  constexpr int kSenders = 8;
  constexpr int kEach = 150;
  const std::string url = serve_scripted();
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await ws_connect(url);
    if (!ws.ok()) {
      ADD_FAILURE() << ws.error().text;
      co_return;
    }
    ServerSide server = co_await next_accepted();

    std::vector<runtime::TaskHandle<int>> senders;
    for (int s = 0; s < kSenders; ++s) {
      auto send_all = [](WsLink link, int s) -> asio::awaitable<int> {
        int failures = 0;
        for (int i = 0; i < kEach; ++i) {
          // Some messages large enough to be written in several pieces.
          std::string text = fmt::format("{}:{}:", s, i);
          text.append(i % 10 == 0 ? 200'000 : 10, static_cast<char>('a' + s));
          if (!(co_await link.send_text(std::move(text))).ok()) ++failures;
        }
        co_return failures;
      };
      senders.push_back(runtime::spawn(*runtime_, send_all(ws->link(), s)));
    }

    std::map<int, int> next;
    for (int n = 0; n < kSenders * kEach; ++n) {
      WsEvent event = co_await server.link.read();
      const WsMessage* m = message(event);
      if (!m) {
        ADD_FAILURE() << describe(event);
        co_return;
      }
      int s = -1;
      int i = -1;
      CO_ASSERT(std::sscanf(m->data.c_str(), "%d:%d:", &s, &i) == 2, "");
      EXPECT_EQ(i, next[s]++) << "sender " << s;
      const std::size_t body = m->data.size() - m->data.find(':', m->data.find(':') + 1) - 1;
      EXPECT_EQ(body, i % 10 == 0 ? 200'000u : 10u);
      EXPECT_EQ(m->data.find_first_not_of(static_cast<char>('a' + s), m->data.size() - body),
                std::string::npos);
    }
    for (auto& sender : senders) EXPECT_EQ(co_await sender.join(), std::optional<int>(0));
  }());
}

TEST_F(WebSocketTest, AReadTimeOutLeavesTheConnectionUsable) {
  const std::string url = serve_scripted();
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await ws_connect(url);
    if (!ws.ok()) {
      ADD_FAILURE() << ws.error().text;
      co_return;
    }
    ServerSide server = co_await next_accepted();
    WsEvent nothing = co_await ws->read(20ms);
    EXPECT_EQ(error_kind(nothing), WsErrorKind::kTimeout) << describe(nothing);
    EXPECT_TRUE((co_await server.link.send_text("agora")).ok());
    WsEvent later = co_await ws->read(10s);
    EXPECT_TRUE(message(later) && message(later)->data == "agora") << describe(later);
  }());
}

// --- lifetime (meant for the sanitizers) ---

TEST_F(WebSocketTest, DroppingTheConnectionEndsAPendingReadAndClosesTheSocket) {
  const std::string url = serve_scripted();
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await ws_connect(url);
    if (!ws.ok()) {
      ADD_FAILURE() << ws.error().text;
      co_return;
    }
    ServerSide server = co_await next_accepted();

    auto read_once = [](WsLink link) -> asio::awaitable<WsEvent> { co_return co_await link.read(); };
    auto reader = runtime::spawn(*runtime_, read_once(ws->link()));
    while (ws->waiting() == 0) co_await runtime::sleep_for(1ms);  // until the read has parked
    WsLink left = ws->link();
    { WsConnection dropped = std::move(*ws); }

    std::optional<WsEvent> got = co_await reader.join();
    CO_ASSERT(got.has_value(), "");
    EXPECT_EQ(error_kind(*got), WsErrorKind::kAborted) << describe(*got);
    EXPECT_FALSE(left.is_open());
    EXPECT_FALSE((co_await left.send_text("depois")).ok());
    // No close frame: the server sees the connection end.
    WsEvent at_server = co_await server.link.read();
    EXPECT_EQ(error_kind(at_server), WsErrorKind::kEnded) << describe(at_server);
  }());
}

TEST_F(WebSocketTest, DroppingTheConnectionWithWritesQueuedFailsThem) {
  const std::string url = serve_scripted();
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await ws_connect(url);
    if (!ws.ok()) {
      ADD_FAILURE() << ws.error().text;
      co_return;
    }
    ServerSide server = co_await next_accepted();  // never reads: the socket's buffers fill up

    constexpr int kWrites = 24;
    std::atomic<int> finished{0};
    auto send_one = [](WsLink link, std::atomic<int>* finished) -> asio::awaitable<bool> {
      auto sending = link.send_binary(std::string(1 << 20, 'z'));
      const bool ok = (co_await std::move(sending)).ok();
      finished->fetch_add(1);
      co_return ok;
    };
    std::vector<runtime::TaskHandle<bool>> writes;
    writes.reserve(kWrites);
    for (int i = 0; i < kWrites; ++i)
      writes.push_back(runtime::spawn(*runtime_, send_one(ws->link(), &finished)));
    // Every send queued: either written already (the socket's buffers take
    // a few) or waiting for its write.
    while (ws->waiting() + static_cast<std::size_t>(finished.load()) < kWrites) {
      co_await runtime::sleep_for(1ms);
    }
    { WsConnection dropped = std::move(*ws); }

    int failed = 0;
    for (auto& write : writes) {
      std::optional<bool> ok = co_await write.join();
      CO_ASSERT(ok.has_value(), "");
      if (!*ok) ++failed;
    }
    EXPECT_GT(failed, 0);
  }());
}

TEST_F(WebSocketTest, APeerThatVanishesEndsTheReadWithoutACloseFrame) {
  const std::string url = serve_scripted();
  run([&]() -> asio::awaitable<void> {
    auto ws = co_await ws_connect(url);
    if (!ws.ok()) {
      ADD_FAILURE() << ws.error().text;
      co_return;
    }
    std::optional<ServerSide> server = co_await next_accepted();
    server.reset();  // the server's session ends and drops its connection
    WsEvent end = co_await ws->read(10s);
    EXPECT_EQ(error_kind(end), WsErrorKind::kEnded) << describe(end);
    EXPECT_FALSE(ws->is_open());
    EXPECT_FALSE((co_await ws->send_text("alguém?")).ok());
  }());
}

// --- opening and closing failures ---

// Accepts one TCP connection, answers its upgrade, then neither reads nor
// writes again: a peer that never answers a close frame.
asio::awaitable<void> mute_peer(asio::ip::tcp::acceptor acceptor) {
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  asio::streambuf head;
  co_await asio::async_read_until(socket, head, "\r\n\r\n", asio::use_awaitable);
  const std::string request(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  const std::size_t at = request.find("Sec-WebSocket-Key: ") + 19;
  const std::string key =
      request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  const std::string answer = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
  co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
  co_await runtime::sleep_for(std::chrono::hours(1));
}

TEST_F(WebSocketTest, ACloseThePeerNeverAnswersEndsAfterTheCloseTimeOut) {
  asio::ip::tcp::acceptor acceptor(runtime_->io_context(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::uint16_t port = acceptor.local_endpoint().port();
  auto peer = runtime::spawn(*runtime_, mute_peer(std::move(acceptor)));
  run([&]() -> asio::awaitable<void> {
    WsClientOptions options;
    options.close_timeout = 50ms;
    auto ws = co_await ws_connect(fmt::format("ws://127.0.0.1:{}", port), options);
    if (!ws.ok()) {
      ADD_FAILURE() << ws.error().text;
      co_return;
    }
    const Result<void> closed = co_await ws->close(1000);
    EXPECT_FALSE(closed.ok());
    WsEvent end = co_await ws->read(10s);
    EXPECT_EQ(error_kind(end), WsErrorKind::kFailed) << describe(end);
  }());
  peer.cancel();
  (void)run(peer.join());
}

TEST_F(WebSocketTest, OpeningFailuresAreToldApart) {
  // A port nobody listens on: bound, then released.
  std::uint16_t closed_port = 0;
  {
    auto listener = bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    closed_port = listener->port();
  }
  // A port whose kernel accepts TCP connections that nobody serves.
  auto silent = bind_listener("127.0.0.1", 0);
  ASSERT_TRUE(silent.ok());

  struct Case {
    std::string what;
    std::string url;
    WsClientOptions options;
    WsErrorKind kind;
    std::string text;  // empty: not checked
  };
  WsClientOptions quick;
  quick.connect_timeout = 100ms;
  WsClientOptions bad_header;
  bad_header.headers = {{"X-Sala", "a\r\nX-Outro: b"}};
  const Case cases[] = {
      {"refused",
       fmt::format("ws://127.0.0.1:{}", closed_port),
       {},
       WsErrorKind::kConnect,
       "conexão recusada"},
      {"silent", fmt::format("ws://127.0.0.1:{}", silent->port()), quick, WsErrorKind::kTimeout,
       "tempo esgotado abrindo a conexão WebSocket"},
      {"address", "ws://a@b", {}, WsErrorKind::kInvalid, "endereço WebSocket inválido"},
      {"header", "ws://127.0.0.1:1", bad_header, WsErrorKind::kInvalid, "cabeçalho WebSocket inválido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ws = run(ws_connect(c.url, c.options));
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(ws.error().text, c.text);
    }
  }
}

}  // namespace
}  // namespace tvm::net
