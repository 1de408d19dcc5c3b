#include "base/endpoint.h"

#include "base/text.h"

#include <optional>

namespace tvm::base {

namespace {

bool is_ipv6_literal(std::string_view host) {
  return host.find(':') != std::string_view::npos;
}

// "[literal]" or "[literal]:port" with a port that reads; anything else
// (a bad port, text after the bracket, no ':' inside) is not one.
std::optional<Endpoint> bracketed_endpoint(std::string_view rest) {
  if (!rest.starts_with('[')) return std::nullopt;
  const std::size_t close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view literal = rest.substr(1, close - 1);
  if (!is_ipv6_literal(literal)) return std::nullopt;
  Endpoint ep;
  const std::string_view after = rest.substr(close + 1);
  if (!after.empty()) {
    if (!after.starts_with(':')) return std::nullopt;
    ep.port = parse_unsigned_decimal<std::uint16_t>(after.substr(1));
    if (!ep.port) return std::nullopt;
  }
  ep.host = unescape_url_zone(literal);
  return ep;
}

}  // namespace

std::string bracket_ipv6_host(std::string_view host) {
  if (!is_ipv6_literal(host) || host.starts_with('[')) return std::string(host);
  return "[" + std::string(host) + "]";
}

std::string url_host(std::string_view host) {
  if (!is_ipv6_literal(host) || host.starts_with('[')) return std::string(host);
  std::string out = "[";
  for (std::size_t i = 0; i < host.size(); ++i) {
    out += host[i];
    if (host[i] == '%' && host.substr(i + 1, 2) != "25") out += "25";
  }
  out += ']';
  return out;
}

std::string unescape_url_zone(std::string_view literal) {
  std::string out(literal);
  if (const std::size_t zone = out.find("%25"); zone != std::string::npos) out.erase(zone + 1, 2);
  return out;
}

Endpoint parse_endpoint(std::string_view text) {
  struct Scheme {
    std::string_view prefix;
    bool secure;
  };
  // Each prefix is tried once, in this order, on what the earlier ones left.
  static constexpr Scheme kSchemes[] = {
      {"https://", true}, {"http://", false}, {"wss://", true}, {"ws://", false}};

  Endpoint ep;
  std::string_view rest = trim_unicode(text);
  for (const auto& scheme : kSchemes) {
    if (ascii_istarts_with(rest, scheme.prefix)) {
      rest.remove_prefix(scheme.prefix.size());
      ep.secure = scheme.secure;
    }
  }
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  if (std::optional<Endpoint> bracketed = bracketed_endpoint(rest)) {
    bracketed->secure = ep.secure;
    return *bracketed;
  }
  // A bare IPv6 literal loses its last group to the port, as the operator's
  // own typing would suggest; any other text with a "[" is left whole.
  if (rest.find('[') == std::string_view::npos) {
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
      if (const auto port = parse_unsigned_decimal<std::uint16_t>(rest.substr(colon + 1))) {
        ep.port = port;
        rest = rest.substr(0, colon);
      }
    }
  }
  ep.host = std::string(rest);
  return ep;
}

std::optional<bool> parse_bool_text(std::string_view text) {
  const std::string lower = ascii_lowercase(std::string(trim_unicode(text)));
  if (lower == "1" || lower == "true") return true;
  if (lower == "0" || lower == "false") return false;
  return std::nullopt;
}

}  // namespace tvm::base
