/*
 * Checks standard-alphabet base64 with '=' padding both ways over one table, and that malformed
 * text decodes to no value.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tvm::base {
namespace {

TEST(Base64Test, EncodesAndDecodesTheStandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"admin:", "YWRtaW46"},
      {":x", "Ong="},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
  }
  // Rejected: a length not a multiple of four, too much padding, text after padding, a character
  // outside the alphabet, padding first and a leading space.
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9v!A==", "=Zm9", " Zm9v"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tvm::base
