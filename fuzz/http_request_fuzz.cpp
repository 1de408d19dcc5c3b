// Fuzz target for what the HTTP server takes from a request line and headers
// before any handler runs: the path against a route table with {name}
// segments, the query string and the Cookie header. Matching never fails:
// every target gets one of the table's answers, parameters are never empty,
// and decoded query texts are valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/utf8.h"
#include "net/query_string.h"
#include "net/router.h"

namespace asio = boost::asio;
using namespace tvm::net;

namespace {

Handler answer(int status) {
  return [status](Request& r) -> asio::awaitable<Response> {
    for (const auto& [name, value] : r.params) {
      if (value.empty()) __builtin_trap();
    }
    co_return Response::empty(status);
  };
}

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

asio::awaitable<void> dispatch_into(Request& request, int& status) {
  status = (co_await table().dispatch(request)).status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // "METHOD target\ncookie"
  const std::size_t blank = input.find(' ');
  const std::size_t line = input.find('\n');
  Request request;
  request.method = std::string(input.substr(0, blank));
  const std::string_view target =
      blank == std::string_view::npos
          ? std::string_view{}
          : input.substr(blank + 1, line == std::string_view::npos ? line : line - blank - 1);
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = parse_query(target.substr(question + 1));
  for (const auto& [name, value] : request.query) {
    if (!tvm::base::is_valid_utf8(name) || !tvm::base::is_valid_utf8(value)) __builtin_trap();
  }
  if (percent_decode(target, true).size() > target.size()) __builtin_trap();
  if (line != std::string_view::npos) {
    request.headers.emplace_back("Cookie", std::string(input.substr(line + 1)));
    (void)request.cookie("vondra_session");
  }

  asio::io_context context;
  int status = 0;
  asio::co_spawn(context, dispatch_into(request, status), asio::detached);
  context.run();
  if (status < 200 || (status > 205 && status != 404 && status != 405)) __builtin_trap();
  return 0;
}
