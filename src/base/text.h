#pragma once
// Text helpers shared by every layer: ASCII case, Unicode trimming, decimal
// integers, UTF-16 for the platform layers.

#include <charconv>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tvm::base {

// ASCII case only: protocol names, header fields, schemes and file extensions
// compare this way whatever the process locale, and bytes past 0x7F are left
// as they are.
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string ascii_lowercase(std::string text);
std::string ascii_uppercase(std::string text);

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Appends the integer in decimal, as std::to_chars writes it.
template <std::integral I>
void append_integer(std::string& out, I value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

// Decimal digits with an optional leading "+" and nothing else, as ports,
// counts and index fields are typed; none when empty or past U's range.
template <std::unsigned_integral U>
std::optional<U> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  U value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Unicode's White_Space property.
bool is_unicode_space(char32_t c);

// The text without spaces and tabs at either end: the optional white space
// around HTTP header values and their list items.
std::string_view trim_blanks(std::string_view text);

// The text without Unicode White_Space at either end (UTF-8; bytes that are not
// valid UTF-8 count as non-blank).
std::string_view trim_unicode(std::string_view text);

// A text from a peer as the system keeps, logs or shows it: control
// characters (C0, DEL, C1) become blanks, bytes that are not UTF-8 become
// U+FFFD, and at most `limit` bytes remain, cut before a character rather
// than through it. A peer's line break must not forge a log line, and its
// length must not grow a record without bound.
std::string clean_peer_text(std::string_view text, std::size_t limit);

// UTF-16 code units of the text followed by one 0 unit, which is part of the
// returned string's contents (size() counts it). Invalid UTF-8 sequences
// become U+FFFD, one for each byte.
std::u16string to_wide_string(std::string_view text);

}  // namespace tvm::base
