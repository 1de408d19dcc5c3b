#include "net/http_server.h"
#include "net/wire_checks.h"

#include "base/log.h"
#include "net/query_string.h"
#include "net/raw_connection.h"
#include "runtime/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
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

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Browsers' cookies stay well below this; Beast's 8 KiB default is tight.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// What a refused request may still send is read and dropped up to this much,
// so the client gets the answer instead of a reset.
constexpr std::size_t kDrainLimit = std::size_t{1024} * 1024;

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

// State shared by the accept loop and its connections: the live connection
// tasks, so stopping the server can end them.
struct ServerState {
  ServerState(std::shared_ptr<const Router> r, ServerOptions o) : router(std::move(r)), options(o) {}

  std::shared_ptr<const Router> router;
  const ServerOptions options;
  std::mutex mutex;
  // Empty handle between the spawn call and the line after it.
  std::map<std::uint64_t, std::optional<runtime::TaskHandle<void>>> connections;
  std::uint64_t next_id = 0;

  void forget(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    connections.erase(id);
  }

  void cancel_all() {
    std::map<std::uint64_t, std::optional<runtime::TaskHandle<void>>> live;
    {
      std::lock_guard<std::mutex> lock(mutex);
      live.swap(connections);
    }
    for (const auto& [id, handle] : live) {
      if (handle) handle->cancel();
    }
  }
};

bool asks_to_close(const Response& response) {
  const auto value = response.header("Connection");
  return value && ascii_iequals(*value, "close");
}

// The target's path: origin form as is; absolute form ("http://host/p?q")
// loses its scheme and authority.
std::string_view target_path_and_query(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && ascii_iequals(target.substr(0, scheme.size()), scheme)) {
      const std::size_t slash = target.find('/', scheme.size());
      return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target;
}

Request make_request(http::request<http::string_body>&& message, const tcp::endpoint& peer) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  const std::string_view path_and_query = target_path_and_query(request.target);
  const std::size_t question = path_and_query.find('?');
  request.path = std::string(path_and_query.substr(0, question));
  if (question != std::string_view::npos) {
    request.query_string = std::string(path_and_query.substr(question + 1));
    request.query = parse_query(request.query_string);
  }
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  request.peer_ip = peer.address().to_string();
  request.peer_port = peer.port();
  request.version = message.version();
  return request;
}

class Connection {
 public:
  Connection(std::shared_ptr<ServerState> state, tcp::socket socket, tcp::endpoint peer)
      : state_(std::move(state)), stream_(std::move(socket)), peer_(std::move(peer)) {}

  asio::awaitable<void> run() {
    const ServerOptions& options = state_->options;
    for (bool first = true;; first = false) {
      // Between requests the client may think as long as the idle time-out;
      // once it starts one, the header time-out runs.
      if (!first && buffer_.size() == 0) {
        stream_.expires_after(options.idle_timeout);
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kTuple);
        if (ec) co_return;
        buffer_.commit(n);
      }

      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(options.body_limit);
      stream_.expires_after(options.header_timeout);
      if (auto [ec, n] = co_await http::async_read_header(stream_, buffer_, parser, kTuple); ec) {
        if (ec == http::error::header_limit) {
          co_await refuse(431, "");
        } else if (ec == http::error::body_limit) {  // a declared length already too large
          co_await refuse(413, kBodyTooLarge);
        } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          co_await refuse(400, "");
        }
        co_return;
      }

      if (!parser.is_done()) {
        const auto expect = parser.get()[http::field::expect];
        if (parser.get().version() >= 11 && ascii_iequals(expect, "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          if (auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple); ec)
            co_return;
        }
        stream_.expires_after(options.header_timeout);
        if (auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, kTuple); ec) {
          if (ec == http::error::body_limit) co_await refuse(413, kBodyTooLarge);
          co_return;
        }
      }
      stream_.expires_never();

      const bool client_keeps_alive = parser.keep_alive();
      Request request = make_request(parser.release(), peer_);
      Response response = co_await state_->router->dispatch(request);

      if (response.upgrade) {
        const auto pending = buffer_.data();
        RawConnection raw{stream_.release_socket(),
                          std::string(static_cast<const char*>(pending.data()), pending.size())};
        UpgradeHandler upgrade = std::move(response.upgrade);
        co_await upgrade(std::move(raw), std::move(request));
        co_return;
      }

      const bool keep_alive = client_keeps_alive && !asks_to_close(response);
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
    http::response<http::string_body> message;
    message.version(version == 10 ? 10 : 11);
    message.result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers) message.insert(name, value);
    const bool bodiless_status =
        response.status / 100 == 1 || response.status == 204 || response.status == 304;
    if (!bodiless_status) {
      message.content_length(response.body.size());
      message.body() = std::move(response.body);
    }
    message.keep_alive(keep_alive);
    http::response_serializer<http::string_body> serializer(message);
    if (head || bodiless_status) {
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
};

asio::awaitable<void> serve_connection(std::shared_ptr<ServerState> state, std::uint64_t id, UniqueFd fd,
                                       bool v6) {
  struct Forget {
    ServerState& state;
    std::uint64_t id;
    ~Forget() { state.forget(id); }
  } forget{*state, id};

  // Created here so the socket's executor is this task's strand, which the
  // stream's time-out timer relies on.
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  socket.assign(v6 ? tcp::v6() : tcp::v4(), fd.get(), ec);
  if (ec) co_return;
  fd.release();
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  Connection connection(state, std::move(socket), peer);
  co_await connection.run();
}

bool is_transient_accept_error(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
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
  runtime::Runtime* runtime = co_await runtime::this_runtime();
  assert(runtime && "serve outside the run time");
  const bool v6 = listener.address().find(':') != std::string::npos;
  const std::string shown = endpoint_text(listener.address(), listener.port());

  tcp::acceptor acceptor(co_await asio::this_coro::executor);
  UniqueFd listening(listener.release());
  boost::system::error_code ec;
  acceptor.assign(v6 ? tcp::v6() : tcp::v4(), listening.get(), ec);
  if (ec) co_return make_error(fmt::format("{}: {}", shown, ec.message()));
  listening.release();

  auto state = std::make_shared<ServerState>(std::move(router), options);
  // However serving ends (cancelled, or the listener failed), no connection
  // outlives it.
  struct EndConnections {
    ServerState& state;
    // NOLINTNEXTLINE(bugprone-exception-escape): only a broken mutex throws, which ends the process anyway
    ~EndConnections() { state.cancel_all(); }
  } end_connections{*state};

  for (;;) {
    co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::use_awaitable);
    // accept4 rather than Asio's accept: the socket must be close-on-exec
    // from its first instant, before any child process can inherit it.
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (is_transient_accept_error(err)) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        co_await runtime::sleep_for(options.accept_retry_delay);
        continue;
      }
      co_return make_error(fmt::format("{}: falha ao aceitar conexão: {}", shown, describe_errno(err)));
    }
    std::uint64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      id = state->next_id++;
      state->connections.emplace(id, std::nullopt);
    }
    auto handle = runtime::spawn(*runtime, serve_connection(state, id, UniqueFd(fd), v6));
    std::lock_guard<std::mutex> lock(state->mutex);
    if (auto it = state->connections.find(id); it != state->connections.end()) it->second = std::move(handle);
  }
}

}  // namespace tvm::net
