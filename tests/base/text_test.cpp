/*
 * Tests the text helpers against tables of input and expected output: trimming Unicode white
 * space, cleaning a peer's text to a byte limit, converting UTF-8 to NUL-terminated UTF-16,
 * ASCII-only case folding and comparison, parsing an unsigned decimal into a chosen width, and
 * appending integers. Each table test runs its cases in a loop that prints the failing input, so
 * the cases are independent of one another. Broken UTF-8 appears in several tables to pin down
 * that such bytes are kept or replaced, never taken as blank or silently dropped.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tvm::base {
namespace {

// Trimming follows the Unicode White_Space property, so the no-break space, ideographic space,
// paragraph separator and next-line character are stripped along with ASCII blanks, and only at
// the two ends.
TEST(TrimUnicode, Cases) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\u00A0\u3000x\u2029\u0085", "x"},
      {"\u200Bx", "\u200Bx"},        // zero-width space is not White_Space
      {"x\u00E9", "x\u00E9"},        // a two-byte letter at the end is kept
      {"\xE3\x80 x", "\xE3\x80 x"},  // truncated sequence: not blank
      {"x \xA0", "x \xA0"},          // lone continuation byte: not blank
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

// A peer's text: controls blanked, broken bytes replaced, cut before a
// character that would pass the limit (the agent link's own cases live with
// its tests).
TEST(CleanPeerText, Cases) {
  struct Case {
    std::string_view in;
    // The limit is counted in bytes: "ab\xC3\xA7" is four bytes, so a limit of 3 would split the
    // two-byte letter and the whole letter goes. In the first case each of CR and LF becomes one
    // space, and 0xFF becomes the three-byte U+FFFD.
    std::size_t limit;
    std::string_view out;
  };
  const Case cases[] = {
      {"sala\r\n[WARN] x", 64, "sala  [WARN] x"},
      {"a\xFF"
       "b",
       64,
       "a\xEF\xBF\xBD"
       "b"},
      {"ab\xC3\xA7", 3, "ab"},  // the two-byte letter would pass 3 bytes
      {"ab\xC3\xA7", 4, "ab\xC3\xA7"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_peer_text(c.in, c.limit), c.out) << c.in;
}

TEST(ToWideString, Cases) {
  struct Case {
    std::string in;
    std::u16string expected;
  };
  // The result always ends in one zero unit, so an empty input gives a single zero. An embedded
  // NUL is copied through as an ordinary unit, and 0xFF turns into U+FFFD.
  const Case cases[] = {
      {"", std::u16string(1, u'\0')},
      {"Sala", std::u16string(u"Sala\0", 5)},
      {"\u00E7\u20AC", std::u16string(u"\u00E7\u20AC\0", 3)},
      {"\xF0\x9F\x8E\xA5", std::u16string(u"\xD83C\xDFA5\0", 3)},  // U+1F3A5 as a surrogate pair
      {std::string("a\0b", 3), std::u16string(u"a\0b\0", 4)},
      {"a\xFF", std::u16string(u"a\xFFFD\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(to_wide_string(c.in), c.expected) << c.in;
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  struct Case {
    std::string in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"aZ09@[`{", "az09@[`{", "AZ09@[`{"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},  // É and é stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lowercase(c.in), c.lower) << c.in;
    EXPECT_EQ(ascii_uppercase(c.in), c.upper) << c.in;
    // This holds for every case, including the non-ASCII ones, because bytes outside ASCII are
    // left identical by both foldings.
    EXPECT_TRUE(ascii_iequals(c.in, c.upper)) << c.in;
  }
}

TEST(AsciiCase, Comparisons) {
  struct Case {
    std::string_view a, b;
    bool equal, prefix;
  };
  // The prefix check asks whether b starts a, ignoring ASCII case. "Content" against
  // "Content-Type" fails because the prefix is longer than the text, and a lone 0xC3 is compared
  // as a plain byte.
  const Case cases[] = {
      {"Content-Type", "content-TYPE", true, true}, {"Content-Type", "Content-Typ", false, true},
      {"Content", "Content-Type", false, false},    {"a", "\xC3", false, false},
      {"\xC3\xA9", "\xC3\x89", false, false},  // é and É differ: ASCII only
      {"HTTPS://x", "https://", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(ascii_istarts_with(c.a, c.b), c.prefix) << c.a << " " << c.b;
  }
}

TEST(ParseUnsignedDecimal, Cases) {
  struct Case {
    std::string_view in;
    std::optional<std::uint16_t> expected;
  };
  // An optional leading '+' is taken, digits only after it, leading zeros allowed; blanks, a minus
  // sign, a second '+', hex and the empty text are refused. A value above the target type's
  // maximum gives no result, as 65536 does for 16 bits.
  const Case cases[] = {
      {"0", 0},
      {"+8088", 8088},
      {"65535", 65535},
      {"00080", 80},
      {"65536", {}},
      {"", {}},
      {"+", {}},
      {"++1", {}},
      {"-1", {}},
      {" 1", {}},
      {"1 ", {}},
      {"0x10", {}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned_decimal<std::uint16_t>(c.in), c.expected) << c.in;
  // The same boundary one width up: 4294967295 is the largest 32-bit value and one more is
  // refused.
  EXPECT_EQ(parse_unsigned_decimal<std::uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(parse_unsigned_decimal<std::uint32_t>("4294967296"), std::nullopt);
}

TEST(AppendInteger, Limits) {
  std::string out = "n=";
  // The smallest int64 is written with its sign even though its magnitude has no int64 form, and a
  // uint8_t prints as the number 200, not as a character.
  append_integer(out, std::numeric_limits<std::int64_t>::min());
  out += ' ';
  append_integer(out, std::numeric_limits<std::uint64_t>::max());
  out += ' ';
  append_integer(out, 0);
  out += ' ';
  append_integer(out, std::uint8_t{200});
  EXPECT_EQ(out, "n=-9223372036854775808 18446744073709551615 0 200");
}

}  // namespace
}  // namespace tvm::base
