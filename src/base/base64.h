#pragma once
// Standard Base64 (RFC 4648 alphabet, '=' padding).

#include <optional>
#include <string>
#include <string_view>

namespace tvm::base {

std::string base64_encode(std::string_view bytes);

// The bytes, or nothing when `text` is not padded standard Base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace tvm::base
