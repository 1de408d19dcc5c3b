#pragma once
// The server side of WebSocket: a connection taken over from the HTTP server
// (a route answers Response::take_over and calls ws_accept), or a listener
// that serves nothing but WebSocket (serve_websocket).
//
//   router.add("GET", "/api/agent/ws", [](Request& request) -> awaitable<Response> {
//     if (auto refusal = websocket_upgrade_refusal(request)) co_return std::move(*refusal);
//     co_return Response::take_over([](RawConnection raw, Request request) -> awaitable<void> {
//       auto ws = co_await ws_accept(std::move(raw), request, options);
//       if (ws) co_await run_session(std::move(*ws));
//     });
//   });

#include "net/http_server.h"
#include "net/router.h"
#include "net/websocket.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tvm::net {

struct RawConnection;

struct WsServerOptions : WsOptions {
  // A server hears from peers it does not know yet: every session has an
  // idle time-out.
  WsServerOptions() { idle_timeout = std::chrono::milliseconds(60'000); }

  // Until the session calls admit() (the peer identified itself), incoming
  // messages are capped at `unadmitted_message_limit` (a larger one fails
  // the connection with 1009, like message_limit), and the connection is
  // dropped when `admission_timeout` passes first (zero: no limit). Before
  // admission the connection reads only while the session waits in read(),
  // so the message after the one that leads to admit() is already read
  // under the full limit. admit_limited() lifts the deadline alone, with a
  // cap of its own, for a peer that identified itself but must wait.
  std::size_t unadmitted_message_limit = std::size_t{64} * 1024;
  std::chrono::milliseconds admission_timeout{10'000};

  // serve_websocket: reading the upgrade request. Both: writing the answer.
  std::chrono::milliseconds handshake_timeout{30'000};
  // Subprotocols this server speaks: the first one the client offers (in its
  // order) is chosen and echoed; none offered or none known: no subprotocol.
  std::vector<std::string> subprotocols;
  // serve_websocket: concurrent connections, upgraded ones included; past it
  // the peers not yet identified (Request::connection) and the idle ones
  // make room (connection_limit.h).
  std::size_t max_connections = ConnectionLimits().max_connections;
};

// The refusal of a request that is not a WebSocket upgrade this server can
// accept (method, Connection, Upgrade, Sec-WebSocket-Version,
// Sec-WebSocket-Key present and 16 bytes in Base64, HTTP version, checked in
// that order), or nothing.
std::optional<Response> websocket_upgrade_refusal(const Request& request);

// Answers the upgrade `request`, already read by the HTTP server, on its
// connection: bytes the client sent after the request (raw.buffered) are read
// as the first WebSocket frames. Call websocket_upgrade_refusal first; a
// request it would refuse gets Beast's own refusal here.
boost::asio::awaitable<Expected<WsConnection, WsError>> ws_accept(RawConnection raw, const Request& request,
                                                                  const WsServerOptions& options);
boost::asio::awaitable<Expected<WsConnection, WsError>> ws_accept(RawConnection raw, const Request& request);

// Runs for one accepted connection, in the connection's task of the server.
using WsSessionHandler = std::function<boost::asio::awaitable<void>(WsConnection, Request)>;

// Serves WebSocket on every path of `listener`: each upgrade is accepted and
// handed to `session`; any other request gets its upgrade refusal. Ends like
// serve(): cancelled, or the listener failed (then the error); either way the
// live sessions are cancelled.
boost::asio::awaitable<Result<void>> serve_websocket(Listener listener, WsSessionHandler session,
                                                     WsServerOptions options);

}  // namespace tvm::net
