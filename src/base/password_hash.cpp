/*
 * Stores and checks the remote-access password. hash_password draws a random salt for
 * hash_password_with, which joins scheme, count, salt hex and key hex with '$'. check_password
 * tries the older 64-hex-digit form first; otherwise parse_stored splits and checks the four
 * fields, derive_key recomputes the key from the stored salt and count, and same_bytes compares
 * the two.
 */
#include "base/password_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "base/digest.h"
#include "base/random.h"
#include "base/text.h"

namespace tvm::base {

namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// A stored count above this is refused rather than obeyed: a hand-edited
// config.json must not turn every login into minutes of work.
constexpr std::uint32_t kMaxIterations = 10'000'000;
// The prefix the older form hashed in front of the password.
constexpr std::string_view kLegacyPrefix = "zrt:";

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Upper-case digits give -1, so a stored text written with "A5" is refused rather than read.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lower-case hex only, as we write it.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::string derive_key(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  std::string key(kKeyBytes, '\0');
  const int ok = PKCS5_PBKDF2_HMAC(
      password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
      static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(), static_cast<int>(key.size()),
      reinterpret_cast<unsigned char*>(key.data()));
  // Fails only when OpenSSL cannot allocate; a login must never pass on it.
  if (ok != 1) std::abort();
  return key;
}

bool same_bytes(std::string_view a, std::string_view b) {
  // A length mismatch returns false at once; equal lengths go to CRYPTO_memcmp, whose time does
  // not depend on where the first differing byte lies.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_legacy_digest(std::string_view stored) {
  // A current-form text begins with "pbkdf2", whose 'p' is not a hex digit, so the two forms never
  // overlap.
  if (stored.size() != 64) return false;
  for (const char c : stored) {
    if (hex_value(c) < 0) return false;
  }
  return true;
}

// The four '$'-separated fields of the current form, checked.
struct StoredKey {
  std::uint32_t iterations = 0;
  std::string salt;
  std::string key;
};

std::optional<StoredKey> parse_stored(std::string_view stored) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t dollar = stored.find('$');
    // Splits on every '$' and keeps empty pieces: "a$$b" gives three fields and a trailing '$'
    // adds an empty last one, so stray or missing separators fail the count check below.
    fields.push_back(stored.substr(0, dollar));
    if (dollar == std::string_view::npos) break;
    stored.remove_prefix(dollar + 1);
  }
  if (fields.size() != 4 || fields[0] != kScheme) return std::nullopt;
  const auto iterations = parse_unsigned_decimal<std::uint32_t>(fields[1]);
  // Zero and counts above kMaxIterations are refused; a count past 32 bits already fails to parse.
  if (!iterations || *iterations == 0 || *iterations > kMaxIterations) return std::nullopt;
  auto salt = from_hex(fields[2]);
  auto key = from_hex(fields[3]);
  // An empty salt or a key of any length but 32 bytes is refused, so the comparison always sees
  // two 32-byte keys.
  if (!salt || salt->empty() || !key || key->size() != kKeyBytes) return std::nullopt;
  return StoredKey{*iterations, std::move(*salt), std::move(*key)};
}

}  // namespace

std::string hash_password_with(std::string_view password, std::string_view salt, std::uint32_t iterations) {
  std::string out(kScheme);
  out += '$';
  out += std::to_string(iterations);
  out += '$';
  out += to_hex(salt);
  out += '$';
  out += to_hex(derive_key(password, salt, iterations));
  return out;
}

std::string hash_password(std::string_view password) {
  std::string salt(kSaltBytes, '\0');
  fill_os_random(salt.data(), salt.size());
  return hash_password_with(password, salt, kPasswordHashIterations);
}

PasswordMatch check_password(std::string_view password, std::string_view stored) {
  if (is_legacy_digest(stored)) {
    std::string salted(kLegacyPrefix);
    salted += password;
    // The old form hashes "zrt:" followed by the password and compares hex text: "secret" is
    // checked against sha256_hex("zrt:secret").
    return same_bytes(sha256_hex(salted), stored) ? PasswordMatch::kYesLegacy : PasswordMatch::kNo;
  }
  const std::optional<StoredKey> parsed = parse_stored(stored);
  if (!parsed) return PasswordMatch::kNo;
  // The stored salt and count are reused, so a password stored with a different count still checks
  // at its own cost.
  return same_bytes(derive_key(password, parsed->salt, parsed->iterations), parsed->key) ? PasswordMatch::kYes
                                                                                         : PasswordMatch::kNo;
}

}  // namespace tvm::base
