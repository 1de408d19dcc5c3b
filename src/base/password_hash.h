#pragma once
// The stored form of the remote-access password: a salted, deliberately slow
// PBKDF2-HMAC-SHA256 key in a text that names its own parameters, so the cost
// can rise later without breaking the passwords already stored. The older
// form (bare SHA-256 of "zrt:" + password, 64 lower-case hex digits) is still
// recognised, so a configuration written before keeps working until its next
// login replaces it.
//
// Hashing and checking cost about a quarter of a second each: callers on the
// run time hand them to the blocking pool.

#include <cstdint>
#include <string>
#include <string_view>

namespace tvm::base {

// Iterations of every password stored from now on.
inline constexpr std::uint32_t kPasswordHashIterations = 600'000;

// "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>" with a fresh 16-byte salt
// from the operating system and a 32-byte key.
std::string hash_password(std::string_view password);

// The same form with the salt and the count given (the tests' fixed values).
std::string hash_password_with(std::string_view password, std::string_view salt, std::uint32_t iterations);

enum class PasswordMatch {
  kNo,
  kYes,
  kYesLegacy,  // right, but stored in the old form: store hash_password() in its place
};

// Whether `password` is the one `stored` was made from. The comparison runs
// in constant time; an empty or unrecognised `stored` matches nothing.
PasswordMatch check_password(std::string_view password, std::string_view stored);

}  // namespace tvm::base
