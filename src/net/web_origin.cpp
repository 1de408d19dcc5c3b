#include "net/web_origin.h"

#include <cstdint>
#include <optional>

namespace tvm::net {

namespace {

// The parts of an address that make its origin, as written (no case folding:
// the window compares them byte for byte).
struct Origin {
  std::string_view scheme;
  std::string_view host;
  std::uint32_t port = 0;
  bool operator==(const Origin&) const = default;
};

bool is_alpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// A plain host name or IPv4 address. Anything a browser would read as more
// than a host ('@' user info, '\' as a path start, '%' escapes, blanks) makes
// the address unreadable, so it can never pass for the central's own host.
bool is_plain_host(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    if (!is_alpha(c) && !is_digit(c) && c != '.' && c != '-' && c != '_' && c != '~') return false;
  }
  return true;
}

// "[...]" with only hexadecimal digits, ':' and '.' inside; compared as text.
bool is_bracketed_ipv6(std::string_view host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']') return false;
  for (const char c : host.substr(1, host.size() - 2)) {
    if (!is_hex(c) && c != ':' && c != '.') return false;
  }
  return true;
}

// Decimal digits up to 65535 (leading zeros allowed, as a browser reads them).
std::optional<std::uint32_t> read_port(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return value;
}

// scheme "://" authority [ "/" | "?" | "#" ...]; only "http" and "https"
// (exactly) are read, with their own port when none is written.
std::optional<Origin> read_origin(std::string_view address) {
  const auto marker = address.find("://");
  if (marker == std::string_view::npos) return std::nullopt;
  Origin origin;
  origin.scheme = address.substr(0, marker);
  std::uint32_t default_port = 0;
  if (origin.scheme == "http") {
    default_port = 80;
  } else if (origin.scheme == "https") {
    default_port = 443;
  } else {
    return std::nullopt;
  }

  const std::string_view rest = address.substr(marker + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));

  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    origin.host = authority.substr(0, close + 1);
    if (!is_bracketed_ipv6(origin.host)) return std::nullopt;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.find(':');
    origin.host = authority.substr(0, colon);
    if (!is_plain_host(origin.host)) return std::nullopt;
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
  }

  // "host:" with nothing after the colon is the scheme's port, as browsers
  // read it.
  if (!has_port || port_text.empty()) {
    origin.port = default_port;
  } else {
    const auto port = read_port(port_text);
    if (!port) return std::nullopt;
    origin.port = *port;
  }
  return origin;
}

// The page's own kinds of address that never leave the window.
bool is_inner_document(std::string_view target) {
  return target.starts_with("about:") || target.starts_with("data:") || target.starts_with("blob:");
}

}  // namespace

bool same_origin(std::string_view address, std::string_view base_url) {
  const auto theirs = read_origin(address);
  const auto ours = read_origin(base_url);
  return theirs && ours && *theirs == *ours;
}

bool stays_in_window(std::string_view target, std::string_view base_url) {
  return is_inner_document(target) || same_origin(target, base_url);
}

}  // namespace tvm::net
