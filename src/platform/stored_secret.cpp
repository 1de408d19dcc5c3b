/*
 * Converts secrets between plain text and the form stored in the settings files, sealing and
 * unsealing through the SecretStore. The checked forms return the reason a step failed, and the
 * unchecked forms, built on them, turn any failure into an empty string.
 */
#include "platform/stored_secret.h"

#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/utf8.h"
#include "platform/secret_store.h"

namespace tvm::platform {

Result<std::string> protect_secret_checked(SecretStore& store, std::string_view text) {
  // Empty stays empty without reaching the store, so an unset secret is stored as "" rather than
  // as a bare prefix.
  if (text.empty()) return std::string();
  Result<std::string> sealed = store.protect(text);
  if (!sealed.ok()) return Error{sealed.error()};
  std::string out(kProtectedPrefix);
  out += base::base64_encode(*sealed);
  return out;
}

Result<std::string> unprotect_secret_checked(SecretStore& store, std::string_view text) {
  if (text.empty()) return std::string();
  if (!text.starts_with(kProtectedPrefix)) return std::string(text);
  const std::string_view encoded = text.substr(kProtectedPrefix.size());
  std::optional<std::string> sealed = base::base64_decode(encoded);
  // Canonical padding only: the unused bits of the last group must be zero.
  if (!sealed || base::base64_encode(*sealed) != encoded) return make_error("Base64 inválido");
  Result<std::string> plain = store.unprotect(*sealed);
  if (!plain.ok()) return plain;
  // This is checked after unsealing, so bytes that unseal but are not text fail here rather than
  // reaching the settings.
  if (!base::is_valid_utf8(*plain)) return make_error("o texto não é UTF-8 válido");
  return plain;
}

std::string protect_secret(SecretStore& store, std::string_view text) {
  Result<std::string> r = protect_secret_checked(store, text);
  return r.ok() ? std::move(*r) : std::string();
}

std::string unprotect_secret(SecretStore& store, std::string_view text) {
  Result<std::string> r = unprotect_secret_checked(store, text);
  return r.ok() ? std::move(*r) : std::string();
}

}  // namespace tvm::platform
