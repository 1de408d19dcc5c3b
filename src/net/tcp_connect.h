#pragma once
// The start of an outgoing TCP connection: where it can go (the one step
// that may block) and the socket it goes out on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tvm::net {

struct ResolvedHost {
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // IPv4 and IPv6, in the resolver's order
  int error = 0;                                          // getaddrinfo's code (EAI_*) when it failed
};

// A literal address as it is; a name through the system's resolver
// (getaddrinfo), run on the blocking pool so that a time-out of the caller
// can give up on it at once. No endpoint when the name is not found.
boost::asio::awaitable<ResolvedHost> resolve_tcp(std::string host, std::uint16_t port);

// A socket for a connection to `endpoint`, opened close-on-exec from the
// first instant, so a program started meanwhile inherits nothing; not open,
// with `ec` set, when the system gives none.
boost::asio::ip::tcp::socket open_tcp_socket(const boost::asio::any_io_executor& executor,
                                             const boost::asio::ip::tcp::endpoint& endpoint,
                                             boost::system::error_code& ec);

}  // namespace tvm::net
