#pragma once
// Stand-ins for the hosts a network scan meets, each on an address and port
// the test chooses: a vMix that wants a password, a room agent, and a host
// whose ports accept connections but never answer.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/http_server.h"
#include "net/router.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tvm::sources::testing {

class FakeHosts {
 public:
  explicit FakeHosts(runtime::Runtime& runtime) : runtime_(runtime) {}
  ~FakeHosts() {
    for (auto& task : tasks_) task.cancel();
  }
  FakeHosts(const FakeHosts&) = delete;
  FakeHosts& operator=(const FakeHosts&) = delete;

  // Serves `router` on a listener already bound (possibly in another network
  // namespace).
  void serve(net::Listener listener, std::shared_ptr<const net::Router> router) {
    tasks_.push_back(runtime::spawn(runtime_, net::serve(std::move(listener), std::move(router))));
  }

  // A Web Controller that answers every request 401.
  void vmix_asking_password(net::Listener listener) {
    auto router = std::make_shared<net::Router>();
    router->set_fallback([](net::Request&) -> boost::asio::awaitable<net::Response> {
      co_return net::Response::text(401, "Unauthorized");
    });
    serve(std::move(listener), std::move(router));
  }

  // A room agent of this system named `hostname`.
  void agent(net::Listener listener, std::string hostname) {
    auto router = std::make_shared<net::Router>();
    router->add("GET", "/agent/status", [hostname](net::Request&) -> boost::asio::awaitable<net::Response> {
      co_return net::Response::json(200,
                                    R"({"agent":"tarvo-vondra-agent","hostname":")" + hostname + R"("})");
    });
    serve(std::move(listener), std::move(router));
  }

  // Connections are completed by the kernel and then left alone: nobody
  // accepts them, nothing is ever written.
  void silent(net::Listener listener) { silent_.push_back(std::move(listener)); }

 private:
  runtime::Runtime& runtime_;
  std::vector<runtime::TaskHandle<Result<void>>> tasks_;
  std::vector<net::Listener> silent_;
};

// Binds `address`:`port`, failing the test when it cannot.
inline net::Listener bind_or_fail(const std::string& address, std::uint16_t port) {
  auto listener = net::bind_listener(address, port);
  EXPECT_TRUE(listener.ok()) << (listener.ok() ? "" : listener.error());
  if (!listener.ok()) throw std::runtime_error("bind");
  return std::move(*listener);
}

}  // namespace tvm::sources::testing
