#pragma once
// A secret as the settings files store it: kProtectedPrefix and the Base64 of
// its sealed bytes (SecretStore), or, for a secret written by hand, the plain
// text, used unchanged.

#include <string>
#include <string_view>

#include "base/result.h"

namespace tvm::platform {

class SecretStore;

// A stored secret that starts with this is sealed; anything else is a secret
// written in plain text and is used unchanged.
inline constexpr std::string_view kProtectedPrefix = "dpapi:";

// kProtectedPrefix + Base64 of the sealed secret; "" for "". Never fails: a
// secret that cannot be sealed gives "" (a save that must not lose it uses
// the checked form and fails instead).
std::string protect_secret(SecretStore& store, std::string_view text);
// The plain secret of a stored value: "" for "", a value without the prefix
// unchanged, "" when the value cannot be decoded or unsealed.
std::string unprotect_secret(SecretStore& store, std::string_view text);

// The same, with the reason of a failure (never containing the secret).
Result<std::string> protect_secret_checked(SecretStore& store, std::string_view text);
Result<std::string> unprotect_secret_checked(SecretStore& store, std::string_view text);

}  // namespace tvm::platform
