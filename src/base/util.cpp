#include "base/util.h"

#include <array>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>

#include "base/random.h"
#include "base/utf8.h"

namespace tvm::base {
namespace {

// ---- UTF-8 ----------------------------------------------------------------

// Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// ---- tokens ---------------------------------------------------------------

constexpr std::uint32_t kAlphabetSize = static_cast<std::uint32_t>(kTokenAlphabet.size());
static_assert(kAlphabetSize == 57);

// Each thread draws from its own block of OS randomness, so token generation
// takes no shared lock. Every block comes straight from the kernel's
// cryptographic source, which also covers re-keying: no output is ever derived
// from an older key.
class ThreadWords {
 public:
  std::uint32_t next() {
    if (pos_ == words_.size()) {
      base::fill_os_random(words_.data(), sizeof(words_));
      pos_ = 0;
    }
    return words_[pos_++];
  }

 private:
  std::array<std::uint32_t, 64> words_{};
  std::size_t pos_ = words_.size();
};

}  // namespace

std::string random_token_from(std::size_t n, const std::function<std::uint32_t()>& next_word) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Multiply-and-take-high-word, widened by one more word when the low word
    // is close enough to wrap that the extra word could carry into the index.
    // The bias left is below 2^-32 per character, with no division and no
    // retry loop.
    const std::uint64_t m = std::uint64_t{next_word()} * kAlphabetSize;
    auto index = static_cast<std::uint32_t>(m >> 32);
    const auto low = static_cast<std::uint32_t>(m);
    if (low > 0u - kAlphabetSize) {
      const std::uint64_t m2 = std::uint64_t{next_word()} * kAlphabetSize;
      const auto high2 = static_cast<std::uint32_t>(m2 >> 32);
      if (static_cast<std::uint32_t>(low + high2) < low) ++index;
    }
    out.push_back(kTokenAlphabet[index]);
  }
  return out;
}

std::string random_token(std::size_t n) {
  thread_local ThreadWords words;
  return random_token_from(n, [] { return words.next(); });
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest with SHA-256 fails only when OpenSSL cannot allocate; a digest
  // is never optional for its callers.
  const int ok = EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  if (ok != 1 || length != 32) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const DecodedUtf8 d = decode_utf8(text, begin);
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
    if (d.length != end - start || !is_unicode_space(d.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (ascii_lower(text[i]) != lower_prefix[i]) return false;
  }
  return true;
}

// Unsigned decimal with an optional leading "+", as a port is typed.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

Endpoint parse_endpoint(std::string_view text) {
  struct Scheme {
    std::string_view prefix;
    bool secure;
  };
  // Each prefix is tried once, in this order, on what the earlier ones left.
  static constexpr Scheme kSchemes[] = {
      {"https://", true}, {"http://", false}, {"wss://", true}, {"ws://", false}};

  Endpoint ep;
  std::string_view rest = trim_unicode(text);
  for (const auto& scheme : kSchemes) {
    if (starts_with_ascii_ci(rest, scheme.prefix)) {
      rest.remove_prefix(scheme.prefix.size());
      ep.secure = scheme.secure;
    }
  }
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  // A bracketed IPv6 literal is left whole; a bare one loses its last group
  // to the port, as the operator's own typing would suggest.
  if (rest.find('[') == std::string_view::npos) {
    if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
      if (const auto port = parse_port(rest.substr(colon + 1))) {
        ep.port = port;
        rest = rest.substr(0, colon);
      }
    }
  }
  ep.host = std::string(rest);
  return ep;
}

std::optional<bool> parse_bool_text(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  std::string lower(t.size(), '\0');
  for (std::size_t i = 0; i < t.size(); ++i) lower[i] = ascii_lower(t[i]);
  if (lower == "1" || lower == "true") return true;
  if (lower == "0" || lower == "false") return false;
  return std::nullopt;
}

std::u16string to_wide_string(std::string_view text) {
  std::u16string out;
  out.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    DecodedUtf8 d = decode_utf8(text, i);
    if (d.length == 0) d = {0xFFFD, 1};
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

}  // namespace tvm::base
