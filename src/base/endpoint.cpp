#include "base/endpoint.h"

#include "base/text.h"

namespace tvm::base {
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
  // A bracketed IPv6 literal is left whole; a bare one loses its last group
  // to the port, as the operator's own typing would suggest.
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
