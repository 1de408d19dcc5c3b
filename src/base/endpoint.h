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

Endpoint parse_endpoint(std::string_view text);

// "1"/"true" and "0"/"false" in any ASCII case with blanks around; else none.
std::optional<bool> parse_bool_text(std::string_view text);

}  // namespace tvm::base
