#pragma once
// A blocking HTTP/1.1 client on a plain socket, for the server tests: it
// sends exactly the bytes a test writes and reads answers byte by byte, so
// tests can pipeline, stall mid-header or watch the connection close.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "base/text.h"

namespace tvm::net::testing {

// A GET request as a client writes it, with extra header lines if any.
inline std::string get_request(std::string_view target, std::string_view extra_headers = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: teste\r\n{}\r\n", target, extra_headers);
}

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (base::ascii_iequals(key, name)) return value;
    }
    return std::nullopt;
  }
};

class RawClient {
 public:
  // Connects to 127.0.0.1 (or ::1) on `port`; connected() tells whether it worked.
  explicit RawClient(std::uint16_t port, bool v6 = false) : RawClient(port, v6, nullptr) {}
  // From `source`, another IPv4 address of the loopback ("127.0.0.2"): the
  // server sees a peer address of its own.
  RawClient(std::uint16_t port, const char* source) : RawClient(port, false, source) {}
  // Takes a socket the caller connected (one made in another network
  // namespace, say); -1 gives an unconnected client.
  struct Adopt {};
  RawClient(Adopt, int fd) : fd_(fd), connected_(fd >= 0) { set_time_limits(); }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  std::uint16_t local_port() const {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Shuts down the sending side only: the server reads end of file, and
  // anything it still answers can be read.
  void shut_sending() { ::shutdown(fd_, SHUT_WR); }

  // One answer; `head_only` for the answer to HEAD (a Content-Length, no body).
  std::optional<RawResponse> read_response(bool head_only = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    RawResponse out;
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) return std::nullopt;
    out.status = std::atoi(status_line.c_str() + 9);
    for (std::size_t pos = line_end + 2; pos < head.size(); pos = line_end + 2) {
      line_end = head.find("\r\n", pos);
      const std::string line = head.substr(pos, line_end - pos);
      const std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      out.headers.emplace_back(line.substr(0, colon), value);
    }
    const auto length = out.header("Content-Length");
    if (!head_only && length) {
      const std::size_t n = std::stoul(*length);
      while (buf_.size() < n) {
        if (!fill()) return std::nullopt;
      }
      out.body = buf_.substr(0, n);
      buf_.erase(0, n);
    }
    return out;
  }

  // Exactly n bytes (already buffered ones first), or what came before EOF.
  std::string read_bytes(std::size_t n) {
    while (buf_.size() < n && fill()) {
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }

  // True when the server closes the connection (after any bytes still to
  // come, which are dropped) within the receive limit.
  bool closed_by_peer() {
    char scratch[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  RawClient(std::uint16_t port, bool v6, const char* source) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    set_time_limits();
    if (source) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
          ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        return;  // not connected
      }
    }
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected_ = rc == 0;
  }

  void set_time_limits() {
    timeval limit{5, 0};  // only a hang ever reaches it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }

  bool fill() {
    char scratch[4096];
    const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n <= 0) return false;
    buf_.append(scratch, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

}  // namespace tvm::net::testing
