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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <cassert>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tvm::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

class WsCore;

// The TCP socket under a connection's WebSocket stream. It tells the core
// whenever bytes arrive: Beast's reads complete only with a whole message,
// and the message and idle deadlines need to know when the peer last sent
// anything at all. Its completion handlers keep the associations (strand,
// cancellation slot) of the handlers they wrap.
class WatchedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using next_layer_type = tcp::socket;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  WatchedSocket(tcp::socket socket, WsCore* core) : socket_(std::move(socket)), core_(core) {}

  executor_type get_executor() { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

  template <class Handler>
  struct Watched {
    Handler handler;
    WsCore* core;
    void operator()(error_code ec, std::size_t n);
  };

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          using Handler = std::decay_t<decltype(handler)>;
          socket_.async_read_some(b, Watched<Handler>{std::move(handler), core_});
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  tcp::socket socket_;
  WsCore* core_;
};

// The closing handshake ends on the TCP socket itself.
void teardown(beast::role_type role, WatchedSocket& socket, error_code& ec);
template <class Handler>
void async_teardown(beast::role_type role, WatchedSocket& socket, Handler&& handler) {
  beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

using PlainWs = beast::websocket::stream<WatchedSocket>;
using TlsWs = beast::websocket::stream<asio::ssl::stream<WatchedSocket>>;

// Whether a connection starts admitted (a client's: it chose its server),
// and what applies until it is (a server's).
struct WsAdmission {
  WsAdmission() = default;

  bool admitted = true;
  std::size_t unadmitted_message_limit = 0;
  std::chrono::milliseconds timeout{0};
  // Told once, on the admitting thread, when the connection is admitted;
  // the server's connection registry counts identified peers through it.
  std::function<void()> on_admitted;
};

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
  WsCore(WsOptions o, WsAdmission a);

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

  // A parked reader plus the senders still waiting for their write (see
  // WsLink::waiting); senders count themselves in and out.
  std::size_t waiting() const;
  std::atomic<std::size_t> waiting_senders{0};

  // --- lifetime ---

  void set_driver(runtime::TaskHandle<void> driver);
  // The owner is gone: writes are refused, the driver cancelled; but a
  // closing handshake the peer began is finished first (close_timeout at
  // most), so the peer still gets its answer.
  void abandon();

  // Driver strand only: closes the TCP socket under whatever stream exists.
  void close_socket();

  // --- admission ---

  // Any thread: lifts the unadmitted limit and the admission deadline. The
  // limit is lifted for a message being read too, from its next frame on.
  void admit();
  // Any thread: lifts the admission deadline only; messages stay capped at
  // `limit` until admit() (0: at the connection's own limit).
  void admit_limited(std::size_t limit);
  bool admitted() const { return admitted_.load(); }
  // The largest message the next read may take.
  std::size_t read_limit() const;

  // The driver's executor, told once by the driver before the opening: what
  // touches the stream from outside the pumps is posted there.
  void set_driver_executor(asio::any_io_executor executor);

  // --- deadlines (driver strand only) ---

  // What the watchdog (run_connection) needs to know of the pumps.
  void read_started();
  void read_finished();
  void bytes_arrived();   // WatchedSocket: a read from the socket gave bytes
  void frame_finished();  // a control frame: no message is half read
  void write_started();
  void write_finished();
  // The peer's close frame arrived (control callback): the reader learns at
  // once how the connection ended, while the stream answers the frame and
  // waits for the peer to drop the TCP connection; a peer that keeps it
  // open gets close_timeout, then the socket is closed.
  void peer_closed(WsClosed closed);
  // The watchdog's wait: sleeps until the earliest deadline, or until a
  // pump sets an earlier one; gives the deadline missed, if any.
  asio::awaitable<std::optional<WsError>> watch();

 private:
  mutable std::mutex mutex_;
  std::deque<WsEvent> events_;
  std::size_t queued_messages_ = 0;
  std::size_t queued_controls_ = 0;
  std::optional<WsEvent> end_;
  bool reading_ = false;
  // The one reader waits with nothing to take: before admission the reader
  // pump reads only then.
  bool reader_waiting_ = false;
  runtime::WaitList readers_;
  runtime::WaitList room_;

  std::deque<WsWrite> outbox_;
  std::optional<std::string> outbox_closed_;  // why, once closed
  runtime::WaitList writer_;

  std::optional<runtime::TaskHandle<void>> driver_;
  bool peer_closing_ = false;

  // Identified: the admission deadline is lifted (admit_limited or
  // admit). Admitted: the full message limit too.
  std::atomic<bool> identified_;
  std::atomic<bool> admitted_;
  std::atomic<std::size_t> unadmitted_limit_;
  const std::chrono::milliseconds admission_timeout_;
  std::function<void()> on_admitted_;                     // under mutex_ until taken
  std::optional<asio::any_io_executor> driver_executor_;  // under mutex_
  // Tells the peer's identity once; true for the call that did.
  bool identify(std::vector<runtime::ParkedWaiter>& woken, std::function<void()>& told);
  // Driver strand only: the stream takes the limit in force now, also for
  // the message it is reading.
  void apply_read_limit();

  // Driver strand only.
  using Clock = std::chrono::steady_clock;
  Clock::time_point opened_at_ = Clock::now();
  std::optional<Clock::time_point>
      reading_since_;  // a read waits on the peer since then, or since its last byte
  std::optional<Clock::time_point> message_since_;  // the first byte of the message being read
  std::optional<Clock::time_point> writing_since_;
  std::optional<Clock::time_point> closing_since_;  // the peer's close frame arrived
  asio::steady_timer* watch_timer_ = nullptr;       // while watch() sleeps
  Clock::time_point watch_until_ = Clock::time_point::max();
  // The earliest deadline and what missing it means.
  std::pair<Clock::time_point, std::string_view> next_deadline() const;
  void deadline_set(Clock::time_point at);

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
  core->set_driver_executor(co_await asio::this_coro::executor);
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
asio::awaitable<Expected<WsConnection, WsError>> open_connection(WsOptions options, WsAdmission admission,
                                                                 Open open,
                                                                 std::chrono::milliseconds open_timeout) {
  runtime::Runtime* runtime = co_await runtime::this_runtime();
  assert(runtime && "WebSocket outside the run time");
  auto core = std::make_shared<WsCore>(options, std::move(admission));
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

template <class Handler>
void tvm::net::detail::WatchedSocket::Watched<Handler>::operator()(error_code ec, std::size_t n) {
  if (n > 0) core->bytes_arrived();
  std::move(handler)(ec, n);
}

// The wrapped handler's executor, cancellation slot and allocator are the
// wrapper's, as with Asio's own binders.
template <template <typename, typename> class Associator, typename Handler, typename DefaultCandidate>
struct boost::asio::associator<Associator, tvm::net::detail::WatchedSocket::Watched<Handler>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const tvm::net::detail::WatchedSocket::Watched<Handler>& h,
      const DefaultCandidate& c = DefaultCandidate()) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler, c);
  }
};
