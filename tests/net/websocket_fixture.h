#pragma once
// A run time per test and WebSocket servers on 127.0.0.1, port 0: an echo
// server, and a scripted one that hands every accepted connection to the
// test, which then reads and acts on the server's side itself.

#include "net/http_server.h"
#include "net/websocket.h"
#include "net/websocket_server.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/unbounded_queue.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvm::net::testing {

// What a test holds of one accepted connection.
struct ServerSide {
  WsLink link;
  // Dropping it ends the server's session, which drops the connection
  // without a close frame.
  runtime::OneShot<bool>::Sender keep;
};

// A client frame as a browser would send it: masked, any length.
inline std::string masked_frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
  std::string frame;
  frame += static_cast<char>((fin ? 0x80 : 0) | opcode);
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
  return frame;
}

inline std::string describe(const WsEvent& event) {
  struct Show {
    std::string operator()(const WsMessage& m) const {
      return fmt::format("{} ({} bytes)", m.binary ? "binary" : "text", m.data.size());
    }
    std::string operator()(const WsControl& c) const {
      return fmt::format("{} '{}'", c.kind == WsControlKind::kPing ? "ping" : "pong", c.payload);
    }
    std::string operator()(const WsClosed& c) const {
      return fmt::format("closed {} '{}'", c.code ? std::to_string(*c.code) : "-", c.reason);
    }
    std::string operator()(const WsError& e) const {
      return fmt::format("error {} '{}'", static_cast<int>(e.kind), e.text);
    }
  };
  return std::visit(Show{}, event);
}

// Echoes every data message until the connection ends. An echo has nobody
// to identify: every peer is admitted at once, to the full message limit.
inline boost::asio::awaitable<void> echo_session(WsConnection ws, Request) {
  ws.admit();
  for (;;) {
    WsEvent event = co_await ws.read();
    if (auto* m = std::get_if<WsMessage>(&event)) {
      if (m->binary) {
        (void)co_await ws.send_binary(std::move(m->data));
      } else {
        (void)co_await ws.send_text(std::move(m->data));
      }
    } else if (!std::holds_alternative<WsControl>(event)) {
      co_return;
    }
  }
}

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime_ = runtime::build_runtime(); }
  void TearDown() override {
    for (auto& server : servers_) server.cancel();
    for (auto& server : servers_) (void)runtime::block_on(*runtime_, server.join());
    servers_.clear();
    accepted_.reset();
    runtime_.reset();
  }

  // Serves `session` on 127.0.0.1, port 0; the base address "ws://127.0.0.1:port".
  std::string serve(WsSessionHandler session, WsServerOptions options = WsServerOptions()) {
    auto listener = bind_listener("127.0.0.1", 0);
    EXPECT_TRUE(listener.ok());
    if (!listener.ok()) return {};
    const std::uint16_t port = listener->port();
    servers_.push_back(
        runtime::spawn(*runtime_, serve_websocket(std::move(*listener), std::move(session), options)));
    return fmt::format("ws://127.0.0.1:{}", port);
  }

  std::string serve_echo(WsServerOptions options = WsServerOptions()) {
    return serve(echo_session, std::move(options));
  }

  // Every connection accepted goes to next_accepted(), admitted: the test
  // reads when it likes, and the connection reads ahead as a client's does.
  std::string serve_scripted(WsServerOptions options = WsServerOptions()) {
    auto [sender, receiver] = runtime::make_unbounded_queue<ServerSide>();
    accepted_.emplace(std::move(receiver));
    return serve(
        [sender = std::move(sender)](WsConnection ws, Request) -> boost::asio::awaitable<void> {
          ws.admit();
          auto [keep, kept] = runtime::make_oneshot<bool>();
          sender.send(ServerSide{ws.link(), std::move(keep)});
          (void)co_await kept.recv();
        },
        std::move(options));
  }

  boost::asio::awaitable<ServerSide> next_accepted() {
    std::optional<ServerSide> side = co_await accepted_->recv();
    EXPECT_TRUE(side.has_value());
    co_return std::move(*side);
  }

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime::block_on(*runtime_, std::move(work));
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::vector<runtime::TaskHandle<Result<void>>> servers_;
  std::optional<runtime::UnboundedQueue<ServerSide>::Receiver> accepted_;
};

}  // namespace tvm::net::testing
