#pragma once
// Small checks and holders shared by the server and the WebSocket layers.

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

namespace tvm::net {

// An HTTP token character (RFC 9110): what a header name may hold.
inline bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header we may send: a non-empty token as name, no CR, LF or NUL in the
// value, so no outside text can split a message.
inline bool valid_header(const std::pair<std::string, std::string>& h) {
  if (h.first.empty()) return false;
  for (char c : h.first) {
    if (!is_token_char(c)) return false;
  }
  return h.second.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// Owns a descriptor until someone adopts it; a connection task that never
// starts (the run time is stopping) closes its socket this way.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace tvm::net
