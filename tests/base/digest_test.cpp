/*
 * Checks SHA-256 as lowercase hex against known digests, and as 32 raw bytes matching that hex.
 */
#include "base/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace tvm::base {
namespace {

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Both inputs carry three bytes with a NUL inside, so the digest covers the byte after it
  // instead of stopping at "a".
  EXPECT_EQ(sha256_hex(std::string_view("a\0b", 3)), sha256_hex(std::string("a\0b", 3)));
  EXPECT_NE(sha256_hex(std::string_view("a\0b", 3)), sha256_hex("a"));
}

TEST(Sha256, RawBytesAreTheHexDigits) {
  const std::string raw = sha256("abc");
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_EQ(raw.substr(0, 4), "\xBA\x78\x16\xBF");
  // The explicit length keeps the zero byte, where a C string would end.
  EXPECT_EQ(raw.substr(28), std::string("\xF2\x00\x15\xAD", 4));
}

}  // namespace
}  // namespace tvm::base
