#pragma once
// Stand-ins for the places alerts go (a webhook, the Telegram Bot API), served
// on 127.0.0.1: each answers every request with one status and keeps what it
// was sent, in arrival order. Used by the engine's delivery tests and by the
// central's test notice.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/http_server.h"
#include "net/router.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/watch.h"

namespace tvm::engine::testing {

struct Arrival {
  std::string path;
  std::string body;
  std::string contentType;
};

// Keeps every request it answers, in arrival order. A request whose body
// contains `holdWord` waits for release() before it is answered.
class Endpoint {
 public:
  explicit Endpoint(int status) : status_(status) {}

  net::Router router() {
    net::Router r;
    r.set_fallback(net::RequestBody::kTaken,
                   [this](net::Request& req) -> boost::asio::awaitable<net::Response> {
                     {
                       std::lock_guard<std::mutex> lock(mutex_);
                       arrivals_.push_back({req.path, req.body, req.header("Content-Type").value_or("")});
                     }
                     changed_.notify_all();
                     if (!holdWord_.empty() && req.body.find(holdWord_) != std::string::npos) {
                       runtime::Watch<bool>::Receiver gate = gate_.subscribe();
                       while (!gate.borrow()) {
                         if (!co_await gate.changed()) break;
                       }
                     }
                     co_return net::Response::json(status_, "{}");
                   });
    return r;
  }

  void hold(std::string word) { holdWord_ = std::move(word); }
  void release() { gate_.send(true); }

  // Waits (generously) until `count` requests arrived; the arrivals so far.
  std::vector<Arrival> wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return arrivals_.size() >= count; });
    return arrivals_;
  }
  std::vector<Arrival> arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }

 private:
  int status_;
  std::string holdWord_;
  runtime::Watch<bool> gate_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Arrival> arrivals_;
};

// Endpoints and their servers on one run time. The endpoints outlive their
// servers: deliveries still under way when a test body ends (after a failed
// expectation, say) must find them alive until stop() has ended the servers.
class EndpointServers {
 public:
  explicit EndpointServers(runtime::Runtime& runtime) : runtime_(runtime) {}
  ~EndpointServers() { stop(); }
  EndpointServers(const EndpointServers&) = delete;
  EndpointServers& operator=(const EndpointServers&) = delete;

  Endpoint& endpoint(int status) { return endpoints_.emplace_back(status); }

  // "http://127.0.0.1:<port>" of a new server for `endpoint`.
  std::string serve(Endpoint& endpoint) {
    auto listener = net::bind_listener("127.0.0.1", 0);
    EXPECT_TRUE(listener.ok());
    if (!listener.ok()) return "http://127.0.0.1:1";
    const std::uint16_t port = listener->port();
    servers_.push_back(runtime::spawn(
        runtime_,
        net::serve(std::move(*listener), std::make_shared<const net::Router>(endpoint.router()), {})));
    return "http://127.0.0.1:" + std::to_string(port);
  }

  // A loopback address nobody listens on.
  static std::string closed_address() {
    auto listener = net::bind_listener("127.0.0.1", 0);
    EXPECT_TRUE(listener.ok());
    return listener.ok() ? "http://127.0.0.1:" + std::to_string(listener->port()) : "http://127.0.0.1:1";
  }

  // Cancels every server and waits for each to end.
  void stop() {
    for (auto& server : servers_) server.cancel();
    for (auto& server : servers_) (void)runtime::block_on(runtime_, server.join());
    servers_.clear();
  }

 private:
  runtime::Runtime& runtime_;
  std::vector<runtime::TaskHandle<Result<void>>> servers_;
  std::deque<Endpoint> endpoints_;
};

}  // namespace tvm::engine::testing
