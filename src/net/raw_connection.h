#pragma once
// The connection a route takes over (Response::upgrade): include this where
// an upgrade callback is written; router.h only names the type.

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace tvm::net {

struct RawConnection {
  boost::asio::ip::tcp::socket socket;
  // Bytes the client sent after the request that the server had already
  // read; they come before anything still to be read from the socket.
  std::string buffered;
};

}  // namespace tvm::net
