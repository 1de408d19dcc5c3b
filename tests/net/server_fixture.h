#pragma once
// A run time per test and a server on 127.0.0.1 (or ::1), port 0.

#include "net/http_server.h"
#include "net/router.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tvm::net::testing {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = runtime::build_runtime(); }
  void TearDown() override {
    stop();
    runtime_.reset();
  }

  // Binds port 0 on `address` and serves `router`; the port really bound.
  std::uint16_t start(std::shared_ptr<const Router> router, ServerOptions options = {},
                      std::string_view address = "127.0.0.1") {
    auto listener = bind_listener(address, 0);
    EXPECT_TRUE(listener.ok()) << (listener.ok() ? "" : listener.error());
    if (!listener.ok()) return 0;
    const std::uint16_t port = listener->port();
    server_ = runtime::spawn(*runtime_, serve(std::move(*listener), std::move(router), options));
    return port;
  }

  // Cancels the server and waits for its task to end; how it ended.
  runtime::TaskEnd stop() {
    if (!server_) return runtime::TaskEnd::kCancelled;
    server_->cancel();
    auto task = std::move(*server_);
    server_.reset();
    (void)runtime::block_on(*runtime_, task.join());
    return task.end();
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime::block_on(*runtime_, std::move(work));
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::optional<runtime::TaskHandle<Result<void>>> server_;
};

}  // namespace tvm::net::testing
