#pragma once
// SHA-256 digests: the stored password hash and the OBS authentication answer.

#include <string>
#include <string_view>

namespace tvm::base {

// The 32 raw bytes of the SHA-256 digest of the bytes.
std::string sha256(std::string_view bytes);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

}  // namespace tvm::base
