#include "base/token.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace tvm::base {
namespace {

TEST(RandomToken, LengthAndAlphabet) {
  for (const std::size_t n : {1u, 6u, 20u, 40u}) {
    const std::string t = random_token(n);
    ASSERT_EQ(t.size(), n);
    for (const char c : t) {
      EXPECT_NE(kTokenAlphabet.find(c), std::string_view::npos) << t;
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
  const auto at = [](std::size_t i) { return std::string(1, kTokenAlphabet[i]); };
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
    const std::string t = random_token_from(c.n, [&] { return c.words.at(pos++); });
    EXPECT_EQ(t, c.expected) << "first word " << c.words[0];
    EXPECT_EQ(pos, c.consumed) << "first word " << c.words[0];
  }
}

}  // namespace
}  // namespace tvm::base
