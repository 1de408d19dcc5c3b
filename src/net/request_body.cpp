/*
 * Turns a failed taking of a request's JSON body or query string into the plain-text refusal a
 * handler sends. body_view checks the size and reads Content-Type before take_body passes the view
 * to the records reader, body_refusal maps that reader's failure kind to a status, and
 * query_refusal reports a query whose decoded bytes are not UTF-8.
 */
#include "net/request_body.h"

#include "net/query_string.h"

namespace tvm::net {

Response body_refusal(const records::BodyFailure& failure) {
  using Kind = records::BodyFailureKind;
  switch (failure.kind) {
    case Kind::NoJsonContentType:
      return Response::text(415, "Expected request with `Content-Type: application/json`");
    case Kind::BodyNotReadable:
      return Response::text(400, "Failed to buffer the request body: corpo ilegível");
    case Kind::Syntax:
      return Response::text(400, "Failed to parse the request body as JSON: " + failure.error.text());
    case Kind::Data:
      // Data, and any kind this switch does not name, leaves the switch and gets the 422 below.
      break;
  }
  return Response::text(422,
                        "Failed to deserialize the JSON body into the target type: " + failure.error.text());
}

namespace detail {

Expected<records::BodyRequest, Response> body_view(const Request& request,
                                                   std::optional<std::string>& content_type) {
  if (request.body.size() > kBodyLimit) {
    return Response::text(413, "Failed to buffer the request body: length limit exceeded");
  }
  content_type = request.header("Content-Type");
  records::BodyRequest view;
  if (content_type) view.content_type = *content_type;
  view.body = request.body;
  return view;
}

}  // namespace detail

std::optional<Response> query_refusal(const Request& request) {
  std::optional<std::string> why = query_unreadable(request.query_string);
  if (!why) return std::nullopt;
  return Response::text(400, "Failed to deserialize query string: " + *why);
}

}  // namespace tvm::net
