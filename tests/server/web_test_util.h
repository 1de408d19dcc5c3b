#pragma once
// The central's route table served on 127.0.0.1, port 0, with a state of its
// own, and the raw requests the tests send to it.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "hub/central_state.h"
#include "net/raw_http_client.h"
#include "net/server_fixture.h"
#include "server/routes.h"

namespace tvm::server::testing {

// One request as the client writes it; a body gets its Content-Length.
inline std::string request_text(std::string_view method, std::string_view target,
                                std::string_view extra_headers = "", std::string_view body = "") {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}", method, target, extra_headers);
  if (!body.empty() || method == "POST") out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "\r\n";
  out += body;
  return out;
}

// A guard that lets everything through and counts what it saw, so a test
// of the table does not depend on who may come in.
inline net::Guard passing_guard(std::shared_ptr<std::atomic<int>> seen) {
  return [seen = std::move(seen)](net::Request& request,
                                  const net::Handler& next) -> boost::asio::awaitable<net::Response> {
    ++*seen;
    co_return co_await next(request);
  };
}

class WebTest : public net::testing::ServerTest {
 protected:
  // Serves the central's table with `options` (the guard: passing_guard
  // unless the test sets one); the port.
  std::uint16_t serve_table(RouterOptions options, net::ServerOptions server = {}) {
    if (!options.guard) options.guard = passing_guard(guard_calls_);
    port_ = start(build_router(state_, std::move(options)), std::move(server));
    return port_;
  }
  std::uint16_t serve_table() { return serve_table(RouterOptions()); }

  // One request on a fresh connection; its answer (head only for HEAD).
  std::optional<net::testing::RawResponse> exchange(std::string_view method, std::string_view target,
                                                    std::string_view extra_headers = "",
                                                    std::string_view body = "") {
    net::testing::RawClient client(port_);
    EXPECT_TRUE(client.connected());
    if (!client.send(request_text(method, target, extra_headers, body))) return std::nullopt;
    return client.read_response(method == "HEAD");
  }

  std::shared_ptr<hub::CentralState> state_ = std::make_shared<hub::CentralState>();
  std::shared_ptr<std::atomic<int>> guard_calls_ = std::make_shared<std::atomic<int>>(0);
  std::uint16_t port_ = 0;
};

}  // namespace tvm::server::testing
