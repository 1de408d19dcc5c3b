#pragma once
// A stand-in HTTP server on 127.0.0.1 for the engine tests: answers each path
// with the reply the test set for it (404 for any other path) and remembers
// what it was asked. Serves destination pages, a room agent and a vMix Web
// Controller alike.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "net/http_server.h"
#include "net/router.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tvm::engine::testing {

struct SeenRequest {
  std::string path;
  std::map<std::string, std::string> query;
  std::optional<std::string> userAgent;
  std::optional<std::string> acceptLanguage;
  net::HeaderList headers;  // all of them, in arrival order

  // The first header of that name, any case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (base::ascii_iequals(key, name)) return value;
    }
    return std::nullopt;
  }
};

class StandInServer {
 public:
  using Answer = std::function<net::Response(const std::map<std::string, std::string>& query)>;

  explicit StandInServer(runtime::Runtime& runtime) {
    auto router = std::make_shared<net::Router>();
    router->set_fallback([this](net::Request& request) -> boost::asio::awaitable<net::Response> {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(SeenRequest{request.path, request.query, request.header("User-Agent"),
                                  request.header("Accept-Language"), request.headers});
      if (const auto h = handlers_.find(request.path); h != handlers_.end())
        co_return h->second(request.query);
      const auto it = replies_.find(request.path);
      co_return it == replies_.end() ? net::Response::empty(404) : it->second;
    });
    auto listener = net::bind_listener("127.0.0.1", 0);
    EXPECT_TRUE(listener.ok());
    if (!listener.ok()) return;
    port_ = listener->port();
    task_ = runtime::spawn(runtime, net::serve(std::move(*listener), std::move(router)));
  }
  ~StandInServer() { task_.cancel(); }
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  void reply(const std::string& path, net::Response response) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.insert_or_assign(path, std::move(response));
  }
  // The reply made from the query, for a path whose answer depends on it.
  void answer(const std::string& path, Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.insert_or_assign(path, std::move(answer));
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::size_t count(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const SeenRequest& r : seen_) n += r.path == path ? 1 : 0;
    return n;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::uint16_t port() const { return port_; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, net::Response> replies_;
  std::map<std::string, Answer> handlers_;
  std::vector<SeenRequest> seen_;
  std::uint16_t port_ = 0;
  runtime::TaskHandle<Result<void>> task_;
};

}  // namespace tvm::engine::testing
