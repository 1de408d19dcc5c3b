#pragma once
// UTF-8 checks shared by the JSON engine and the text utilities.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tvm::base {

struct DecodedUtf8 {
  char32_t code_point;
  std::size_t length;  // 0 when the bytes at the position are not valid UTF-8
};

// Strict decoding of the sequence at s[i]: overlong forms, surrogates and
// values past U+10FFFF are invalid.
DecodedUtf8 decode_utf8(std::string_view s, std::size_t i);
// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  return decode_utf8(s, i).length;
}
bool is_valid_utf8(std::string_view s);
// Appends the code point (which must be a Unicode scalar value) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace tvm::base
