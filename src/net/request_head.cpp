/*
 * Checks a request's head against the framing rules and turns it into the router's Request without
 * reading the body. parse_request_head feeds the bytes to Beast's header-only parser, collects the
 * fields and runs request_head_refusal on them; when that passes, it builds the Request with
 * request_from_head and notes whether, and how long, a body follows.
 */
#include "net/request_head.h"

#include "base/text.h"
#include "net/query_string.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <utility>

namespace tvm::net {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The target's path: origin form as is; absolute form ("http://host/p?q")
// loses its scheme and authority.
std::string_view target_path_and_query(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && ascii_iequals(target.substr(0, scheme.size()), scheme)) {
      const std::size_t slash = target.find('/', scheme.size());
      return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target;
}

}  // namespace

std::optional<int> request_head_refusal(unsigned version, const HeaderList& headers) {
  std::size_t hosts = 0;
  std::size_t encodings = 0;
  bool chunked_only = false;
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    if (ascii_iequals(name, "Host")) {
      ++hosts;
    } else if (ascii_iequals(name, "Transfer-Encoding")) {
      ++encodings;
      // Only the last field's value survives here, which is enough: a second Transfer-Encoding
      // field is refused anyway through encodings > 1.
      chunked_only = ascii_iequals(base::trim_blanks(value), "chunked");
    } else if (ascii_iequals(name, "Content-Length")) {
      has_length = true;
    }
  }
  if (hosts > 1 || (hosts == 0 && version >= 11)) return 400;
  // Anything but one plain "chunked" leaves the body's end to guesswork:
  // taken as body-less, its bytes would run as a second request.
  if (encodings > 0 && (encodings > 1 || !chunked_only || has_length || version < 11)) return 400;
  return std::nullopt;
}

Request request_from_head(std::string_view method, std::string_view target, unsigned version,
                          HeaderList headers) {
  Request request;
  request.method = std::string(method);
  request.target = std::string(target);
  const std::string_view path_and_query = target_path_and_query(request.target);
  const std::size_t question = path_and_query.find('?');
  request.path = std::string(path_and_query.substr(0, question));
  if (question != std::string_view::npos) {
    request.query_string = std::string(path_and_query.substr(question + 1));
    request.query = parse_query(request.query_string);
  }
  request.headers = std::move(headers);
  request.version = version;
  return request;
}

ParsedHead parse_request_head(std::string_view bytes) {
  ParsedHead out;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kRequestHeaderLimit);
  // With no body limit and no eager parsing, the parser stops at the head's end, leaves the body
  // bytes unread and refuses no declared length here.
  parser.body_limit(boost::none);
  parser.eager(false);
  beast::error_code ec;
  while (!ec && !parser.is_header_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == http::error::need_more) {
      out.status = 400;  // the head never ended
      return out;
    }
    bytes.remove_prefix(used);
    // A put that consumes nothing, with no error and an unfinished head, would loop forever, so it
    // is refused instead.
    if (used == 0 && !ec && !parser.is_header_done()) {
      out.status = 400;
      return out;
    }
  }
  if (ec) {
    out.status = ec == http::error::header_limit ? 431 : 400;
    return out;
  }
  const auto& header = parser.get();
  HeaderList headers;
  for (const auto& field : header)
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  if (auto refusal = request_head_refusal(header.version(), headers)) {
    out.status = *refusal;
    return out;
  }
  out.request =
      request_from_head(header.method_string(), header.target(), header.version(), std::move(headers));
  // A parser not done after the head means a body follows; "Content-Length: 0", or neither a
  // length nor chunking, finishes it at once and leaves has_body false.
  out.has_body = !parser.is_done();
  if (out.has_body && !parser.chunked() && parser.content_length())
    out.body_length = *parser.content_length();
  return out;
}

}  // namespace tvm::net
