#pragma once
// Addresses and flags as the operator types them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tvm::base {

// A source or central address as typed: host, optional port, and the secure
// flag when a scheme was given.
struct Endpoint {
  std::string host;
  std::optional<std::uint16_t> port;
  std::optional<bool> secure;
  bool operator==(const Endpoint&) const = default;
};

// "[addr]:port" and "[addr]" give the IPv6 literal without its brackets
// (a zone kept: "fe80::1%eth0"; a URL's "%25" read as the zone's '%').
Endpoint parse_endpoint(std::string_view text);

// A host (a name, an IPv4 address or an IPv6 literal without brackets) as an
// address text holds it, so that parse_endpoint reads it back whole: an IPv6
// literal in brackets, anything else unchanged.
std::string bracket_ipv6_host(std::string_view host);

// The same host inside a URL: an IPv6 literal in brackets with its zone's
// '%' written "%25", anything else unchanged.
std::string url_host(std::string_view host);

// A bracketed URL host's IPv6 literal as the system reads it: "%25" before
// the zone back to '%'.
std::string unescape_url_zone(std::string_view literal);

// "1"/"true" and "0"/"false" in any ASCII case with blanks around; else none.
std::optional<bool> parse_bool_text(std::string_view text);

}  // namespace tvm::base
