#pragma once
// Inside of a WebSocket connection, shared by websocket.cpp,
// websocket_client.cpp and websocket_server.cpp only: the state the handles
// and the driver task share, and the driver itself.
//
// The driver task runs everything that touches the Beast stream on its own
// strand: the opening, then the reader pump and the writer pump side by side.
// The handles never touch the stream: they meet the pumps in the inbox and the
// outbox, under the core's mutex, parked with the run time's wait lists.

#include "net/websocket.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/wait_list.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cassert>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tvm::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

using PlainWs = beast::websocket::stream<tcp::socket>;
using TlsWs = beast::websocket::stream<asio::ssl::stream<tcp::socket>>;

// One entry of the outbox; `done` gets how its write went.
struct WsWrite {
  enum class Kind { kText, kBinary, kPing, kClose };
  Kind kind = Kind::kText;
  std::shared_ptr<const std::string> payload;  // the message, the ping's payload or the close reason
  std::optional<std::uint16_t> code;           // kClose: the close code, if any
  runtime::OneShot<Result<void>>::Sender done;
};

// The outcome of the opening, handed from the driver to the opener.
struct WsOpened {
  std::optional<WsError> error;
};

class WsCore : public std::enable_shared_from_this<WsCore> {
 public:
  explicit WsCore(WsOptions o) : options(o) {}

  const WsOptions options;

  // Driver strand only. Empty until the opening has built it.
  std::variant<std::monostate, PlainWs, TlsWs> stream;

  // --- inbox: the reader pump and the one reader (any thread) ---

  // A data message read ahead; waits (see reserve_room) while the inbox is
  // full.
  void push_message(WsMessage message);
  // A ping or pong. Past a cap they are dropped: a peer that floods pings
  // while nobody reads must not grow the inbox without end.
  void push_control(WsControl control);
  // The reader pump is over; `end` is what every read gives from now on.
  // Also closes the outbox, whose pending writes fail.
  void finish_reading(WsEvent end);
  // The reader pump waits here until the inbox has room for one more message.
  asio::awaitable<void> reserve_room();
  // The next event for the one reader.
  asio::awaitable<WsEvent> next_event();
  bool is_open() const;

  // --- outbox: any sender and the writer pump ---

  // Queues `write`; false (and `write.done` gets the error) when the outbox
  // is closed.
  bool enqueue(WsWrite write);
  // The next write, or nothing once the outbox is closed.
  asio::awaitable<std::optional<WsWrite>> next_write();
  // Refuses further writes and fails the queued ones with `why`.
  void close_outbox(const std::string& why);

  // --- lifetime ---

  void set_driver(runtime::TaskHandle<void> driver);
  // The owner is gone: writes are refused, the driver cancelled.
  void abandon();

  // Driver strand only: closes the TCP socket under whatever stream exists.
  void close_socket();

 private:
  mutable std::mutex mutex_;
  std::deque<WsEvent> events_;
  std::size_t queued_messages_ = 0;
  std::size_t queued_controls_ = 0;
  std::optional<WsEvent> end_;
  bool reading_ = false;
  runtime::WaitList readers_;
  runtime::WaitList room_;

  std::deque<WsWrite> outbox_;
  std::optional<std::string> outbox_closed_;  // why, once closed
  runtime::WaitList writer_;

  std::optional<runtime::TaskHandle<void>> driver_;

 public:
  // Driver strand only: this side started the closing handshake, so the
  // writer, not the reader, says how the connection ended.
  bool closing_by_us = false;
};

// Reads and writes until the connection ends; never throws. Driver only,
// after the opening built the stream.
asio::awaitable<void> run_connection(std::shared_ptr<WsCore> core);

// The operator's words for a socket, TLS or WebSocket error code.
std::string describe(const error_code& ec);
WsError aborted_error();

// The driver of one connection: opens it within `open_timeout` with
// `open` (a callable `awaitable<std::optional<WsError>>(WsCore&)` that builds
// core.stream), tells the opener, then runs it.
template <class Open>
asio::awaitable<void> drive(std::shared_ptr<WsCore> core, Open open, std::chrono::milliseconds open_timeout,
                            runtime::OneShot<WsOpened>::Sender ready) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<WsError> failure;
  try {
    asio::steady_timer timer(co_await asio::this_coro::executor, open_timeout);
    auto opening = open(*core);
    auto outcome = co_await (std::move(opening) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) {
      failure = std::move(std::get<0>(outcome));
    } else {
      failure = WsError{WsErrorKind::kTimeout, "tempo esgotado abrindo a conexão WebSocket"};
    }
  } catch (const std::exception&) {  // cancelled (both branches of `||` then throw)
    failure = aborted_error();
  }
  if (failure) {
    core->close_socket();
    core->finish_reading(*failure);
    ready.send(WsOpened{std::move(failure)});
    co_return;
  }
  if (!ready.send(WsOpened{})) {  // the opener gave up meanwhile
    core->close_socket();
    core->finish_reading(aborted_error());
    co_return;
  }
  co_await run_connection(std::move(core));
}

// Spawns the driver of a new connection and waits for its opening. When the
// awaiting task is cancelled, the driver is cancelled with it.
template <class Open>
asio::awaitable<Expected<WsConnection, WsError>> open_connection(WsOptions options, Open open,
                                                                 std::chrono::milliseconds open_timeout) {
  runtime::Runtime* runtime = co_await runtime::this_runtime();
  assert(runtime && "WebSocket outside the run time");
  auto core = std::make_shared<WsCore>(options);
  auto [ready, opened] = runtime::make_oneshot<WsOpened>();
  core->set_driver(runtime::spawn(*runtime, drive(core, std::move(open), open_timeout, std::move(ready))));
  // Owns the connection from here on: leaving early (cancelled) drops it.
  WsConnection connection(core);
  std::optional<WsOpened> outcome = co_await opened.recv();
  if (!outcome) co_return aborted_error();  // the run time refused the driver
  if (outcome->error) co_return std::move(*outcome->error);
  co_return std::move(connection);
}

}  // namespace tvm::net::detail
