// Mapping a 64-bit draw onto a half-open range.

#include "base/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tvm::base {
namespace {

TEST(UniformIn, DrawsCoverTheRangeAndNeverReachItsEnd) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t draw;
    double lo;
    double hi;
    double expected;
  };
  const Case cases[] = {
      {0, 0.12, 0.75, 0.12},
      {1ULL << 63, 12000, 17500, 14750},
      {0x7FF, 18, 46, 18},  // bits below the top 53 do not count
      {kMax, 0.8, 1.1, 1.1 - 0.3 * 0x1.0p-53},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draw);
    EXPECT_DOUBLE_EQ(uniform_in(c.draw, c.lo, c.hi), c.expected);
    EXPECT_GE(uniform_in(c.draw, c.lo, c.hi), c.lo);
    EXPECT_LT(uniform_in(c.draw, c.lo, c.hi), c.hi);
  }
  // Where the top draw's sum rounds up to the end, the value stays below it.
  EXPECT_LT(uniform_in(kMax, 1e16, 1e16 + 2), 1e16 + 2);
}

}  // namespace
}  // namespace tvm::base
