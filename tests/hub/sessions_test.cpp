// The login sessions: a new password ends them all, and a login checked
// against the password it replaced opens nothing afterwards. The turns of
// the audit rows of agents left waiting without a key.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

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

// One row per address per minute; the table of addresses is bounded, and a
// full table of recent addresses writes no row rather than grow.
TEST(Agents, WaitingRowsOncePerAddressAMinute) {
  using namespace std::chrono_literals;
  Agents agents;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(agents.claim_waiting_row("10.0.0.1", t0));
  EXPECT_FALSE(agents.claim_waiting_row("10.0.0.1", t0));
  EXPECT_FALSE(agents.claim_waiting_row("10.0.0.1", t0 + 59s));
  EXPECT_TRUE(agents.claim_waiting_row("10.0.0.2", t0 + 59s));
  EXPECT_TRUE(agents.claim_waiting_row("10.0.0.1", t0 + 60s));
  EXPECT_FALSE(agents.claim_waiting_row("10.0.0.1", t0 + 119s));
  EXPECT_TRUE(agents.claim_waiting_row("10.0.0.1", t0 + 120s));

  Agents full;
  for (std::size_t i = 0; i < Agents::kMaxWaitingRowAddresses; ++i) {
    ASSERT_TRUE(full.claim_waiting_row("a" + std::to_string(i), t0 + std::chrono::seconds(i % 30)));
  }
  EXPECT_FALSE(full.claim_waiting_row("novo", t0 + 40s));
  // Once the oldest are a minute old they make room.
  EXPECT_TRUE(full.claim_waiting_row("novo", t0 + 61s));
  EXPECT_TRUE(full.claim_waiting_row("a0", t0 + 61s));
  EXPECT_FALSE(full.claim_waiting_row("a0", t0 + 62s));
}

}  // namespace
}  // namespace tvm::hub
