#include "base/digest.h"

#include <cstdlib>

#include <openssl/evp.h>

namespace tvm::base {

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest with SHA-256 fails only when OpenSSL cannot allocate; a digest
  // is never optional for its callers.
  const int ok = EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  if (ok != 1 || length != 32) std::abort();
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256_hex(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string digest = sha256(text);
  std::string out(2 * digest.size(), '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const auto b = static_cast<unsigned char>(digest[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0x0F];
  }
  return out;
}

}  // namespace tvm::base
