#pragma once
// The HTTP/1.1 server: a bound listener, and a task that accepts and serves
// its connections with a router.
//
// Binding and serving are separate so a caller can report a bind error or the
// port really bound before serving starts:
//
//   auto listener = bind_listener("127.0.0.1", 0);
//   if (!listener) return listener.error();
//   const auto port = listener->port();
//   auto task = runtime::spawn(runtime, serve(std::move(*listener), router));
//   ...
//   task.cancel();  // listener closed, live connections end
//
// One task of the run time per connection; keep-alive and pipelining;
// Expect: 100-continue is answered. Every socket is close-on-exec. The route
// is chosen from the request's head, before its body is read, and only a
// route that takes a body gets one buffered.

#include "base/result.h"
#include "net/connection_limit.h"
#include "net/router.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tvm::net {

// A bound, listening TCP socket not yet served. Move-only; closes the socket
// when dropped unserved.
class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  ~Listener();

  std::uint16_t port() const { return port_; }  // the port really bound (port 0 asked: the one chosen)
  const std::string& address() const { return address_; }  // "127.0.0.1", "::1" (no brackets)
  int native_handle() const { return fd_; }                // -1 once released

  // Gives up the socket to its server (serve); the listener is then empty.
  int release();

 private:
  friend Result<Listener> bind_listener(std::string_view address, std::uint16_t port);
  Listener(int fd, std::string address, std::uint16_t port);

  int fd_ = -1;
  std::string address_;
  std::uint16_t port_ = 0;
};

// Binds and listens on an IPv4 or IPv6 address given as text (no brackets;
// "::1", "0.0.0.0"). SO_REUSEADDR (a restart finds its port free at once
// despite connections in TIME_WAIT), IPV6_V6ONLY on IPv6 (an IPv6 listener
// never takes IPv4 traffic), close-on-exec. The error text is Portuguese and
// names the address, port and cause ("127.0.0.1:8765: endereço já em uso").
Result<Listener> bind_listener(std::string_view address, std::uint16_t port);

struct ServerOptions {
  ServerOptions() = default;

  // From the connection's start, or from the first byte of a later request,
  // until the request's header is complete; then again for its body.
  std::chrono::milliseconds header_timeout{30'000};
  // How long a kept-alive connection waits for the first byte of its next
  // request before it is closed.
  std::chrono::milliseconds idle_timeout{60'000};
  // Each answer (the 100 Continue included) must be written within this; a
  // client that stops reading is dropped.
  std::chrono::milliseconds write_timeout{30'000};
  // Larger bodies get 413 and the connection is closed.
  std::size_t body_limit = 2'097'152;
  // Concurrent connections; past it the registry makes room
  // (connection_limit.h).
  std::size_t max_connections = ConnectionLimits().max_connections;
  // Pause after an accept failure for lack of descriptors or memory that
  // closing connections could not cure.
  std::chrono::milliseconds accept_retry_delay{1'000};
  // The server's registry; empty: the server makes its own. Given by tests
  // that watch the connections come and go.
  std::shared_ptr<ConnectionRegistry> registry;
};

// Accepts connections and serves each in its own task of the run time the
// caller runs on, until cancelled, or until the listener fails for good (then
// the error). Either way the listener is closed and
// every live connection is cancelled, taken-over ones included.
// (An overload rather than a defaulted argument: g++ 12 destroys a
// coroutine's `= {}` default of a non-trivial type twice.)
boost::asio::awaitable<Result<void>> serve(Listener listener, std::shared_ptr<const Router> router,
                                           ServerOptions options);
boost::asio::awaitable<Result<void>> serve(Listener listener, std::shared_ptr<const Router> router);

}  // namespace tvm::net
