// Query strings and percent-decoding as browsers and curl send them.

#include "net/query_string.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace tvm::net {
namespace {

TEST(QueryStringTest, PercentDecoding) {
  struct Case {
    std::string in;
    bool plus_as_space;
    std::string out;
  } cases[] = {
      {"a%20b", false, "a b"},
      {"a+b", true, "a b"},
      {"a+b", false, "a+b"},          // paths keep '+'
      {"%2Fx%2fy", false, "/x/y"},    // either case of hex digits
      {"100%", false, "100%"},        // lone '%' at the end
      {"%4", false, "%4"},            // one digit only
      {"%zz%41", false, "%zzA"},      // invalid escape kept, next one decoded
      {"%C3%A9", false, "\xC3\xA9"},  // UTF-8 bytes
      {"%00", false, std::string("\0", 1)},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus_as_space), c.out) << c.in;
}

TEST(QueryStringTest, ParsesPairs) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string in;
    Map out;
  } cases[] = {
      {"", {}},
      {"rec=0", {{"rec", "0"}}},
      {"rec=true&down=1", {{"rec", "true"}, {"down", "1"}}},
      {"rec=", {{"rec", ""}}},
      {"rec", {{"rec", ""}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},  // empty pairs skipped
      {"a=1&a=2", {{"a", "2"}}},                // last one wins
      {"q=x%3Dy%26z", {{"q", "x=y&z"}}},        // escaped separators are data
      {"a=b=c", {{"a", "b=c"}}},                // split at the first '='
      {"na+me=v+1%2B", {{"na me", "v 1+"}}},
      {"x=%FF", {{"x", "\xEF\xBF\xBD"}}},  // invalid UTF-8 replaced
  };
  for (const Case& c : cases) EXPECT_EQ(parse_query(c.in), c.out) << c.in;
}

// A query whose decoded names or values are not UTF-8 cannot be read as
// texts: the reason names what failed; everything parse_query keeps as it
// came reads.
TEST(QueryStringTest, UnreadableQueries) {
  struct Case {
    std::string in;
    std::optional<std::string> why;
  } cases[] = {
      {"", std::nullopt},
      {"fmt=csv&download=1", std::nullopt},
      {"q=%C3%A9+%E2%82%AC", std::nullopt},  // UTF-8 escaped
      {"q=%zz&r=100%", std::nullopt},        // escapes that are not escapes stay text
      {"a=%ff", "invalid UTF-8 in the value of `a`"},
      {"fmt=%ff%fe", "invalid UTF-8 in the value of `fmt`"},
      {"ok=1&x=%C3", "invalid UTF-8 in the value of `x`"},   // a sequence cut short
      {"x=%ED%A0%80", "invalid UTF-8 in the value of `x`"},  // a surrogate
      {"%ff=1", "invalid UTF-8 in a parameter name"},
      {"%fe", "invalid UTF-8 in a parameter name"},
      {"b=%ff&%fe=1", "invalid UTF-8 in the value of `b`"},  // the first failure counts
  };
  for (const Case& c : cases) EXPECT_EQ(query_unreadable(c.in), c.why) << c.in;
}

TEST(QueryStringTest, AsciiCaseInsensitive) {
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-TYPE"));
  EXPECT_FALSE(ascii_iequals("Content-Type", "Content-Typ"));
  EXPECT_FALSE(ascii_iequals("a", "\xC3"));
}

}  // namespace
}  // namespace tvm::net
