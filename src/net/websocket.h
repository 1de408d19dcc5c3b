#pragma once
// WebSocket connections (RFC 6455) on the run time: what a connection reads
// and sends, whichever side opened it (websocket_client.h: ws_connect;
// websocket_server.h: ws_accept, serve_websocket).
//
// Each connection has one driver task of the run time: it owns the stream,
// reads ahead at most one message into the connection's inbox (while that
// message waits, nothing more is read, so pings wait for their pong too), and
// writes the outbox in order, so any task or thread may send. read() hands out, in
// arrival order, messages, the peer's pings and pongs (the stream answers
// pings by itself; they are reported because a peer's ping counts as a sign
// of life, or breaks a protocol, for some owners) and finally how the
// connection ended: a close frame (with or without a code) or an error.
//
// Lifetime: the WsConnection owns the connection. Dropping it cancels the
// driver, which closes the socket without a close frame; the shared state
// lives on until the driver has ended. WsLink is a copyable handle for tasks
// beside the owner (a reader task, a meter task, a writer): once the owner is
// gone its reads end with kAborted and its sends fail.
//
// Free of Boost.Beast and of Asio except for the awaitable type.

#include "base/result.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tvm::net {

namespace detail {
class WsCore;
}  // namespace detail

// A data message, whole.
struct WsMessage {
  bool binary = false;  // false: a text message (not checked for UTF-8 beyond what the stream does)
  std::string data;
};

enum class WsControlKind { kPing, kPong };

// A ping or pong frame from the peer (a ping has already been answered).
struct WsControl {
  WsControlKind kind = WsControlKind::kPing;
  std::string payload;
};

// The peer's close frame; the connection is over.
struct WsClosed {
  std::optional<std::uint16_t> code;  // absent: a close frame without a code (then the reason is empty)
  std::string reason;
};

enum class WsErrorKind {
  kInvalid,    // the address or a header given to ws_connect is not valid
  kConnect,    // name resolution or the TCP connection failed
  kTls,        // TLS handshake failed (certificate or host name not verified included)
  kHandshake,  // the WebSocket opening handshake failed or was refused
  kTimeout,    // the opening, or a read with a time-out, took too long
  kEnded,      // the connection ended without a close frame
  kTooBig,     // an incoming message over the limit: the connection was closed with 1009
  kDeadline,   // the peer was too slow: silent, a message or a send not finished, or not admitted in time
  kAborted,    // this side dropped the connection (or the run time is stopping)
  kFailed,     // any other receive or send failure
};

// Text: a short Portuguese description for the operator; never the address.
struct WsError {
  WsErrorKind kind = WsErrorKind::kFailed;
  std::string text;
};

// What read() gives. WsClosed and WsError (other than a read's kTimeout) end
// the connection: every later read gives the same again.
using WsEvent = std::variant<WsMessage, WsControl, WsClosed, WsError>;

// g++ 12 destroys some temporaries written inside a co_await expression twice
// (braced aggregates, `= {}` default arguments): the options structs declare
// their constructor so they are not aggregates, and the functions here have
// overloads rather than default arguments.
struct WsOptions {
  WsOptions() = default;

  // Largest incoming message; a larger one fails the connection (the peer
  // gets close code 1009, the reader kTooBig). Beast's own default.
  std::size_t message_limit = std::size_t{16} * 1024 * 1024;
  // How long close() waits for the peer's close frame before it drops the
  // connection anyway.
  std::chrono::milliseconds close_timeout{5'000};

  // Deadlines on the peer; each one missed drops the connection (no close
  // frame: the peer is not listening, or is not worth waiting for) and ends
  // the reader with kDeadline. Zero turns one off.
  //
  // A message, once its first byte has arrived while this side reads, must
  // be whole within `message_timeout`; otherwise a peer that stops one byte
  // short would hold its buffer for as long as it likes. (Bytes that came in
  // with the previous message start no clock of their own: the idle time-out
  // covers a peer that then goes silent.)
  std::chrono::milliseconds message_timeout{60'000};
  // Nothing at all from the peer (not even a ping) for this long while this
  // side waits to read. Counted only while reading: an owner that stops
  // reading is not the peer's fault.
  std::chrono::milliseconds idle_timeout{0};
  // A queued message, ping or close frame the peer does not take within
  // this long: a peer that stops reading would otherwise pin the outbox.
  std::chrono::milliseconds write_timeout{30'000};
};

// A close code this side may send: 1000-1003, 1007-1014, 3000-4999.
bool is_sendable_close_code(std::uint16_t code);

class WsLink {
 public:
  WsLink() = default;

  // The next event. One read at a time per connection (a second concurrent
  // read is a programming error). Cancelling the awaiting task leaves the
  // event, and the connection, untouched.
  boost::asio::awaitable<WsEvent> read();
  // The same, giving WsError kTimeout when nothing (not even a ping or a
  // pong) arrives within `timeout`; the connection stays usable.
  boost::asio::awaitable<WsEvent> read(std::chrono::steady_clock::duration timeout);

  // Queues a message and waits until it is written. Messages go out whole,
  // in the order they were queued, from any number of tasks. Cancelling the
  // awaiting task stops the wait, not the message.
  boost::asio::awaitable<Result<void>> send_text(std::string text);
  boost::asio::awaitable<Result<void>> send_text(std::shared_ptr<const std::string> text);
  boost::asio::awaitable<Result<void>> send_binary(std::string bytes);
  // A ping frame (at most 125 bytes of payload); its pong comes through read().
  boost::asio::awaitable<Result<void>> send_ping(std::string payload);
  boost::asio::awaitable<Result<void>> send_ping();

  // Queues a close frame after what is already queued and waits for the
  // closing handshake (at most close_timeout, then the socket is closed):
  // with a code (is_sendable_close_code) and a reason of at most 123 bytes,
  // or without a code. Later sends fail. The reader then gets the peer's
  // answer as WsClosed.
  boost::asio::awaitable<Result<void>> close(std::uint16_t code, std::string reason);
  boost::asio::awaitable<Result<void>> close(std::uint16_t code);
  boost::asio::awaitable<Result<void>> close_without_code();

  // True until the connection ended (read's terminal event) or was dropped.
  bool is_open() const;

  // The peer has identified itself, or been let in: incoming messages may
  // now reach message_limit and the admission deadline is lifted (see
  // WsServerOptions). A client's connection is admitted from the start.
  // Any thread; once is enough. A read already waiting for the peer's next
  // message takes the full limit too, before the peer hears anything sent
  // after this call.
  void admit();
  // The peer has identified itself but is not trusted with large messages
  // yet: the admission deadline is lifted, the connection counts as
  // identified, and incoming messages stay capped at `message_limit` (0: the
  // connection's own limit) until admit(). Nothing once admitted.
  void admit_limited(std::size_t message_limit);
  bool admitted() const;

  // Tasks waiting on the connection: a read with nothing to take yet, and
  // sends whose write has not finished. For tests, to act once a read or a
  // send has parked instead of guessing how long that takes.
  std::size_t waiting() const;

  explicit operator bool() const { return core_ != nullptr; }

 protected:
  explicit WsLink(std::shared_ptr<detail::WsCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::WsCore> core_;
};

class WsConnection : public WsLink {
 public:
  WsConnection() = default;
  explicit WsConnection(std::shared_ptr<detail::WsCore> core) : WsLink(std::move(core)) {}
  WsConnection(WsConnection&& other) noexcept;
  // NOLINTNEXTLINE(bugprone-exception-escape): only a broken mutex or no memory throws
  WsConnection& operator=(WsConnection&& other) noexcept;
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;
  // Drops the connection: the driver is cancelled and the socket closed,
  // with no close frame; queued sends fail.
  ~WsConnection();  // NOLINT(bugprone-exception-escape): as above

  WsLink link() const { return WsLink(*this); }

 private:
  void drop();
};

}  // namespace tvm::net
