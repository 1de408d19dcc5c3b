/*
 * Converts between bytes and standard padded Base64 through OpenSSL's block coders, sizing each
 * output buffer from the input length and then trimming it to the count OpenSSL reports.
 */
#include "base/base64.h"

#include <openssl/evp.h>

#include <cstddef>

namespace tvm::base {

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * 2 = 8 characters, and
  // empty input gives an empty result.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  // EVP_DecodeBlock skips leading/trailing blanks and accepts padding in the
  // middle; refuse anything outside the alphabet ourselves so the result is exact.
  std::size_t padding = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // '=' may stand only in the last two places and only '=' may follow it, so "AB==" passes while
    // "A=B=" is refused.
    if (c == '=') {
      if (i + 2 < text.size()) return std::nullopt;
      ++padding;
    } else if (!alphabet || padding > 0) {
      return std::nullopt;
    }
  }
  std::string out(3 * (text.size() / 4), '\0');
  const int written =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // A negative count means OpenSSL refused the text; for "AB==" it reports 3 bytes and the resize
  // keeps 3 - 2 = 1.
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock counts padded bytes as zeros.
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

}  // namespace tvm::base
