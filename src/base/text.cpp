/*
 * Implements the text helpers. Trimming, cleaning and widening walk the text with decode_utf8,
 * which reports a length of 0 for a byte that does not begin valid UTF-8, and each caller decides
 * what that byte becomes.
 */
#include "base/text.h"

#include "base/utf8.h"

#include <algorithm>

namespace tvm::base {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string ascii_lowercase(std::string text) {
  for (char& c : text) c = ascii_lower(c);
  return text;
}

std::string ascii_uppercase(std::string text) {
  for (char& c : text) c = ascii_upper(c);
  return text;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedUtf8 d = decode_utf8(text, begin);
    // An invalid byte ends the trim, so it and everything after it stay.
    if (d.length == 0 || !is_unicode_space(d.code_point)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Back up to the lead byte of the last character (at most three
    // continuation bytes), then decode it forward.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const DecodedUtf8 d = decode_utf8(text, start);
    // If the decoded character is shorter than the bytes from start to end, those bytes are not
    // one whole character, and trimming stops there.
    if (d.length != end - start || !is_unicode_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::u16string to_wide_string(std::string_view text) {
  std::u16string out;
  out.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    DecodedUtf8 d = decode_utf8(text, i);
    if (d.length == 0) d = {0xFFFD, 1};
    // Above U+FFFF a surrogate pair is written: U+1F600 gives v = 0xF600, then 0xD800 + 0x3D =
    // 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (d.code_point >= 0x10000) {
      const char32_t v = d.code_point - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(d.code_point));
    }
    i += d.length;
  }
  out.push_back(u'\0');
  return out;
}

std::string clean_peer_text(std::string_view text, std::size_t limit) {
  const auto is_control = [](char32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F); };
  std::string out;
  out.reserve(std::min(text.size(), limit));
  std::size_t i = 0;
  while (i < text.size()) {
    const DecodedUtf8 decoded = decode_utf8(text, i);
    std::string_view unit;
    if (decoded.length == 0) {
      unit = "\xEF\xBF\xBD";  // a byte that is not UTF-8
      ++i;
    } else {
      unit = is_control(decoded.code_point) ? std::string_view(" ") : text.substr(i, decoded.length);
      i += decoded.length;
    }
    // Stops at the first unit that would pass limit, so no character is cut: with 2 bytes of room
    // left a 3-byte character ends the text even if a 1-byte one follows it.
    if (out.size() + unit.size() > limit) break;
    out += unit;
  }
  return out;
}

}  // namespace tvm::base
