#pragma once
// A tiny HTTP/1.1 server for the client's tests and benchmark, written on raw
// Asio so that the client is tested against something that shares none of
// its code (and none of our own server's). Keep-alive, Content-Length bodies
// only. The handler writes the raw answer, so a test can send a short body,
// stall mid-body or never answer at all.
//
// Every connection runs on the fixture's one strand: handlers need no locks
// among themselves, and the fixture may share the client's I/O context.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "base/text.h"

namespace tvm::net::testing {

namespace asio = boost::asio;

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (base::ascii_iequals(key, name)) return value;
    }
    return std::nullopt;
  }
};

// A plain answer with a Content-Length body.
inline std::string http_answer(int status, std::string_view body, std::string_view extra_headers = {}) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

// What a handler writes back.
struct Answer {
  Answer(std::string r) : raw(std::move(r)) {}  // NOLINT: a raw answer converts
  Answer(std::string r, bool s) : raw(std::move(r)), then_stall(s) {}
  std::string raw;
  bool then_stall = false;  // after writing, keep the connection open and silent
};

class RawHttpFixture {
 public:
  // std::nullopt: write nothing and keep the connection open until the peer
  // goes or the fixture stops (a peer that never answers).
  using Handler = std::function<asio::awaitable<std::optional<Answer>>(const ReceivedRequest&)>;

  RawHttpFixture(asio::io_context& io, Handler handler)
      : state_(std::make_shared<State>(asio::make_strand(io), std::move(handler))) {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->strand, accept_loop(state_), asio::detached);
  }

  ~RawHttpFixture() { stop(); }

  std::uint16_t port() const { return port_; }
  asio::strand<asio::io_context::executor_type>& strand() { return state_->strand; }

  std::vector<ReceivedRequest> received() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->received;
  }
  std::size_t connections() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->connections;
  }
  // Connections the client has closed (read gave end of stream or an error).
  std::size_t closed_by_peer() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->closed_by_peer;
  }

  // Closes the listener and every connection; waits until that is done. Not
  // from a thread of the I/O context.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    std::promise<void> done;
    asio::post(state_->strand, [state = state_, &done] {
      state->stopping = true;
      boost::system::error_code ec;
      state->acceptor.close(ec);
      for (auto& socket : state->sockets) socket.close(ec);
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  struct State {
    State(asio::strand<asio::io_context::executor_type> s, Handler h)
        : strand(std::move(s)), acceptor(strand), handler(std::move(h)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::ip::tcp::acceptor acceptor;
    Handler handler;
    std::list<asio::ip::tcp::socket> sockets;  // strand only
    bool stopping = false;                     // strand only
    mutable std::mutex mutex;
    std::vector<ReceivedRequest> received;
    std::size_t connections = 0;
    std::size_t closed_by_peer = 0;
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    for (;;) {
      asio::ip::tcp::socket socket(state->strand);
      boost::system::error_code ec;
      co_await state->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || state->stopping) co_return;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        ++state->connections;
      }
      state->sockets.push_back(std::move(socket));
      asio::co_spawn(state->strand, serve(state, std::prev(state->sockets.end())), asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<State> state,
                                     std::list<asio::ip::tcp::socket>::iterator it) {
    asio::ip::tcp::socket& socket = *it;
    std::string buffer;
    boost::system::error_code ec;
    for (;;) {
      const std::size_t head = co_await asio::async_read_until(
          socket, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      ReceivedRequest request = parse_head(std::string_view(buffer).substr(0, head));
      buffer.erase(0, head);
      std::size_t length = 0;
      if (auto cl = request.header("Content-Length")) length = std::stoul(*cl);
      if (buffer.size() < length) {
        co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                  asio::transfer_exactly(length - buffer.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->received.push_back(request);
      }
      std::optional<Answer> answer = co_await state->handler(request);
      if (state->stopping) break;
      if (answer) {
        co_await asio::async_write(socket, asio::buffer(answer->raw),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      if (!answer || answer->then_stall) {
        // Never answers: wait for the peer to go away (or the fixture to stop).
        char byte;
        co_await socket.async_read_some(asio::buffer(&byte, 1),
                                        asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
    }
    if (!state->stopping) {
      std::lock_guard<std::mutex> lock(state->mutex);
      ++state->closed_by_peer;
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    if (!state->stopping) state->sockets.erase(it);
  }

  static ReceivedRequest parse_head(std::string_view head) {
    ReceivedRequest out;
    auto next_line = [&head]() {
      const auto end = head.find("\r\n");
      std::string_view line = head.substr(0, end);
      head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
      return line;
    };
    std::string_view start = next_line();
    const auto first = start.find(' ');
    const auto second = start.find(' ', first + 1);
    out.method = std::string(start.substr(0, first));
    out.target = std::string(start.substr(first + 1, second - first - 1));
    for (std::string_view line = next_line(); !line.empty(); line = next_line()) {
      const auto colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      out.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return out;
  }

  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

// Handler for a fixed answer.
inline RawHttpFixture::Handler answer_with(Answer answer) {
  return [answer = std::move(answer)](const ReceivedRequest&) -> asio::awaitable<std::optional<Answer>> {
    co_return answer;
  };
}

}  // namespace tvm::net::testing
