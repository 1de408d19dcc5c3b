// Fuzz target for what the HTTP server takes from a request's head before
// any handler runs and before a byte of its body is read: the head parsed
// with the server's parser settings and checked for ambiguous framing (Host,
// Transfer-Encoding, Content-Length), then the path against a route table
// with {name} segments, the query string and the Cookie header. Invariants:
// an accepted head has exactly one way to find its body's end; matching
// never fails, every target gets one of the table's answers, parameters are
// never empty, and decoded query texts are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#ifndef TVM_FUZZ_WITHOUT_DISPATCH
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#endif

#include "base/utf8.h"
#include "net/query_string.h"
#include "net/request_head.h"
#include "net/router.h"

namespace asio = boost::asio;
using namespace tvm::net;

namespace {

#ifdef TVM_FUZZ_WITHOUT_DISPATCH
// clang 14 fails on Asio's co_spawn ("cannot represent a difference across
// sections"): under libFuzzer the route is found without running a handler.
Handler answer(int) {
  return [](Request&) { return asio::awaitable<Response>(); };
}
#else
Handler answer(int status) {
  return [status](Request& r) -> asio::awaitable<Response> {
    for (const auto& [name, value] : r.params) {
      if (value.empty()) __builtin_trap();
    }
    co_return Response::empty(status);
  };
}
#endif

const Router& table() {
  static const Router router = [] {
    Router r;
    r.add("GET", "/", answer(200))
        .add("GET", "/api/", answer(201))
        .add("POST", "/api/rooms/bulk", answer(202))
        .add("DELETE", "/api/rooms/{id}", answer(203))
        .add("POST", "/api/incidents/{id}/ack", answer(204))
        .add("GET", "/a/{x}/{y}", answer(205));
    return r;
  }();
  return router;
}

#ifndef TVM_FUZZ_WITHOUT_DISPATCH
asio::awaitable<void> dispatch_into(Request& request, int& status) {
  status = (co_await table().dispatch(request)).status;
}
#endif

std::size_t count_fields(const Request& request, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [key, value] : request.headers) n += ascii_iequals(key, name) ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ParsedHead head = parse_request_head(input);
  if (head.status != 0) {
    if (head.status != 400 && head.status != 431) __builtin_trap();
    return 0;
  }
  Request& request = head.request;
  // One Host (none only on HTTP/1.0); a body framed by chunked alone or by a
  // length alone.
  const std::size_t hosts = count_fields(request, "Host");
  if (hosts > 1 || (hosts == 0 && request.version >= 11)) __builtin_trap();
  const std::size_t encodings = count_fields(request, "Transfer-Encoding");
  if (encodings > 1 || (encodings == 1 && count_fields(request, "Content-Length") != 0)) __builtin_trap();
  if (head.has_body && encodings == 0 && !head.body_length) __builtin_trap();

  for (const auto& [name, value] : request.query) {
    if (!tvm::base::is_valid_utf8(name) || !tvm::base::is_valid_utf8(value)) __builtin_trap();
  }
  if (percent_decode(request.target, true).size() > request.target.size()) __builtin_trap();
  (void)request.cookie("vondra_session");

  const bool takes_body = table().takes_body(request);
  if (takes_body && request.method != "POST") __builtin_trap();
  for (const auto& [name, value] : request.params) {
    if (value.empty()) __builtin_trap();
  }
#ifndef TVM_FUZZ_WITHOUT_DISPATCH

  asio::io_context context;
  int status = 0;
  asio::co_spawn(context, dispatch_into(request, status), asio::detached);
  context.run();
  if (status < 200 || (status > 205 && status != 404 && status != 405)) __builtin_trap();
#endif
  return 0;
}
