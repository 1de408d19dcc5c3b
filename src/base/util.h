#pragma once
// Small utilities shared by every subsystem: random tokens, SHA-256 text,
// reading addresses and flags as the operator types them, UTF-16 text.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tvm::base {

// The 57 characters of tokens: no I, O, l, 0 or 1, so a pairing key read aloud
// or copied by hand cannot be mistaken.
inline constexpr std::string_view kTokenAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

// n characters of kTokenAlphabet from the calling thread's strong generator.
std::string random_token(std::size_t n);

// The same drawing from any source of 32-bit words; random_token feeds it the
// thread's generator, tests feed it fixed words.
std::string random_token_from(std::size_t n, const std::function<std::uint32_t()>& next_word);

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// The text without Unicode White_Space at either end (UTF-8; bytes that are not
// valid UTF-8 count as non-blank).
std::string_view trim_unicode(std::string_view text);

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

// UTF-16 code units of the text followed by one 0 unit, which is part of the
// returned string's contents (size() counts it). Invalid UTF-8 sequences
// become U+FFFD.
std::u16string to_wide_string(std::string_view text);

}  // namespace tvm::base
