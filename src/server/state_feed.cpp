#include "server/state_feed.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include "hub/central_state.h"
#include "net/as_tuple.h"
#include "net/raw_connection.h"
#include "runtime/broadcast.h"
#include "server/access_guard.h"

namespace tvm::server {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

using Receiver = runtime::Broadcast<std::string>::Receiver;
using Text = std::shared_ptr<const std::string>;

using net::kTuple;
constexpr std::string_view kEventHead = "event: state\ndata: ";
constexpr std::string_view kEventEnd = "\n\n";
constexpr std::string_view kKeepAlive = ":\n\n";

net::Response stream_head() {
  return net::Response::empty(200)
      .with_header("Content-Type", "text/event-stream")
      .with_header("Cache-Control", "no-cache");
}

// One event's bytes written within the stall limit; false when the client is
// gone or stopped reading. A one-line text (every compact snapshot) goes out
// as three buffers around the shared text, so no subscriber copies it.
asio::awaitable<bool> write_event(beast::tcp_stream& stream, const std::string& text,
                                  std::chrono::milliseconds limit) {
  stream.expires_after(limit);
  if (text.find('\n') == std::string::npos) {
    const std::array<asio::const_buffer, 3> parts{asio::buffer(kEventHead), asio::buffer(text),
                                                  asio::buffer(kEventEnd)};
    auto [ec, n] = co_await asio::async_write(stream, parts, kTuple);
    co_return !ec;
  }
  const std::string event = format_state_event(text);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(event), kTuple);
  co_return !ec;
}

// Waits until `deadline`. Ends without an exception when cancelled too, so a
// stream stopped while it waits for both the feed and this timer unwinds with
// one cancellation, not a bundle of two.
asio::awaitable<void> quiet_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  (void)co_await timer.async_wait(kTuple);
}

asio::awaitable<bool> write_bytes(beast::tcp_stream& stream, std::string_view bytes,
                                  std::chrono::milliseconds limit) {
  stream.expires_after(limit);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
  co_return !ec;
}

// The stream of one client, from its first event to its departure, or to
// the end of its access when `still_admitted` is set. Holds no lock; the
// receiver is dropped when it ends.
asio::awaitable<void> run_stream(net::RawConnection raw, net::Request request,
                                 std::shared_ptr<Receiver> receiver, Text first, StreamTimings timings,
                                 StillAdmitted still_admitted) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  beast::tcp_stream stream(std::move(raw.socket));
  // The guard let this client in: among the connections the server closes to
  // make room, it counts as a known one.
  request.connection.mark_identified();
  // The guard is asked per request; a stream lives on after its request, so
  // one whose access can end asks again itself. Ending it closes the
  // connection: the page's next request meets the guard.
  const auto admitted = [&] { return !still_admitted || still_admitted(request); };

  const std::string head = net::format_response_head(stream_head());
  if (!co_await write_bytes(stream, head, timings.write_stall)) co_return;
  if (!co_await write_event(stream, *first, timings.write_stall)) co_return;
  first.reset();

  Clock::time_point keep_alive_due = Clock::now() + timings.keep_alive;
  for (;;) {
    Clock::time_point wake = keep_alive_due;
    if (still_admitted) wake = std::min(wake, Clock::now() + timings.access_check);
    auto next = receiver->recv();
    auto quiet = quiet_until(wake);
    std::variant<runtime::BroadcastRecv<std::string>, std::monostate> got =
        co_await (std::move(next) || std::move(quiet));
    if (!admitted()) co_return;
    bool written = true;
    if (got.index() == 1) {
      if (Clock::now() < keep_alive_due) continue;  // only the access was due
      written = co_await write_bytes(stream, kKeepAlive, timings.write_stall);
    } else {
      const runtime::BroadcastRecv<std::string>& received = std::get<0>(got);
      // A client that fell behind skips what it missed, without a word, and
      // goes on with the oldest text still held: every snapshot is whole.
      if (received.is_lagged()) continue;
      if (received.is_closed()) co_return;
      written = co_await write_event(stream, *received.message, timings.write_stall);
    }
    if (!written) co_return;
    keep_alive_due = Clock::now() + timings.keep_alive;
    request.connection.touch();
  }
}

}  // namespace

std::string format_state_event(std::string_view text) {
  std::string out = "event: state\n";
  for (;;) {
    const std::size_t line_end = text.find('\n');
    out += "data: ";
    out += text.substr(0, line_end);
    out += '\n';
    if (line_end == std::string_view::npos) break;
    text.remove_prefix(line_end + 1);
  }
  out += '\n';
  return out;
}

asio::awaitable<net::Response> handle_state(std::shared_ptr<hub::CentralState> state,
                                            net::Request& /*request*/) {
  // The feed's own immutable text, served without a copy per request.
  co_return net::Response::shared(200, "application/json", state->feed.current())
      .with_header("Cache-Control", "no-store");
}

asio::awaitable<net::Response> handle_stream(std::shared_ptr<hub::CentralState> state, StreamTimings timings,
                                             StillAdmitted still_admitted, net::Request& request) {
  if (request.method == "HEAD") co_return stream_head();
  // The machine's own streams are never asked again.
  if (!access_can_end(request)) still_admitted = nullptr;
  // Subscribed before the current text is read: a snapshot published in
  // between arrives twice at worst, and is never missed.
  auto receiver = std::make_shared<Receiver>(state->feed.subscribe());
  Text first = state->feed.current();
  co_return net::Response::take_over(
      // Called once: the captures move on into the stream.
      [receiver = std::move(receiver), first = std::move(first), timings,
       still_admitted = std::move(still_admitted)](net::RawConnection raw, net::Request taken) mutable {
        return run_stream(std::move(raw), std::move(taken), std::move(receiver), std::move(first), timings,
                          std::move(still_admitted));
      });
}

asio::awaitable<net::Response> handle_health(net::Request& /*request*/) {
  // Members in byte order of their names; "mode" names a central of this
  // system to a second start that probes the port.
  co_return net::Response::json(
      200, R"({"mode":"tarvo-vondra-monitor","readOnly":true,"status":"ok","version":")" TVM_VERSION "\"}");
}

}  // namespace tvm::server
