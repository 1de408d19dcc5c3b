// The stored password: the slow salted form, the old digest still accepted,
// and stored texts that must match nothing.

#include "base/password_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "base/digest.h"

namespace tvm::base {
namespace {

// RFC 7914, section 11: PBKDF2-HMAC-SHA256, "passwd", salt "salt", one
// iteration (the first 32 bytes of its 64-byte answer).
constexpr const char* kOneIterationKey = "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc";

TEST(PasswordHash, WritesTheKnownKeyInItsSelfDescribingForm) {
  EXPECT_EQ(hash_password_with("passwd", "salt", 1),
            std::string("pbkdf2-sha256$1$73616c74$") + kOneIterationKey);
  EXPECT_EQ(check_password("passwd", std::string("pbkdf2-sha256$1$73616c74$") + kOneIterationKey),
            PasswordMatch::kYes);
}

TEST(PasswordHash, FreshHashUsesTheFullCostAndARandomSalt) {
  const std::string first = hash_password("segredo da régie");
  const std::string second = hash_password("segredo da régie");
  EXPECT_TRUE(first.starts_with("pbkdf2-sha256$600000$")) << first;
  // scheme, count, 16-byte salt and 32-byte key in hex, three separators
  EXPECT_EQ(first.size(), std::string("pbkdf2-sha256$600000$").size() + 32 + 1 + 64);
  EXPECT_NE(first, second);
  EXPECT_EQ(check_password("segredo da régie", first), PasswordMatch::kYes);
  EXPECT_EQ(check_password("segredo da regie", first), PasswordMatch::kNo);
}

TEST(PasswordHash, OldDigestIsAcceptedAndMarkedForReplacement) {
  const std::string legacy = sha256_hex("zrt:senha-antiga");
  EXPECT_EQ(check_password("senha-antiga", legacy), PasswordMatch::kYesLegacy);
  EXPECT_EQ(check_password("senha-antigA", legacy), PasswordMatch::kNo);
  // Only the form it was written in: lower-case hex.
  std::string upper = legacy;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(check_password("senha-antiga", upper), PasswordMatch::kNo);
}

TEST(PasswordHash, UnrecognisedStoredTextsMatchNothing) {
  const std::string key = kOneIterationKey;
  const char* const cases[] = {
      "",
      "passwd",
      "pbkdf2-sha256$1$73616c74",                                         // no key
      "pbkdf2-sha512$1$73616c74$",                                        // another scheme
      "pbkdf2-sha256$0$73616c74$",                                        // no iterations
      "pbkdf2-sha256$99999999$73616c74$",                                 // beyond what is obeyed
      "pbkdf2-sha256$x$73616c74$",                                        // count not a number
      "pbkdf2-sha256$1$$",                                                // no salt
      "pbkdf2-sha256$1$73616C74$",                                        // upper-case hex
      "pbkdf2-sha256$1$7361$6c74$",                                       // a field too many
      "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacb",  // 63 digits
  };
  for (const char* stored : cases) {
    std::string text = stored;
    if (text.ends_with('$')) text += key;
    EXPECT_EQ(check_password("passwd", text), PasswordMatch::kNo) << text;
  }
  // The key must be exactly 32 bytes.
  EXPECT_EQ(check_password("passwd", "pbkdf2-sha256$1$73616c74$" + key.substr(2)), PasswordMatch::kNo);
}

}  // namespace
}  // namespace tvm::base
