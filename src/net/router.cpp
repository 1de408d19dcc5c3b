/*
 * Matches requests to handlers by method and path pattern, and builds the Responses they return.
 * add splits each pattern into literal and {name} segments and files every method under one Route
 * per shape. choose splits the request path the same way and keeps the fitting route whose literal
 * comes leftmost where candidates differ. It then fills params and picks the method's handler,
 * GET's for HEAD, or else a 405 with Allow; when no route fits, the fallback or the 404 answers.
 * takes_body and dispatch both run choose on the same Request, and dispatch turns a handler's
 * exception into the internal-error response.
 */
#include "net/router.h"

#include "base/log.h"
#include "base/text.h"
#include "net/query_string.h"
#include "net/raw_connection.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <exception>

namespace tvm::net {

namespace asio = boost::asio;

namespace {

// Header names compare without regard to ASCII case; when a header is repeated, the first one's
// value is returned.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

// "/a/b/" -> {"a", "b", ""}: the empty last segment keeps "/api" and "/api/"
// apart.
std::vector<std::string_view> split_path(std::string_view path) {
  // The first character is dropped unread, so the path must start with '/', which choose checks
  // and add asserts. "/a//b" gives {"a", "", "b"}.
  std::vector<std::string_view> out;
  path.remove_prefix(1);
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

struct Segment {
  // Set when the pattern part is "{name}" with at least one character between the braces; "{}"
  // stays a literal.
  bool param = false;
  std::string text;  // the literal, or the parameter's name
};

struct MethodEntry {
  std::string method;
  Handler handler;
  bool takes_body = false;
};

// Patterns that differ only in parameter names share one Route, whose methods list holds every
// method registered on that shape.
struct Route {
  std::string pattern;
  std::vector<Segment> segments;
  std::vector<MethodEntry> methods;  // in registration order
};

// The handler chosen for a request, and whether it reads a body.
struct Choice {
  Handler handler;
  bool takes_body = false;
};

// Parameter segments compare equal whatever their names, so "/u/{id}" and "/u/{name}" share a
// shape and meet the assert in add.
bool same_shape(const Route& route, const std::vector<Segment>& segments) {
  if (route.segments.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& a = route.segments[i];
    const Segment& b = segments[i];
    if (a.param != b.param || (!a.param && a.text != b.text)) return false;
  }
  return true;
}

bool fits(const Route& route, const std::vector<std::string_view>& parts) {
  if (route.segments.size() != parts.size()) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Segment& s = route.segments[i];
    // A parameter fits any non-empty segment, and an empty segment fits only an empty literal, so
    // "/api/" fits the pattern "/api/" but not "/api/{x}".
    if (s.param ? parts[i].empty() : s.text != parts[i]) return false;
  }
  return true;
}

// True when `a` has a literal at the leftmost position where the two differ.
bool more_specific(const Route& a, const Route& b) {
  // Both routes fit the same parts, so their lengths match. For "/u/me", the pattern "/u/me" beats
  // "/u/{id}" at index 1; when no position differs, false keeps the earlier route.
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
  }
  return false;
}

Handler answer_with(Response response) {
  return [response = std::move(response)](Request&) -> asio::awaitable<Response> { co_return response; };
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  return find_header(headers, name);
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Every Cookie header is searched. Pairs split at ';' and the first '=', blanks are trimmed,
    // and the name is compared with exact case. For "a=1; b = 2", the name "b" gives "2"; a pair
    // without '=' is skipped.
    if (!ascii_iequals(key, "cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string_view pair = base::trim_blanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      const std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos && base::trim_blanks(pair.substr(0, eq)) == name) {
        return std::string(base::trim_blanks(pair.substr(eq + 1)));
      }
    }
  }
  return std::nullopt;
}

Response Response::json(int status, std::string body) {
  return bytes(status, "application/json", std::move(body));
}

Response Response::text(int status, std::string body) {
  return bytes(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::bytes(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::shared(int status, std::string content_type, std::shared_ptr<const std::string> body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.shared_body = std::move(body);
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::take_over(UpgradeHandler upgrade) {
  Response r;
  r.upgrade = std::move(upgrade);
  return r;
}

Response Response::close_unanswered() {
  // Taken over and dropped at once: the socket closes with the connection.
  return take_over([](RawConnection, Request) -> boost::asio::awaitable<void> { co_return; });
}

Response& Response::with_header(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// The rvalue overload lets a chain on a temporary, such as Response::text(...).with_header(...),
// move the response along instead of copying it.
Response&& Response::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

std::optional<std::string> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

std::string format_response_head(const Response& response) {
  // The reason phrase comes from Beast's table for the status, so 404 gives "HTTP/1.1 404 Not
  // Found". Headers are written as held, in order, and nothing such as Content-Length is added
  // here.
  const auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(response.status));
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\n", response.status, std::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : response.headers)
    fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, value);
  out += "\r\n";
  return out;
}

struct Router::Impl {
  std::vector<Route> routes;
  Handler fallback;
  bool fallback_takes_body = false;
  Guard guard;
  Response not_found = Response::empty(404);
  Response method_not_allowed = Response::empty(405);
  Response internal_error = Response::empty(500);

  // The handler that answers `request`, params filled in.
  Choice choose(Request& request) const {
    const Route* best = nullptr;
    // A path that does not start with '/', such as "*" or an empty one, never reaches the routes
    // and goes to the fallback or the 404.
    if (!request.path.empty() && request.path.front() == '/') {
      const std::vector<std::string_view> parts = split_path(request.path);
      for (const Route& route : routes) {
        if (fits(route, parts) && (!best || more_specific(route, *best))) best = &route;
      }
      if (best) {
        // Cleared because takes_body and dispatch both choose on the same Request; without this,
        // params from an earlier choice would remain.
        request.params.clear();
        for (std::size_t i = 0; i < parts.size(); ++i) {
          // Values are percent-decoded but '+' is kept, so a segment "a%20b+c" becomes "a b+c".
          if (best->segments[i].param)
            request.params[best->segments[i].text] = percent_decode(parts[i], false);
        }
      }
    }
    // With no route, the fallback answers whatever the method is; without a fallback, the stored
    // 404 answers.
    if (!best)
      return fallback ? Choice{fallback, fallback_takes_body} : Choice{answer_with(not_found), false};

    const MethodEntry* get = nullptr;
    for (const MethodEntry& entry : best->methods) {
      if (entry.method == request.method) return Choice{entry.handler, entry.takes_body};
      if (entry.method == "GET") get = &entry;
    }
    // HEAD goes to GET's handler only when HEAD itself is not registered, since an exact match has
    // already returned above.
    if (request.method == "HEAD" && get) return Choice{get->handler, get->takes_body};

    std::string allow;
    bool has_head = false;
    for (const MethodEntry& entry : best->methods) has_head = has_head || entry.method == "HEAD";
    for (const MethodEntry& entry : best->methods) {
      if (!allow.empty()) allow += ", ";
      allow += entry.method;
      // GET brings HEAD into Allow unless HEAD is registered itself: GET then POST gives "GET,
      // HEAD, POST".
      if (entry.method == "GET" && !has_head) allow += ", HEAD";
    }
    // A copy, so the stored 405 never collects Allow headers across calls.
    Response refused = method_not_allowed;
    refused.headers.emplace_back("Allow", std::move(allow));
    return Choice{answer_with(std::move(refused)), false};
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::add(std::string_view method, std::string_view pattern, Handler handler) {
  // Without an explicit choice, POST, PUT and PATCH routes get their body buffered and every other
  // method gets none.
  const bool sends_body = method == "POST" || method == "PUT" || method == "PATCH";
  return add(method, pattern, sends_body ? RequestBody::kTaken : RequestBody::kNone, std::move(handler));
}

Router& Router::add(std::string_view method, std::string_view pattern, RequestBody body, Handler handler) {
  assert(!pattern.empty() && pattern.front() == '/' && "a route's pattern begins with /");
  assert(handler);
  std::vector<Segment> segments;
  for (std::string_view part : split_path(pattern)) {
    const bool param = part.size() > 2 && part.front() == '{' && part.back() == '}';
    segments.push_back(Segment{param, std::string(param ? part.substr(1, part.size() - 2) : part)});
  }
  auto it = std::find_if(impl_->routes.begin(), impl_->routes.end(),
                         [&](const Route& r) { return same_shape(r, segments); });
  if (it == impl_->routes.end()) {
    impl_->routes.push_back(Route{std::string(pattern), std::move(segments), {}});
    it = std::prev(impl_->routes.end());
  }
  // These asserts vanish under NDEBUG. A release build then keeps the first pattern's parameter
  // names, and a repeated method sits behind the first, which choose always returns.
  assert(it->pattern == pattern && "two patterns differ only in their parameter names");
  assert(std::none_of(it->methods.begin(), it->methods.end(),
                      [&](const MethodEntry& m) { return m.method == method; }) &&
         "method and pattern registered twice");
  it->methods.push_back(MethodEntry{std::string(method), std::move(handler), body == RequestBody::kTaken});
  return *this;
}

Router& Router::set_fallback(Handler handler) {
  return set_fallback(RequestBody::kNone, std::move(handler));
}

Router& Router::set_fallback(RequestBody body, Handler handler) {
  impl_->fallback = std::move(handler);
  impl_->fallback_takes_body = body == RequestBody::kTaken;
  return *this;
}

bool Router::takes_body(Request& request) const {
  // Runs the same choice that dispatch will make, so params are filled in as a side effect.
  return impl_->choose(request).takes_body;
}

Router& Router::set_guard(Guard guard) {
  impl_->guard = std::move(guard);
  return *this;
}

Router& Router::set_not_found(Response response) {
  impl_->not_found = std::move(response);
  return *this;
}

Router& Router::set_method_not_allowed(Response response) {
  impl_->method_not_allowed = std::move(response);
  return *this;
}

Router& Router::set_internal_error(Response response) {
  impl_->internal_error = std::move(response);
  return *this;
}

asio::awaitable<Response> Router::dispatch(Request& request) const {
  // The exception is captured and handled after the try, since co_await cannot appear inside a
  // catch handler.
  std::exception_ptr failure;
  try {
    const Handler handler = impl_->choose(request).handler;
    // Two plain statements: g++ 12 mishandles co_await inside ?:.
    Response response;
    if (impl_->guard) {
      response = co_await impl_->guard(request, handler);
    } else {
      response = co_await handler(request);
    }
    co_return response;
  } catch (...) {
    failure = std::current_exception();
  }
  // A connection being stopped is not a handler fault.
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  // Any cancellation type other than none rethrows the original exception to the caller instead of
  // turning it into the 500.
  if (cancel.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);

  std::string what = "exceção desconhecida";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  base::log_warn(fmt::format("falha ao tratar {} {}: {}", request.method, request.path, what));
  co_return impl_->internal_error;
}

}  // namespace tvm::net
