#pragma once
// Requests, responses and the route table of the HTTP server.
//
// A route is a method and a path pattern: exact segments and `{name}`
// segments that match one non-empty segment ("/api/incidents/{id}/ack").
// Matching is exact: "/api" and "/api/" are two paths, and no prefix matches.
// When several patterns fit a path, the one with a literal segment where the
// others have a parameter (leftmost difference first) is taken, and only its
// methods count: DELETE on "/api/rooms/bulk" is 405 even when
// "DELETE /api/rooms/{id}" exists.
//
// Free of Boost.Asio except for the awaitable type.

#include "net/connection_slot.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvm::net {

// The connection handed to a route that takes it over (raw_connection.h).
struct RawConnection;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;                        // as sent ("GET", "POST", ...); case-sensitive
  std::string target;                        // request target as sent, query included
  std::string path;                          // target's path, not percent-decoded (routes match it as is)
  std::string query_string;                  // after '?', raw; empty when none
  std::map<std::string, std::string> query;  // parse_query(query_string)
  HeaderList headers;                        // in arrival order, names as sent
  std::string body;
  std::string peer_ip;  // "127.0.0.1", "::1" (no brackets)
  std::uint16_t peer_port = 0;
  std::map<std::string, std::string> params;  // `{name}` segments, percent-decoded
  unsigned version = 11;                      // 10 for HTTP/1.0, 11 for HTTP/1.1
  // The connection's place in the server's registry: a WebSocket session
  // marks it identified once its peer has proved who it is.
  ConnectionSlot connection;
  // Set by the server while the request is handled: true once the client has
  // closed or reset its connection; while the client stays (or once it has
  // sent more), it waits until cancelled and then gives false. A route that
  // makes its client wait races its work with this and drops a request
  // nobody waits for any more. Empty for a request not read from a socket.
  std::function<boost::asio::awaitable<bool>()> client_gone;

  // First header of that name, any case.
  std::optional<std::string> header(std::string_view name) const;
  // Value of a cookie from the Cookie header(s), or nothing.
  std::optional<std::string> cookie(std::string_view name) const;
};

// Takes over a connection after its request was read: the server writes
// nothing for such a response and forgets the connection; the callback owns
// it (server-sent events, WebSocket). Runs in the connection's task, so
// stopping the server cancels it too.
using UpgradeHandler = std::function<boost::asio::awaitable<void>(RawConnection, Request)>;

struct Response {
  int status = 200;
  HeaderList headers;  // Content-Length is the server's; "Connection: close" is honoured
  std::string body;
  // Set: the body instead of `body`, written from the shared bytes as they
  // are, so a large text many requests share (the state snapshot) is never
  // copied per request. The text must not change while it is shared.
  std::shared_ptr<const std::string> shared_body;
  UpgradeHandler upgrade;  // set: see UpgradeHandler; status, headers and body unused

  static Response json(int status, std::string body);  // Content-Type application/json
  static Response text(int status, std::string body);  // text/plain; charset=utf-8
  static Response bytes(int status, std::string content_type, std::string body);
  static Response shared(int status, std::string content_type, std::shared_ptr<const std::string> body);
  static Response empty(int status);
  static Response take_over(UpgradeHandler upgrade);
  // No answer at all: the server closes the connection (its client left).
  static Response close_unanswered();

  Response& with_header(std::string name, std::string value) &;
  Response&& with_header(std::string name, std::string value) &&;
  std::optional<std::string> header(std::string_view name) const;
};

// Status line and headers of `response`, ended by the empty line, without
// Content-Length: for a route that took over the connection and streams its
// body until it closes (server-sent events).
std::string format_response_head(const Response& response);

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// Runs around every answer of the router, the 404, 405 and fallback included
// (the central's access guard): calls `next` or answers on its own.
using Guard = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

// Whether a route reads a request body. The server decides the route from
// the head and buffers a body only for a route that takes one; any other
// body is never held in memory (a short one is read and dropped, a longer
// one ends the connection after the answer).
enum class RequestBody { kNone, kTaken };

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // One handler per method and pattern; registering the same pair twice, or
  // two patterns that differ only in their parameter names, is a programming
  // error.
  // Without a RequestBody, POST, PUT and PATCH routes take a body and the
  // others do not.
  Router& add(std::string_view method, std::string_view pattern, Handler handler);
  Router& add(std::string_view method, std::string_view pattern, RequestBody body, Handler handler);
  // Answers paths that no pattern fits (a known path with another method
  // still gets the 405). Without it, the 404 answer. It takes no body unless
  // told.
  Router& set_fallback(Handler handler);
  Router& set_fallback(RequestBody body, Handler handler);
  Router& set_guard(Guard guard);
  // Answers of this router for a path outside the table (default: 404, empty
  // body), a known path with another method (default: 405, empty body; the
  // Allow header is always added) and a handler that threw (default: 500,
  // empty body).
  Router& set_not_found(Response response);
  Router& set_method_not_allowed(Response response);
  Router& set_internal_error(Response response);

  // Finds the route, fills request.params and runs the handler (behind the
  // guard). HEAD without a HEAD route runs the GET route; the server drops the
  // body. A handler that throws gives the internal error answer and a WARN
  // log line; cancellation of the calling task propagates.
  boost::asio::awaitable<Response> dispatch(Request& request) const;

  // Whether the answer to `request` (its method and path) reads a body;
  // fills request.params as dispatch does.
  bool takes_body(Request& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tvm::net
