/*
 * Validates, decodes, encodes and repairs UTF-8. decode_utf8 is the one strict decoder, and
 * utf8_sequence_length wraps it for is_valid_utf8, append_repaired_utf8 and first_utf8_characters.
 * Repair checks validity first, so valid input passes through untouched; otherwise valid runs are
 * copied whole and each failure becomes U+FFFD.
 */
#include "base/utf8.h"

#include <cstring>

namespace tvm::base {
namespace {

// Bytes making up the maximal subpart of the ill-formed sequence at s[i]: a
// lead byte followed by the continuation bytes that could still have
// completed it (at least the one byte).
std::size_t maximal_subpart_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t need;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0, C1, F5 and above, and stray continuation bytes fall to the final branch and count as one
  // byte. lo and hi narrow only the second byte, then reset.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 1;
  }
  std::size_t k = 1;
  // A sequence cut off at the end of the text covers only the bytes present. Example: E2 82 then
  // 'A' gives 2, because 'A' is outside 80..BF.
  while (k <= need && i + k < s.size()) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++k;
  }
  return k;
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

DecodedUtf8 decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  // The masks let C0 and C1 through, but the min check rejects them as overlong. Continuation
  // bytes and F8 and above fail here.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // Subtracting from the size avoids overflow when adding len to i.
  if (s.size() - i < len) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Example: C0 AF decodes to 0x2F, which is below 0x80 and so is rejected as overlong.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Fast path over plain ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      // If any of the eight bytes has its high bit set, the fast path stops and that byte is
      // examined alone.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_repaired_utf8(std::string& out, std::string_view bytes, Replacement policy) {
  if (is_valid_utf8(bytes)) {
    out += bytes;
    return;
  }
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending valid run, appended in one piece
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len != 0) {
      i += len;
      continue;
    }
    // The valid run seen so far is appended first, so the output keeps the input's order.
    out.append(bytes.data() + run, i - run);
    out += kReplacementCharacter;
    // Example: F0 9F 98 followed by 'x' gives three U+FFFD per byte, but one per maximal subpart.
    i += policy == Replacement::kPerByte ? 1 : maximal_subpart_length(bytes, i);
    run = i;
  }
  out.append(bytes.data() + run, bytes.size() - run);
}

std::string repair_utf8(std::string bytes, Replacement policy) {
  // Valid input is returned as the moved parameter, with no second buffer.
  if (is_valid_utf8(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 16);
  append_repaired_utf8(out, bytes, policy);
  return out;
}

std::string_view first_utf8_characters(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < n; ++count) {
    const std::size_t length = utf8_sequence_length(text, end);
    // An invalid byte advances one position yet counts as a whole character.
    end += length == 0 ? 1 : length;
  }
  return text.substr(0, end);
}

}  // namespace tvm::base
