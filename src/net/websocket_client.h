#pragma once
// The client side of WebSocket: ws:// and wss:// addresses.
//
// wss verifies the server's certificate against the system's trusted roots
// and its host name (or IP address), and sends the host name as SNI; there is
// no way to turn that off.

#include "base/result.h"
#include "net/websocket.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvm::net {

struct WsUrl {
  bool secure = false;       // wss
  std::string host;          // a name, an IPv4 address or an IPv6 address (no brackets)
  std::uint16_t port = 0;    // as written, else 80 (ws) or 443 (wss)
  std::string target = "/";  // path and query, as written
};

// Splits a "ws://host:port/path?query" or "wss://..." address. User info
// ("user@"), a bad port, an empty host, characters that do not belong in a
// host or a target, and other schemes are refused (Portuguese message that
// does not repeat the address).
Result<WsUrl> parse_ws_url(std::string_view text);

struct WsClientOptions : WsOptions {
  WsClientOptions() = default;

  // The whole opening: name resolution, TCP connection, TLS and the upgrade.
  std::chrono::milliseconds connect_timeout{10'000};
  std::string subprotocol;  // offered in Sec-WebSocket-Protocol when not empty
  std::vector<std::pair<std::string, std::string>> headers;  // added to the upgrade request
};

// Opens a connection (a task of the current run time drives it). Errors:
// kInvalid (address or header), kConnect, kTls, kHandshake, kTimeout.
boost::asio::awaitable<Expected<WsConnection, WsError>> ws_connect(std::string url, WsClientOptions options);
boost::asio::awaitable<Expected<WsConnection, WsError>> ws_connect(std::string url);

}  // namespace tvm::net
