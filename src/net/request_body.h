#pragma once
// The taking of a request's JSON body as a record, and of its query string,
// for the handlers of both web servers (the central's API and the agent's
// page): what is refused, with the plain texts sent before any handler acts.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "net/router.h"
#include "records/requests.h"

namespace tvm::net {

// The most a handler reads of a JSON body; the servers' own limit is the same.
inline constexpr std::size_t kBodyLimit = 2'097'152;

// The plain-text refusal of a body that could not be taken (415, 400, 422).
Response body_refusal(const records::BodyFailure& failure);

namespace detail {
// The body as the records' readers see it, or the 413 refusal of one past
// kBodyLimit; `content_type` holds the header's text for the call.
Expected<records::BodyRequest, Response> body_view(const Request& request,
                                                   std::optional<std::string>& content_type);
}  // namespace detail

// The request's body read as T: Content-Type application/json (or
// application/...+json), at most kBodyLimit bytes, valid JSON that fits T.
// Otherwise the refusal to send as it is.
template <class T>
Expected<T, Response> take_body(const Request& request) {
  std::optional<std::string> content_type;
  const auto view = detail::body_view(request, content_type);
  if (!view.ok()) return view.error();
  auto read = records::read_request_body<T>(*view);
  if (!read.ok()) return body_refusal(read.error());
  return std::move(read).value();
}

// The 400 "Failed to deserialize query string: ..." refusal of a request
// whose query string does not read as names and texts (bytes that are not
// UTF-8 once decoded); nothing when request.query holds it as it came. For
// the handlers that read the query.
std::optional<Response> query_refusal(const Request& request);

}  // namespace tvm::net
