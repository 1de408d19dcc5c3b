#include "net/http_server.h"
#include "net/as_tuple.h"
#include "net/wire_checks.h"

#include "base/log.h"
#include "net/query_string.h"
#include "net/raw_connection.h"
#include "net/request_head.h"
#include "runtime/task.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cassert>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace tvm::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// What a refused request may still send is read and dropped up to this much,
// so the client gets the answer instead of a reset.
constexpr std::size_t kDrainLimit = std::size_t{1024} * 1024;
// A body sent to a route that takes none is read and dropped, keeping the
// connection, only when it declares at most this much; a longer or chunked
// one ends the connection after the answer.
constexpr std::uint64_t kDroppedBodyLimit = 64 * 1024;

std::string describe_errno(int err) {
  switch (err) {
    case EADDRINUSE:
      return "endereço já em uso";
    case EACCES:
    case EPERM:
      return "permissão negada";
    case EADDRNOTAVAIL:
      return "endereço não disponível nesta máquina";
    case EAFNOSUPPORT:
      return "família de endereços não suportada";
    default:
      return std::generic_category().message(err);
  }
}

std::string endpoint_text(const std::string& address, std::uint16_t port) {
  return address.find(':') == std::string::npos ? fmt::format("{}:{}", address, port)
                                                : fmt::format("[{}]:{}", address, port);
}

// State shared by the accept loop and its connections.
struct ServerState {
  ServerState(std::shared_ptr<const Router> r, ServerOptions o)
      : router(std::move(r)), options(std::move(o)) {}

  std::shared_ptr<const Router> router;
  const ServerOptions options;
};

bool asks_to_close(const Response& response) {
  const auto value = response.header("Connection");
  return value && ascii_iequals(*value, "close");
}

// A parse error of the request itself (not the connection ending mid-way).
bool is_malformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

class Connection {
 public:
  Connection(std::shared_ptr<ServerState> state, tcp::socket socket, tcp::endpoint peer, ConnectionSlot slot)
      : state_(std::move(state)),
        stream_(std::move(socket)),
        peer_(std::move(peer)),
        slot_(std::move(slot)) {}

  asio::awaitable<void> run() {
    const ServerOptions& options = state_->options;
    for (bool first = true;; first = false) {
      // Between requests the client may think as long as the idle time-out;
      // once it starts one, the header time-out runs.
      if (!first && buffer_.size() == 0) {
        slot_.set_state(PeerState::kIdle);
        stream_.expires_after(options.idle_timeout);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kTuple);
        if (ec) co_return;
        buffer_.commit(n);
      }
      // A connection that has not completed a request yet stays among the
      // first to be closed for room.
      if (!first) slot_.set_state(PeerState::kBusy);

      // The head alone first: the route decides whether a body is read.
      http::request_parser<http::empty_body> head;
      head.header_limit(kRequestHeaderLimit);
      head.body_limit(boost::none);
      stream_.expires_after(options.header_timeout);
      if (auto [ec, n] = co_await http::async_read_header(stream_, buffer_, head, kTuple); ec) {
        if (ec == http::error::header_limit) {
          co_await refuse(431, "");
        } else if (is_malformed(ec)) {
          co_await refuse(400, "");
        }
        co_return;
      }
      slot_.set_state(PeerState::kBusy);

      HeaderList headers;
      for (const auto& field : head.get()) {
        headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      if (auto refusal = request_head_refusal(head.get().version(), headers)) {
        co_await refuse(*refusal, "");
        co_return;
      }
      Request request = request_from_head(head.get().method_string(), head.get().target(),
                                          head.get().version(), std::move(headers));
      request.peer_ip = peer_.address().to_string();
      request.peer_port = peer_.port();
      request.connection = slot_;
      const bool client_keeps_alive = head.keep_alive();
      bool body_left_unread = false;

      if (!head.is_done()) {
        std::optional<std::uint64_t> declared;
        if (!head.chunked() && head.content_length()) declared = *head.content_length();
        std::optional<std::uint64_t> limit;
        const bool taken = state_->router->takes_body(request);
        if (taken) {
          if (declared && *declared > options.body_limit) {
            co_await refuse(413, kBodyTooLarge);
            co_return;
          }
          if (!co_await answer_expect_continue(head)) co_return;
          limit = options.body_limit;
        } else if (declared && *declared <= kDroppedBodyLimit && !expects_continue(head)) {
          limit = kDroppedBodyLimit;  // read and dropped below
        } else {
          body_left_unread = true;  // answered, then the connection ends
        }
        if (limit) {
          http::request_parser<http::string_body> body(std::move(head));
          body.body_limit(*limit);
          stream_.expires_after(options.header_timeout);
          if (auto [ec, n] = co_await http::async_read(stream_, buffer_, body, kTuple); ec) {
            if (ec == http::error::body_limit) {
              co_await refuse(413, kBodyTooLarge);
            } else if (is_malformed(ec)) {
              co_await refuse(400, "");
            }
            co_return;
          }
          if (taken) request.body = std::move(body.get().body());
        }
      }
      stream_.expires_never();

      request.client_gone = [this] { return client_gone(); };
      Response response = co_await state_->router->dispatch(request);
      request.client_gone = nullptr;  // the socket may be handed over below

      if (response.upgrade) {
        const auto pending = buffer_.data();
        RawConnection raw{stream_.release_socket(),
                          std::string(static_cast<const char*>(pending.data()), pending.size())};
        // A taken-over peer counts as unknown until its session says who it is.
        slot_.set_state(PeerState::kUnidentified);
        UpgradeHandler upgrade = std::move(response.upgrade);
        co_await upgrade(std::move(raw), std::move(request));
        co_return;
      }

      const bool keep_alive = client_keeps_alive && !body_left_unread && !asks_to_close(response);
      const bool written =
          co_await write(std::move(response), request.method == "HEAD", request.version, keep_alive);
      if (!written || !keep_alive) {
        co_await close_gracefully();
        co_return;
      }
    }
  }

 private:
  static constexpr std::string_view kBodyTooLarge =
      "Failed to buffer the request body: length limit exceeded";

  static bool expects_continue(const http::request_parser<http::empty_body>& head) {
    return head.get().version() >= 11 && ascii_iequals(head.get()[http::field::expect], "100-continue");
  }

  // Tells a client waiting for it to send the body; false when that fails.
  asio::awaitable<bool> answer_expect_continue(const http::request_parser<http::empty_body>& head) {
    if (!expects_continue(head)) co_return true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(state_->options.write_timeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
    co_return !ec;
  }

  // While a request is handled nothing reads the socket: it turns readable
  // when the client sends more, closes (a read would give end of file) or
  // resets. Only a peek tells them apart, and a client that sent more is
  // still there: from then on this waits only for its cancellation. A client
  // that shuts down its sending side counts as gone.
  asio::awaitable<bool> client_gone() {
    if (buffer_.size() == 0) {
      tcp::socket& socket = stream_.socket();
      for (;;) {
        auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
        if (ec == asio::error::operation_aborted) co_return false;
        if (ec) co_return true;
        char byte = 0;
        const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) co_return true;
        if (n > 0) break;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return true;
      }
    }
    asio::steady_timer until_cancelled(stream_.get_executor(), asio::steady_timer::time_point::max());
    (void)co_await until_cancelled.async_wait(kTuple);
    co_return false;
  }

  // Answers a request that cannot be served and ends the connection.
  asio::awaitable<void> refuse(int status, std::string_view body) {
    Response response = body.empty() ? Response::empty(status) : Response::text(status, std::string(body));
    co_await write(std::move(response), false, 11, false);
    co_await close_gracefully();
  }

  asio::awaitable<bool> write(Response response, bool head, unsigned version, bool keep_alive) {
    assert(response.status >= 100 && response.status <= 999);
    if (!std::all_of(response.headers.begin(), response.headers.end(), valid_header)) {
      base::log_warn(fmt::format("resposta com cabeçalho inválido (status {})", response.status));
      response = Response::empty(500);
    }
    const bool bodiless_status =
        response.status / 100 == 1 || response.status == 204 || response.status == 304;
    if (response.shared_body) {
      // The shared text goes out from its own bytes: the span only points at
      // them, and `response` keeps them alive until the write ends.
      const std::string& text = *response.shared_body;
      http::response<http::span_body<const char>> message;
      fill_head(message, response, version, keep_alive);
      if (!bodiless_status) {
        message.content_length(text.size());
        message.body() = {text.data(), text.size()};
      }
      co_return co_await send(message, head || bodiless_status);
    }
    http::response<http::string_body> message;
    fill_head(message, response, version, keep_alive);
    if (!bodiless_status) {
      message.content_length(response.body.size());
      message.body() = std::move(response.body);
    }
    co_return co_await send(message, head || bodiless_status);
  }

  template <class Body>
  static void fill_head(http::response<Body>& message, const Response& response, unsigned version,
                        bool keep_alive) {
    message.version(version == 10 ? 10 : 11);
    message.result(static_cast<unsigned>(response.status));
    for (const auto& [name, value] : response.headers) message.insert(name, value);
    message.keep_alive(keep_alive);
  }

  template <class Body>
  asio::awaitable<bool> send(http::response<Body>& message, bool head_only) {
    http::response_serializer<Body> serializer(message);
    // A client that stops reading is dropped rather than held for good.
    stream_.expires_after(state_->options.write_timeout);
    if (head_only) {
      auto [ec, n] = co_await http::async_write_header(stream_, serializer, kTuple);
      co_return !ec;
    }
    auto [ec, n] = co_await http::async_write(stream_, serializer, kTuple);
    co_return !ec;
  }

  // Ends the connection after the last answer: a socket closed with unread
  // input resets the connection, and the client may then lose the answer.
  asio::awaitable<void> close_gracefully() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(state_->options.header_timeout);
    std::size_t drained = 0;
    char scratch[4096];
    while (drained < kDrainLimit) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kTuple);
      if (ec) break;
      drained += n;
    }
    stream_.close();
  }

  std::shared_ptr<ServerState> state_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  tcp::endpoint peer_;
  ConnectionSlot slot_;
};

asio::awaitable<void> serve_connection(std::shared_ptr<ServerState> state, tcp::socket socket,
                                       ConnectionSlot slot) {
  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  Connection connection(std::move(state), std::move(socket), peer, std::move(slot));
  co_await connection.run();
}

}  // namespace

Listener::Listener(int fd, std::string address, std::uint16_t port)
    : fd_(fd), address_(std::move(address)), port_(port) {}

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), address_(std::move(other.address_)), port_(other.port_) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    address_ = std::move(other.address_);
    port_ = other.port_;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::release() {
  return std::exchange(fd_, -1);
}

Result<Listener> bind_listener(std::string_view address, std::uint16_t port) {
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return make_error(fmt::format("endereço inválido: {}", address));
  const std::string shown = endpoint_text(ip.to_string(), port);
  const tcp::endpoint endpoint(ip, port);

  UniqueFd fd(::socket(endpoint.data()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
  if (fd.get() < 0) return make_error(fmt::format("{}: {}", shown, describe_errno(errno)));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (ip.is_v6() && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
      ::bind(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(fd.get(), SOMAXCONN) != 0) {
    return make_error(fmt::format("{}: {}", shown, describe_errno(errno)));
  }
  tcp::endpoint bound;
  socklen_t length = static_cast<socklen_t>(bound.capacity());
  if (::getsockname(fd.get(), bound.data(), &length) != 0) {
    return make_error(fmt::format("{}: {}", shown, describe_errno(errno)));
  }
  bound.resize(length);
  return Listener(fd.release(), ip.to_string(), bound.port());
}

asio::awaitable<Result<void>> serve(Listener listener, std::shared_ptr<const Router> router,
                                    ServerOptions options) {
  assert(router);
  std::shared_ptr<ConnectionRegistry> registry = options.registry;
  if (!registry) registry = std::make_shared<ConnectionRegistry>(options.max_connections);
  ConnectionLimits limits;
  limits.max_connections = options.max_connections;
  limits.accept_retry_delay = options.accept_retry_delay;
  auto state = std::make_shared<ServerState>(std::move(router), std::move(options));
  ConnectionHandler handler = [state](tcp::socket socket, ConnectionSlot slot) {
    return serve_connection(state, std::move(socket), std::move(slot));
  };
  co_return co_await accept_connections(std::move(listener), std::move(registry), limits, std::move(handler));
}

asio::awaitable<Result<void>> serve(Listener listener, std::shared_ptr<const Router> router) {
  return serve(std::move(listener), std::move(router), ServerOptions());
}

}  // namespace tvm::net
