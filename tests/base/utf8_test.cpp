#include "base/utf8.h"

#include <gtest/gtest.h>

namespace tvm::base {
namespace {

constexpr std::string_view R = "\xEF\xBF\xBD";  // U+FFFD

TEST(RepairUtf8, EachPolicy) {
  struct Case {
    std::string in;
    std::string per_byte;
    std::string per_subpart;
  };
  const std::string r(R);
  const Case cases[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"a\xC3\xA7\xC3\xA3o", "a\xC3\xA7\xC3\xA3o", "a\xC3\xA7\xC3\xA3o"},
      {"\xF0\x9F\x8E\xA5", "\xF0\x9F\x8E\xA5", "\xF0\x9F\x8E\xA5"},
      {std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a\xFF"
       "b",
       "a" + r + "b", "a" + r + "b"},
      // A truncated sequence: one replacement for the whole prefix, or one
      // for each of its bytes.
      {"\xE2\x82", r + r, r},
      {"\xF0\x9F\x98x", r + r + r + "x", r + "x"},
      {"x\xE2\x82\xC3\xA9", "x" + r + r + "\xC3\xA9", "x" + r + "\xC3\xA9"},
      // Bytes no well-formed sequence can hold are replaced one by one by
      // both policies: surrogates, overlong forms, a lone continuation byte.
      {"\xED\xA0\x80", r + r + r, r + r + r},
      {"\xC0\xAF", r + r, r + r},
      {"\x80z", r + "z", r + "z"},
      {"\xF4\x90\x80\x80", r + r + r + r, r + r + r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_utf8(c.in, Replacement::kPerByte), c.per_byte) << c.in;
    EXPECT_EQ(repair_utf8(c.in, Replacement::kPerMaximalSubpart), c.per_subpart) << c.in;
    std::string appended = "<";
    append_repaired_utf8(appended, c.in, Replacement::kPerMaximalSubpart);
    EXPECT_EQ(appended, "<" + c.per_subpart) << c.in;
    EXPECT_TRUE(is_valid_utf8(repair_utf8(c.in, Replacement::kPerByte))) << c.in;
  }
}

TEST(FirstUtf8Characters, NeverCutsASequence) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string first;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 5, "abc"},
      {"a\xC3\xA7\xC3\xA3o", 2, "a\xC3\xA7"},
      {"\xF0\x9F\x8E\xA5x", 1, "\xF0\x9F\x8E\xA5"},
      // A byte that is not UTF-8 counts as one character; so does each byte
      // of a truncated sequence.
      {"\xFF\xFEz", 2, "\xFF\xFE"},
      {"\xE2\x82z", 2, "\xE2\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_utf8_characters(c.text, c.n), c.first) << c.text << " " << c.n;
}

}  // namespace
}  // namespace tvm::base
