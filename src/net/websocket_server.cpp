/*
 * Answers WebSocket upgrades that the HTTP server has already read, by moving the connection's
 * socket into a new connection driver. websocket_upgrade_refusal checks the request. ws_accept
 * then copies what the handshake needs from the request, releases the socket's descriptor and
 * hands it to open_connection inside a ServerOpen. On the driver's strand, ServerOpen rebuilds a
 * socket from that descriptor and lets Beast answer, either from the rebuilt message or from a
 * replayed text that carries the early frames. serve_websocket sends every request through that
 * check and runs the session only after ws_accept succeeds.
 */
#include "net/websocket_server.h"
#include "net/as_tuple.h"
#include "net/wire_checks.h"

#include "base/base64.h"
#include "base/text.h"
#include "net/query_string.h"
#include "net/raw_connection.h"
#include "net/websocket_core.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>

#include <fmt/format.h>

#include <unistd.h>
#include <tuple>
#include <utility>

namespace tvm::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::error_code;
using tcp = asio::ip::tcp;

// The comma-separated items of every header called `name`, in order.
std::vector<std::string_view> header_items(const Request& request, std::string_view name) {
  // Each matching header is split on commas, and items are trimmed and kept only when not empty:
  // "Upgrade, , keep-alive" gives "Upgrade" and "keep-alive". With no comma left, substr(0, npos)
  // takes the rest and the loop ends.
  std::vector<std::string_view> items;
  for (const auto& [field, value] : request.headers) {
    if (!ascii_iequals(field, name)) continue;
    std::string_view rest = value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = base::trim_blanks(rest.substr(0, comma));
      if (!item.empty()) items.push_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return items;
}

// Case-insensitive, so "Connection: keep-alive, Upgrade" holds the token "upgrade".
bool has_token(const Request& request, std::string_view name, std::string_view token) {
  for (std::string_view item : header_items(request, name)) {
    if (ascii_iequals(item, token)) return true;
  }
  return false;
}

std::string choose_subprotocol(const Request& request, const std::vector<std::string>& known) {
  // The client's order wins, and matching is exact, unlike has_token: offered "b, a" with known
  // {a, b} gives "b", and "A" never matches "a".
  for (std::string_view offered : header_items(request, "Sec-WebSocket-Protocol")) {
    for (const std::string& name : known) {
      if (offered == name) return name;
    }
  }
  return {};
}

// The upgrade request for Beast to answer, whatever its size: a browser's
// cookies make it far larger than the buffer Beast replays a request into.
// Its body (an upgrade has none worth keeping) and the headers that frame
// one are left out.
beast::http::request<beast::http::empty_body> upgrade_message(const Request& request) {
  beast::http::request<beast::http::empty_body> message;
  message.method_string(request.method);
  message.target(request.target);
  // Only 1.0 is kept; any other version is rewritten as 1.1.
  message.version(request.version == 10 ? 10 : 11);
  for (const auto& [name, value] : request.headers) {
    if (ascii_iequals(name, "Content-Length") || ascii_iequals(name, "Transfer-Encoding")) continue;
    message.insert(name, value);
  }
  return message;
}

// Frames the client sent right behind its request (before our answer) can
// only reach Beast inside a replayed request, in a buffer of 1,536 bytes: the
// request is replayed with just the fields the handshake reads, so all but
// an unusually long early burst fits.
std::string replay_request(const Request& request, std::string_view buffered) {
  // The target is always "/", which keeps the replay short. The buffered bytes follow the blank
  // line, so Beast parses them as the first frames.
  std::string text = fmt::format("{} / HTTP/1.{}\r\n", request.method, request.version == 10 ? 0 : 1);
  for (const auto& [name, value] : request.headers) {
    if (!ascii_iequals(name, "Host") && !ascii_iequals(name, "Connection") &&
        !ascii_iequals(name, "Upgrade") && !ascii_iequals(name, "Sec-WebSocket-Version") &&
        !ascii_iequals(name, "Sec-WebSocket-Key")) {
      continue;
    }
    text += name;
    text += ": ";
    text += value;
    text += "\r\n";
  }
  text += "\r\n";
  text += buffered;
  return text;
}

// The opening of an accepted connection, run by its driver: the socket moves
// to the driver's strand, and Beast answers the request (as a message, or
// replayed with the bytes that followed it).
struct ServerOpen {
  UniqueFd fd;
  tcp protocol;
  beast::http::request<beast::http::empty_body> message;
  std::string replay;  // empty: answer `message`
  std::string subprotocol;

  asio::awaitable<std::optional<WsError>> operator()(detail::WsCore& core) {
    tcp::socket socket(co_await asio::this_coro::executor);
    error_code ec;
    // If assign fails, the descriptor is still owned by `fd`. It is released only once the socket
    // holds it, so each path closes it exactly once.
    socket.assign(protocol, fd.get(), ec);
    if (ec) co_return WsError{WsErrorKind::kFailed, detail::describe(ec)};
    fd.release();
    socket.set_option(tcp::no_delay(true), ec);
    // The core pointer lets WatchedSocket report arriving bytes to the deadlines.
    auto& ws = core.stream.emplace<detail::PlainWs>(std::move(socket), &core);
    ws.set_option(
        websocket::stream_base::decorator([chosen = subprotocol](websocket::response_type& response) {
          if (!chosen.empty()) response.set(beast::http::field::sec_websocket_protocol, chosen);
        }));
    error_code accept_ec;
    if (replay.empty()) {
      std::tie(accept_ec) = co_await ws.async_accept(message, kTuple);
    } else {
      std::tie(accept_ec) = co_await ws.async_accept(asio::buffer(replay), kTuple);
    }
    if (accept_ec) co_return WsError{WsErrorKind::kHandshake, detail::describe(accept_ec)};
    co_return std::nullopt;
  }
};

// Wraps an error in an awaitable, so that ws_accept, which is not a coroutine, returns the same
// type on both paths.
asio::awaitable<Expected<WsConnection, WsError>> refused(WsError error) {
  co_return error;
}

asio::awaitable<void> run_session(WsSessionHandler session, WsServerOptions options, RawConnection raw,
                                  Request request) {
  auto ws = co_await ws_accept(std::move(raw), request, options);
  // A failed accept never reaches the session, and its error is dropped.
  if (!ws) co_return;
  co_await session(std::move(*ws), std::move(request));
}

asio::awaitable<Response> answer(std::optional<Response> refusal, WsSessionHandler session,
                                 WsServerOptions options) {
  if (refusal) co_return std::move(*refusal);
  // Each taken-over connection gets its own copies of the session and the options.
  co_return Response::take_over(
      [session = std::move(session), options = std::move(options)](RawConnection raw, Request request) {
        return run_session(session, options, std::move(raw), std::move(request));
      });
}

}  // namespace

std::optional<Response> websocket_upgrade_refusal(const Request& request) {
  if (request.method != "GET") return Response::text(405, "Request method must be `GET`");
  if (!has_token(request, "Connection", "upgrade")) {
    return Response::text(400, "Connection header did not include 'upgrade'");
  }
  if (!has_token(request, "Upgrade", "websocket")) {
    return Response::text(400, "`Upgrade` header did not include 'websocket'");
  }
  // A missing header reads as "" and is refused like a wrong version.
  if (request.header("Sec-WebSocket-Version").value_or("") != "13") {
    return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  const std::optional<std::string> key = request.header("Sec-WebSocket-Key");
  if (!key) return Response::text(400, "`Sec-WebSocket-Key` header missing");
  // RFC 6455: a random 16-byte nonce in Base64.
  const std::optional<std::string> nonce = base::base64_decode(base::trim_blanks(*key));
  if (!nonce || nonce->size() != 16) {
    return Response::text(400, "`Sec-WebSocket-Key` header is not 16 bytes in Base64");
  }
  // An HTTP/1.0 connection cannot switch protocols.
  if (request.version != 11) {
    return Response::text(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

// This is not itself a coroutine. All of its work runs when it is called, and it returns
// open_connection's awaitable, so `request` is read only during this call.
asio::awaitable<Expected<WsConnection, WsError>> ws_accept(RawConnection raw, const Request& request,
                                                           const WsServerOptions& options) {
  // Everything taken from `request` before the first suspension.
  std::string replay = raw.buffered.empty() ? std::string() : replay_request(request, raw.buffered);
  auto message = upgrade_message(request);
  std::string subprotocol = choose_subprotocol(request, options.subprotocols);
  error_code ec;
  const tcp::endpoint local = raw.socket.local_endpoint(ec);
  // If the local endpoint is unknown, IPv4 is assumed for reassigning the descriptor.
  const tcp protocol = ec ? tcp::v4() : local.protocol();
  // After release, the RawConnection no longer owns the descriptor, and the core's driver owns it
  // through ServerOpen's UniqueFd. `ec` now holds the outcome of release, which is checked below.
  const int fd = raw.socket.release(ec);
  const WsOptions common = options;
  detail::WsAdmission admission;
  // A server connection starts unadmitted, with the unadmitted message cap and admission deadline
  // taken from the options.
  admission.admitted = false;
  admission.unadmitted_message_limit = options.unadmitted_message_limit;
  admission.timeout = options.admission_timeout;
  // The request's connection slot is copied into the callback, which marks the peer identified
  // once it is admitted.
  admission.on_admitted = [slot = request.connection] { slot.mark_identified(); };
  const std::chrono::milliseconds timeout = options.handshake_timeout;
  // The refusal comes only after every field is prepared; a failed release yields kFailed with no
  // driver spawned.
  if (ec) return refused(WsError{WsErrorKind::kFailed, detail::describe(ec)});
  return detail::open_connection(
      common, std::move(admission),
      ServerOpen{UniqueFd(fd), protocol, std::move(message), std::move(replay), std::move(subprotocol)},
      timeout);
}

asio::awaitable<Expected<WsConnection, WsError>> ws_accept(RawConnection raw, const Request& request) {
  return ws_accept(std::move(raw), request, WsServerOptions());
}

asio::awaitable<Result<void>> serve_websocket(Listener listener, WsSessionHandler session,
                                              WsServerOptions options) {
  auto router = std::make_shared<Router>();
  // With only a fallback, every path and method reaches the upgrade check.
  router->set_fallback([session = std::move(session), options](Request& request) {
    return answer(websocket_upgrade_refusal(request), session, options);
  });
  ServerOptions server;
  // handshake_timeout bounds both reading the upgrade request's header and writing the answer.
  server.header_timeout = options.handshake_timeout;
  server.write_timeout = options.handshake_timeout;
  server.max_connections = options.max_connections;
  co_return co_await serve(std::move(listener), std::move(router), server);
}

}  // namespace tvm::net
