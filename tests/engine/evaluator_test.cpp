/*
 * Drives an Evaluator with an evaluation that logs each reading's room and sequence number and
 * tracks how many calls run at once. The tests require that readings posted from several threads
 * are evaluated one at a time and in post order for each room, that an evaluation which throws
 * does not stop later ones, and that stop() evaluates what was posted before it while posts after
 * it are ignored.
 */
#include "engine/evaluator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tvm::engine {
namespace {

// The readings as the evaluation saw them: room id and the poster's sequence
// number (carried in latencyMs), plus how many evaluations ever overlapped.
struct Seen {
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> order;
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};
};

Evaluator::Evaluation recording(Seen& seen) {
  return [&seen](std::uint32_t room, records::Sample sample) {
    // Raises mostInside to the current overlap; on failure compare_exchange_weak reloads `most`,
    // so the loop ends once this value is stored or a higher one is already there.
    const int now = ++seen.inside;
    int most = seen.mostInside.load();
    while (now > most && !seen.mostInside.compare_exchange_weak(most, now)) {
    }
    // Failed samples are not logged, and the throw comes only after `inside` is decremented, so
    // the overlap count stays balanced.
    const bool fail = sample.error.has_value();
    if (!fail) {
      const std::lock_guard lock(seen.mutex);
      seen.order.emplace_back(room, *sample.latencyMs);
    }
    --seen.inside;
    if (fail) throw std::runtime_error(*sample.error);
  };
}

records::Sample numbered(std::uint64_t n) {
  records::Sample s;
  // latencyMs is used only to carry the poster's sequence number n.
  s.latencyMs = n;
  return s;
}

TEST(Evaluator, PostsFromManyThreadsAreEvaluatedOneAtATimeInOrderPerRoom) {
  constexpr std::uint32_t kRooms = 4;
  constexpr std::uint64_t kPerRoom = 300;
  Seen seen;
  Evaluator evaluator(recording(seen));
  std::vector<std::thread> posters;
  for (std::uint32_t room = 1; room <= kRooms; ++room) {
    posters.emplace_back([&evaluator, room] {
      for (std::uint64_t n = 0; n < kPerRoom; ++n) evaluator.post(room, numbered(n));
    });
  }
  for (std::thread& t : posters) t.join();
  evaluator.stop();  // evaluates everything posted before

  // A peak of 1 proves that no two evaluations ever ran at the same time.
  EXPECT_EQ(seen.mostInside.load(), 1);
  ASSERT_EQ(seen.order.size(), kRooms * kPerRoom);
  // map::operator[] starts each room at 0, so every room's readings must arrive as 0, 1, 2, … with
  // none skipped or swapped.
  std::map<std::uint32_t, std::uint64_t> next;
  for (const auto& [room, n] : seen.order) {
    EXPECT_EQ(n, next[room]++) << "room " << room;
  }
}

TEST(Evaluator, AFailedEvaluationLeavesTheThreadRunningAndPostsAfterStopAreDropped) {
  Seen seen;
  Evaluator evaluator(recording(seen));
  records::Sample bad = numbered(0);
  bad.error = "falhou";
  // This evaluation throws; the next post must still be evaluated.
  evaluator.post(1, bad);
  evaluator.post(1, numbered(1));
  evaluator.stop();
  // Posted after stop(), so it is never evaluated; the second stop() must then return without
  // error.
  evaluator.post(1, numbered(2));
  evaluator.stop();
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> expected = {{1, 1}};
  EXPECT_EQ(seen.order, expected);
}

}  // namespace
}  // namespace tvm::engine
