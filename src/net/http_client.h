#pragma once
// The program's HTTP client: libcurl's multi interface driven by the run
// time's I/O context, one awaitable call per exchange. Hundreds of requests
// can be in flight at once without a thread each: curl's sockets and timer
// are waited on by Asio, and every curl call runs on the client's own strand.
//
// Failures are values (HttpError). Their texts never carry the URL, the host
// or credentials, so callers may show and log them as they are.

#include "net/http_url.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tvm::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Per client. Proxies come from the environment, as curl reads them
// (http_proxy, https_proxy, all_proxy, no_proxy). TLS checks peers against
// the system's certificate store.
struct HttpClientSettings {
  HttpHeaders default_headers;  // sent with every request, before the request's own
  std::chrono::milliseconds connect_timeout{1500};
  std::chrono::seconds idle_timeout{30};  // pooled connections idle longer than this are closed
  bool follow_redirects = false;
  // false: connect directly whatever the environment names (a probe of this
  // machine's own loopback port must never go through a proxy).
  bool use_proxy = true;
};

struct HttpRequest {
  std::string method = "GET";
  HttpUrl url;
  HttpHeaders headers;
  // Basic authentication (user, password): sent when at least one of the two
  // is not empty, as given ("user:" / ":pass" when the other is empty).
  std::optional<std::pair<std::string, std::string>> basic_auth;
  std::string body;                      // sent when not empty (or when the method is POST/PUT/PATCH)
  std::chrono::milliseconds timeout{0};  // whole exchange, connect to last body byte; 0: none
  std::size_t body_limit = std::numeric_limits<std::size_t>::max();  // fails at the first byte past it
  bool status_only = false;  // stop once the status line and headers are in; the body stays empty
  // The same for a final status outside 200..299 only: its body is neither
  // waited for nor read, so an error page that never ends cannot hold the call.
  bool success_body_only = false;
  // When set, each piece of the body is handed here as it arrives instead of
  // being kept in the response (whose body then stays empty); body_limit
  // still counts the bytes handed over. Returning false ends the exchange
  // there, as a success: a caller that found what it looks for (a marker in
  // a page) need not wait for, or hold, the rest. Runs on the client's strand:
  // keep it short and do not await in it.
  std::function<bool(std::string_view piece)> on_body_piece;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response, in order, names as received
  std::string body;

  // The first header of that name (any case), or "" when absent.
  std::string header(std::string_view name) const;
};

enum class HttpErrorKind {
  Timeout,    // the request's time-out (or the connect time-out) elapsed
  Connect,    // name not resolved, host unreachable, connection refused, proxy unreachable
  Builder,    // the request could not be built (bad URL part, bad header)
  Request,    // any other failure while sending or waiting for the answer (incl. cancellation)
  Body,       // failure while reading the body
  BodyLimit,  // the body went past body_limit
  Decode,     // the body could not be decoded (content encoding)
};

struct HttpError {
  HttpErrorKind kind;
  // Begins "error sending request" (Timeout, Connect, Request), "error
  // decoding response body" (Body, BodyLimit, Decode) or "builder error"
  // (Builder). Never carries the URL, the host or credentials.
  std::string text;
  // The response's status when the failure came after its headers (Body,
  // BodyLimit, Decode), so a caller can still tell a refused login from an
  // oversized document; 0 otherwise.
  int status = 0;
};

using HttpOutcome = std::variant<HttpResponse, HttpError>;

class HttpClient {
 public:
  explicit HttpClient(boost::asio::io_context& io, HttpClientSettings settings = {});
  // Transfers still in flight end with a Request error.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. Callable from any task on any thread, any number at once;
  // the call keeps what it needs, so the client may go before it ends (it
  // then ends with a Request error). Cancelling the awaiting task aborts the
  // transfer: its connection is dropped and the call ends with a Request error.
  boost::asio::awaitable<HttpOutcome> send(HttpRequest request);

  const HttpClientSettings& settings() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tvm::net
