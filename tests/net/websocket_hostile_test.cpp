// Hostile WebSocket clients against our server: each row does one thing a
// careless or malicious peer does, with the server's time-outs shortened so
// the row takes milliseconds. Every row checks that the offender is dropped
// for the right reason and that a healthy client is served meanwhile.

#include "net/as_tuple.h"
#include "net/websocket.h"
#include "net/websocket_client.h"
#include "net/websocket_server.h"
#include "websocket_fixture.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace tvm::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::describe;
using testing::masked_frame;
using testing::WebSocketTest;

// Only a broken server ever reaches it: a row that waits this long fails.
constexpr auto kHangGuard = 10s;
// The offender's deadline in each row; the others are out of reach.
constexpr auto kShort = 300ms;
constexpr auto kNever = std::chrono::milliseconds(std::chrono::hours(1));

constexpr std::string_view kIdentify = "olá";    // the server session admits on it
constexpr std::string_view kFloodMe = "inunda";  // the server session then sends without end

const std::string kUpgrade =
    "GET / HTTP/1.1\r\nHost: teste\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// How a server session ended, as its last read told it.
struct SessionEnd {
  std::string first;  // the first message, if any came
  WsEvent end;
};

// Admits on kIdentify and echoes; on kFloodMe sends large messages until a
// send fails. Reports how it ended.
asio::awaitable<void> hostile_test_session(WsConnection ws,
                                           runtime::UnboundedQueue<SessionEnd>::Sender ends) {
  SessionEnd record;
  bool first = true;
  for (;;) {
    WsEvent event = co_await ws.read();
    auto* message = std::get_if<WsMessage>(&event);
    if (!message) {
      if (std::holds_alternative<WsControl>(event)) continue;
      record.end = std::move(event);
      break;
    }
    if (first) {
      record.first = message->data;
      first = false;
      if (message->data == kIdentify) ws.admit();
    }
    if (message->data == kFloodMe) {
      ws.admit();
      const auto big = std::make_shared<const std::string>(256 * 1024, 'x');
      for (;;) {
        Result<void> sent = co_await ws.send_text(big);
        if (!sent) break;
      }
      continue;  // the read gives the end
    }
    (void)co_await ws.send_text(std::move(message->data));
  }
  ends.send(std::move(record));
}

// --- the offender's side: a raw socket on the run time ---

// Every call below passes a named string: g++ 12 mishandles temporaries and
// co_await inside conditions.
asio::awaitable<bool> send(tcp::socket& socket, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
  co_return !ec;
}

// Connects and upgrades; false when the server did not answer 101.
asio::awaitable<bool> open_raw(tcp::socket& socket, std::uint16_t port) {
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  auto [ec] = co_await socket.async_connect(server, kTuple);
  if (ec) co_return false;
  const bool sent = co_await send(socket, kUpgrade);
  if (!sent) co_return false;
  asio::streambuf head;
  auto [read_ec, n] = co_await asio::async_read_until(socket, head, "\r\n\r\n", kTuple);
  if (read_ec) co_return false;
  const std::string answer(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  co_return answer.rfind("HTTP/1.1 101", 0) == 0 && answer.size() == n;
}

// Reads and drops whatever comes until the server closes the connection:
// true, or false when kHangGuard passed first.
asio::awaitable<bool> closed_by_server(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer guard(co_await asio::this_coro::executor, kHangGuard);
  auto drain = [](tcp::socket& s) -> asio::awaitable<void> {
    char scratch[65536];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) co_return;
    }
  };
  auto draining = drain(socket);
  auto outcome = co_await (std::move(draining) || guard.async_wait(kTuple));
  co_return outcome.index() == 0;
}

// What a row's offender does after the upgrade, until it gives up or the
// server drops it. `server_ended` is fulfilled once the server session has
// reported its end.
using Offence = std::function<asio::awaitable<void>(tcp::socket&, std::shared_future<void> server_ended)>;

asio::awaitable<void> partial_frame_then_silence(tcp::socket& socket, std::shared_future<void>) {
  std::string frame = masked_frame(0x2, std::string(1000, 'p'));
  frame.pop_back();
  const bool sent = co_await send(socket, frame);
  (void)sent;
}

asio::awaitable<void> silence(tcp::socket&, std::shared_future<void>) {
  co_return;
}

// A frame a byte at a time: always something new, never a whole message.
asio::awaitable<void> trickled_frame(tcp::socket& socket, std::shared_future<void>) {
  const std::string frame = masked_frame(0x1, std::string(1000, 't'));
  for (char byte : frame) {
    const std::string one(1, byte);
    const bool sent = co_await send(socket, one);
    if (!sent) co_return;
    co_await runtime::sleep_for(5ms);
  }
}

// Alive by its pings, never identified.
asio::awaitable<void> pings_without_identifying(tcp::socket& socket, std::shared_future<void>) {
  const std::string ping = masked_frame(0x9, "oi");
  for (int i = 0; i < 2000; ++i) {
    const bool sent = co_await send(socket, ping);
    if (!sent) co_return;
    co_await runtime::sleep_for(5ms);
  }
}

asio::awaitable<void> oversized_before_admission(tcp::socket& socket, std::shared_future<void>) {
  const std::string frame = masked_frame(0x2, std::string(2048, 'o'));
  const bool sent = co_await send(socket, frame);
  (void)sent;
}

// Asks for a flood of messages and reads none of them until the server has
// given up on it.
asio::awaitable<void> never_reads(tcp::socket& socket, std::shared_future<void> server_ended) {
  const std::string ask = masked_frame(0x1, kFloodMe);
  const bool sent = co_await send(socket, ask);
  if (!sent) co_return;
  while (server_ended.wait_for(0s) != std::future_status::ready) co_await runtime::sleep_for(1ms);
}

struct HostileRow {
  std::string_view what;
  Offence offence;
  std::function<void(WsServerOptions&)> shorten;  // the offender's deadline
  WsErrorKind kind;
  std::string_view text;  // the server reader's end; empty: not checked
};

// The healthy client: identifies, then sends a message larger than the
// limit before admission, pipelined, and gets both back.
asio::awaitable<void> healthy_round_trip(std::string url) {
  auto ws = co_await ws_connect(url);
  if (!ws.ok()) {
    ADD_FAILURE() << "healthy client: " << ws.error().text;
    co_return;
  }
  const std::string big(100 * 1024, 'h');
  EXPECT_TRUE((co_await ws->send_text(std::string(kIdentify))).ok());
  EXPECT_TRUE((co_await ws->send_text(big)).ok());
  const std::string expectations[] = {std::string(kIdentify), big};
  for (const std::string& expected : expectations) {
    WsEvent event = co_await ws->read(kHangGuard);
    const auto* m = std::get_if<WsMessage>(&event);
    EXPECT_TRUE(m && m->data == expected) << "healthy client: " << describe(event);
  }
  EXPECT_TRUE((co_await ws->close(1000)).ok());
}

TEST_F(WebSocketTest, HostileClientsAreDroppedWithinTheirDeadlinesWhileAHealthyOneIsServed) {
  const HostileRow rows[] = {
      {"partial frame, then silence", partial_frame_then_silence,
       [](WsServerOptions& o) { o.message_timeout = kShort; }, WsErrorKind::kDeadline,
       "mensagem WebSocket não terminou no prazo"},
      {"silent after the upgrade", silence, [](WsServerOptions& o) { o.idle_timeout = kShort; },
       WsErrorKind::kDeadline, "o outro lado ficou em silêncio além do prazo"},
      {"a frame trickled a byte at a time", trickled_frame,
       [](WsServerOptions& o) { o.message_timeout = kShort; }, WsErrorKind::kDeadline,
       "mensagem WebSocket não terminou no prazo"},
      {"pings, never identifies", pings_without_identifying,
       [](WsServerOptions& o) { o.admission_timeout = kShort; }, WsErrorKind::kDeadline,
       "o outro lado não se identificou no prazo"},
      {"oversized message before admission", oversized_before_admission,
       [](WsServerOptions& o) { o.unadmitted_message_limit = 1024; }, WsErrorKind::kTooBig, ""},
      {"never reads", never_reads, [](WsServerOptions& o) { o.write_timeout = kShort; },
       WsErrorKind::kDeadline, "o outro lado não recebeu a mensagem WebSocket no prazo"},
  };
  for (const HostileRow& row : rows) {
    SCOPED_TRACE(std::string(row.what));
    WsServerOptions options;
    options.message_timeout = kNever;
    options.idle_timeout = kNever;
    options.write_timeout = kNever;
    options.admission_timeout = kNever;
    row.shorten(options);
    auto [sender, ends] = runtime::make_unbounded_queue<SessionEnd>();
    const std::string url =
        serve([sender = std::move(sender)](WsConnection ws,
                                           Request) { return hostile_test_session(std::move(ws), sender); },
              options);
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));

    std::promise<void> ended;
    std::shared_future<void> server_ended = ended.get_future().share();
    auto offend = [](std::uint16_t port, Offence offence,
                     std::shared_future<void> server_ended) -> asio::awaitable<bool> {
      tcp::socket socket(co_await asio::this_coro::executor);
      const bool open = co_await open_raw(socket, port);
      if (!open) {
        ADD_FAILURE() << "no upgrade";
        co_return false;
      }
      co_await offence(socket, server_ended);
      const bool closed = co_await closed_by_server(socket);
      co_return closed;
    };
    auto offender = runtime::spawn(*runtime_, offend(port, row.offence, server_ended));

    run(healthy_round_trip(url));

    // The healthy client's session ends with its close frame; the
    // offender's with the row's verdict.
    run([&]() -> asio::awaitable<void> {
      for (int seen = 0; seen < 2; ++seen) {
        std::optional<SessionEnd> end = co_await ends.recv();
        if (!end) {
          ADD_FAILURE() << "server gone";
          co_return;
        }
        if (end->first == kIdentify) {
          EXPECT_TRUE(std::holds_alternative<WsClosed>(end->end)) << describe(end->end);
          continue;
        }
        const auto* error = std::get_if<WsError>(&end->end);
        EXPECT_TRUE(error && error->kind == row.kind) << describe(end->end);
        if (error && !row.text.empty()) {
          EXPECT_EQ(error->text, row.text);
        }
      }
    }());
    ended.set_value();
    EXPECT_EQ(run(offender.join()), std::optional<bool>(true)) << "the offender was not dropped";
  }
}

// --- ping floods ---

// Floods the server with pings from a thread of its own, reading the pongs
// so the server always has one to answer, until the server drops it (true)
// or it gives up (false: its socket time-out, or a cap that only a server
// that ignores cancellation lets it reach).
class PingFlooder {
 public:
  explicit PingFlooder(std::uint16_t port) : thread_([this, port] { closed_ = flood(port); }) {}
  ~PingFlooder() {
    if (thread_.joinable()) thread_.join();
  }
  PingFlooder(const PingFlooder&) = delete;
  PingFlooder& operator=(const PingFlooder&) = delete;

  // Blocks until the server has answered pings: it is busy with the flood.
  bool wait_until_answered() { return answered_.get_future().get(); }
  // Blocks until the flood ended; whether the server dropped it.
  bool closed_by_server() {
    thread_.join();
    return closed_;
  }

 private:
  bool flood(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool told = false;
    const auto tell = [&](bool ok) {
      if (!told) answered_.set_value(ok);
      told = true;
    };
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !send_all(fd, kUpgrade)) {
      tell(false);
      return false;
    }
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += masked_frame(0x9, "inunda");
    char scratch[65536];
    std::size_t answered = 0;
    for (int round = 0; round < 200'000; ++round) {
      if (!send_all(fd, batch)) {
        tell(false);
        return errno == ECONNRESET || errno == EPIPE;
      }
      for (;;) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
          tell(false);
          return true;
        }
        if (n < 0) break;
        answered += static_cast<std::size_t>(n);
      }
      // Past the 101 answer, pongs are coming back.
      if (answered > 4096) tell(true);
    }
    tell(false);
    return false;
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::promise<bool> answered_;
  bool closed_ = false;
  std::thread thread_;
};

TEST_F(WebSocketTest, CancellingTheServerEndsASessionUnderAPingFlood) {
  auto [sender, ends] = runtime::make_unbounded_queue<SessionEnd>();
  const std::string url = serve([sender = std::move(sender)](WsConnection ws, Request) {
    return hostile_test_session(std::move(ws), sender);
  });
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  PingFlooder flooder(port);
  ASSERT_TRUE(flooder.wait_until_answered());

  // The session is cancelled with the server; its connection must close
  // while the flood still runs, not when the flood ends.
  servers_.front().cancel();
  (void)run(servers_.front().join());
  EXPECT_TRUE(flooder.closed_by_server());
}

TEST_F(WebSocketTest, ShuttingTheRunTimeDownEndsASessionUnderAPingFlood) {
  auto [sender, ends] = runtime::make_unbounded_queue<SessionEnd>();
  const std::string url = serve([sender = std::move(sender)](WsConnection ws, Request) {
    return hostile_test_session(std::move(ws), sender);
  });
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  PingFlooder flooder(port);
  ASSERT_TRUE(flooder.wait_until_answered());

  // A driver that missed its cancellation would keep the socket open past
  // the shutdown, until the run time is destroyed: the flood would then end
  // by the flooder's own time-out, not by the server.
  runtime_->shutdown();
  servers_.clear();  // nothing runs their joins any more
  EXPECT_TRUE(flooder.closed_by_server());
}

}  // namespace
}  // namespace tvm::net
