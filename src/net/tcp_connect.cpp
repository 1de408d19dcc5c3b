/*
 * Resolves a host to TCP endpoints and opens the socket an outgoing connection uses. A literal
 * address skips the resolver. A name goes to getaddrinfo on the blocking pool through
 * runtime::run_blocking, and each IPv4 or IPv6 result becomes an endpoint. open_tcp_socket creates
 * the descriptor with close-on-exec and non-blocking set at creation and hands it to an Asio
 * socket.
 */
#include "net/tcp_connect.h"

#include <unistd.h>

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <cstring>
#include <utility>

#include "runtime/task.h"

namespace tvm::net {

using boost::asio::ip::tcp;

namespace {

ResolvedHost resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV: the port is passed as decimal digits, so no service-name lookup happens.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  ResolvedHost resolved;
  resolved.error = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved.error != 0) return resolved;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Other address families are skipped; only these two fit a tcp endpoint.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    resolved.endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  return resolved;
}

}  // namespace

boost::asio::awaitable<ResolvedHost> resolve_tcp(std::string host, std::uint16_t port) {
  boost::system::error_code ec;
  const boost::asio::ip::address literal = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    ResolvedHost resolved;
    resolved.endpoints.emplace_back(literal, port);
    co_return resolved;
  }
  // The job owns the host string, since it runs on another thread while this coroutine is
  // suspended.
  auto job = [host = std::move(host), port] { return resolve_blocking(host, port); };
  co_return co_await runtime::run_blocking(std::move(job));
}

boost::asio::ip::tcp::socket open_tcp_socket(const boost::asio::any_io_executor& executor,
                                             const boost::asio::ip::tcp::endpoint& endpoint,
                                             boost::system::error_code& ec) {
  tcp::socket socket(executor);
  const int fd =
      ::socket(endpoint.data()->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return socket;
  }
  socket.assign(endpoint.protocol(), fd, ec);
  // If assign fails the socket never took the descriptor, so it is closed here and the returned
  // socket stays unopened.
  if (ec) ::close(fd);
  return socket;
}

}  // namespace tvm::net
