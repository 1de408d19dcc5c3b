#pragma once
// UTF-8 checks and repair shared by the JSON engine, the text utilities and
// every reader of outside bytes.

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

// The first `n` characters of the text: a byte that is not valid UTF-8 counts
// as one character, so a valid sequence is never cut.
std::string_view first_utf8_characters(std::string_view text, std::size_t n);
// Appends the code point (which must be a Unicode scalar value) as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// How much of an ill-formed sequence one U+FFFD stands for. Readers of
// documents from other programs follow the Unicode standard's practice (the
// maximal subpart: a lead byte and the continuation bytes that could still
// have completed it); our own writers and the query decoder have always
// replaced each offending byte on its own, and their outputs must not change.
enum class Replacement { kPerByte, kPerMaximalSubpart };

// Appends the bytes with every ill-formed sequence replaced by U+FFFD as the
// policy says; valid UTF-8 is appended unchanged.
void append_repaired_utf8(std::string& out, std::string_view bytes, Replacement policy);
// The bytes as valid UTF-8 (taken back unchanged, without a copy, when they
// already are).
std::string repair_utf8(std::string bytes, Replacement policy);

}  // namespace tvm::base
