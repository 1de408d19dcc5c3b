/*
 * Tests the general helpers: random tokens drawn from a fixed alphabet, SHA-256 hex digests,
 * Unicode trimming, splitting an endpoint text into host, port and scheme, reading boolean text
 * and converting UTF-8 to UTF-16. The token tests feed random_token_from a scripted source of
 * 32-bit words, so the mapping from words to alphabet indices is checked exactly, together with
 * the number of words it reads.
 */
#include "base/util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace tvm::base {
namespace {

TEST(RandomToken, LengthAndAlphabet) {
  for (const std::size_t n : {1u, 6u, 20u, 40u}) {
    const std::string t = random_token(n);
    // ASSERT stops the case on a wrong length before the characters are scanned.
    ASSERT_EQ(t.size(), n);
    for (const char c : t) {
      EXPECT_NE(kTokenAlphabet.find(c), std::string_view::npos) << t;
      // The alphabet leaves out I, O, l, 0 and 1.
      EXPECT_EQ(std::string_view("IOl01").find(c), std::string_view::npos) << t;
    }
  }
}

TEST(RandomToken, ThreadsDrawIndependentValues) {
  // Each thread seeds its own generator; equal tokens would mean a shared or
  // constant seed.
  std::vector<std::string> tokens(8);
  std::vector<std::thread> threads;
  threads.reserve(tokens.size());
  for (auto& t : tokens) threads.emplace_back([&t] { t = random_token(40); });
  for (auto& th : threads) th.join();
  tokens.push_back(random_token(40));
  tokens.push_back(random_token(40));
  // Eight threads plus two draws on the calling thread: the set keeps all ten only if no two
  // tokens are equal.
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), tokens.size());
}

TEST(RandomToken, LongTokenUsesWholeAlphabet) {
  // Crosses many 64-word refills; a stuck or biased index would miss letters.
  const std::string t = random_token(20000);
  EXPECT_EQ(std::set<char>(t.begin(), t.end()).size(), kTokenAlphabet.size());
}

TEST(RandomToken, IndexFromFixedWords) {
  // 0x47dc11f7 * 57 has high word 15 and low word 2^32 - 1: any extra word
  // whose product has a non-zero high word carries. 0xb823ee08 * 57 has high
  // word 40 and low word 2^32 - 56: only an extra word with high product 56
  // carries. 0xffffffff * 57 has low word exactly 2^32 - 57: no extra word.
  struct Case {
    std::vector<std::uint32_t> words;
    std::size_t n;
    std::string expected;
    std::size_t consumed;
  };
  // Builds the one-character string for alphabet index i, so expected tokens do not hard-code
  // letters.
  const auto at = [](std::size_t i) { return std::string(1, kTokenAlphabet[i]); };
  // Word 0 maps to index 0 with no further word read. In "9A", 0xffffffff maps to the last
  // character and the following 0 to "A". The final case reads five words: a carry to index 16, no
  // carry for 15, then 0 for "A".
  const Case cases[] = {
      {{0}, 1, "A", 1},
      {{0xffffffffu, 0}, 2, "9A", 2},
      {{0x47dc11f7u, 0}, 1, at(15), 2},
      {{0x47dc11f7u, 75350303u}, 1, at(15), 2},  // 75350303 * 57 < 2^32: no carry
      {{0x47dc11f7u, 75350304u}, 1, at(16), 2},
      {{0xb823ee08u, 4219613470u}, 1, at(40), 2},  // high product 55
      {{0xb823ee08u, 0xffffffffu}, 1, at(41), 2},  // high product 56
      {{0x47dc11f7u, 0xffffffffu, 0x47dc11f7u, 0, 0}, 3, at(16) + at(15) + "A", 5},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    // The source hands out words in order, and at() throws if more are read than were supplied, so
    // reading too many words fails the case.
    const std::string t = random_token_from(c.n, [&] { return c.words.at(pos++); });
    EXPECT_EQ(t, c.expected) << "first word " << c.words[0];
    EXPECT_EQ(pos, c.consumed) << "first word " << c.words[0];
  }
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A string_view with an embedded NUL is hashed over all three bytes, the same as a std::string,
  // and differs from the hash of "a", so hashing does not stop at the NUL.
  EXPECT_EQ(sha256_hex(std::string_view("a\0b", 3)), sha256_hex(std::string("a\0b", 3)));
  EXPECT_NE(sha256_hex(std::string_view("a\0b", 3)), sha256_hex("a"));
}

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

TEST(ParseEndpoint, Cases) {
  struct Case {
    std::string_view in;
    Endpoint expected;
  };
  // The text is trimmed, then scheme prefixes are tried case-insensitively in a fixed sequence,
  // each at most once, and the last one matched sets secure: true for https and wss, false for
  // http and ws, no value when there is no scheme. The path is cut at the first '/', and only then
  // is a port taken after the last ':'. The port is taken only when the rest reads as 0..65535
  // with an optional '+'; otherwise the colon stays in the host.
  const Case cases[] = {
      {"HTTPS://10.0.0.5:8443/api", {"10.0.0.5", 8443, true}},
      {"192.168.0.10", {"192.168.0.10", std::nullopt, std::nullopt}},
      {"192.168.0.10:99999", {"192.168.0.10:99999", std::nullopt, std::nullopt}},
      {"192.168.0.10:", {"192.168.0.10:", std::nullopt, std::nullopt}},
      {"192.168.0.10:+8088", {"192.168.0.10", 8088, std::nullopt}},
      {"192.168.0.10:+", {"192.168.0.10:+", std::nullopt, std::nullopt}},
      {"host:0", {"host", 0, std::nullopt}},
      {"host:65535", {"host", 65535, std::nullopt}},
      {"host:65536", {"host:65536", std::nullopt, std::nullopt}},
      {"[fe80::1]:8088", {"[fe80::1]:8088", std::nullopt, std::nullopt}},
      {"fe80::1", {"fe80:", 1, std::nullopt}},
      {"https://ws://Sala1.local", {"Sala1.local", std::nullopt, false}},
      {"http://https://x", {"https:", std::nullopt, false}},  // https was already tested: once only
      {"wss://obs:4455", {"obs", 4455, true}},
      {"Ws://OBS", {"OBS", std::nullopt, false}},
      {"  \u00A0 ", {"", std::nullopt, std::nullopt}},
      {"http://", {"", std::nullopt, false}},
      {" http://vmix:8088/api/?x=1:2 ", {"vmix", 8088, false}},
      {"host/a:80", {"host", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    const Endpoint ep = parse_endpoint(c.in);
    EXPECT_EQ(ep.host, c.expected.host) << c.in;
    EXPECT_EQ(ep.port, c.expected.port) << c.in;
    EXPECT_EQ(ep.secure, c.expected.secure) << c.in;
  }
}

TEST(ParseBoolText, Cases) {
  struct Case {
    std::string_view in;
    std::optional<bool> expected;
  };
  // After trimming, including U+00A0, only true or false in any letter case, or exactly "1" or
  // "0", give a value; "01", "yes", "true1" and blank text give none.
  const Case cases[] = {
      {" TRUE\t", true}, {"True", true}, {"1", true}, {"false", false}, {"FaLsE", false}, {"0", false},
      {"yes", {}},       {"", {}},       {"01", {}},  {"true1", {}},    {"  ", {}},       {"\u00A0 0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bool_text(c.in), c.expected) << c.in;
}

TEST(ToWideString, Cases) {
  struct Case {
    std::string in;
    std::u16string expected;
  };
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

}  // namespace
}  // namespace tvm::base
