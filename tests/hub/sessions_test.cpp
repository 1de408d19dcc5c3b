// The login sessions: a new password ends them all, and a login checked
// against the password it replaced opens nothing afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "hub/central_state.h"

namespace tvm::hub {
namespace {

TEST(Sessions, ClearEndsEverySessionAndStartsANewGeneration) {
  Sessions sessions;
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t before = sessions.generation();
  sessions.add("a", now);
  EXPECT_TRUE(sessions.add_if_generation("b", now, before));
  EXPECT_EQ(sessions.clear(), 2u);
  EXPECT_FALSE(sessions.created("a"));
  EXPECT_FALSE(sessions.created("b"));
  EXPECT_NE(sessions.generation(), before);

  // Checked before the clear, finished after it: no session.
  EXPECT_FALSE(sessions.add_if_generation("late", now, before));
  EXPECT_FALSE(sessions.created("late"));
  EXPECT_TRUE(sessions.add_if_generation("fresh", now, sessions.generation()));
  EXPECT_TRUE(sessions.created("fresh"));
}

}  // namespace
}  // namespace tvm::hub
