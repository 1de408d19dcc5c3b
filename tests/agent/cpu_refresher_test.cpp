// The agent's processor refresher, driven by a pause the test releases by
// hand: it starts with the agent, takes one reading per pause and stops with
// the agent's orderly end.

#include "agent/cpu_refresher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "agent/agent_test_util.h"
#include "agent/run_agent.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/unbounded_queue.h"

namespace tvm::agent {
namespace {

using Queue = runtime::UnboundedQueue<int>;

// The pause the refresher awaits: it ends when the test sends anything on the release queue, and
// the value is thrown away.
boost::asio::awaitable<void> wait_for_release(std::shared_ptr<Queue::Receiver> releases) {
  (void)co_await releases->recv();
}

// Holds the test until the refresher's service sends its next count.
boost::asio::awaitable<std::optional<int>> next_reading(std::shared_ptr<Queue::Receiver> readings) {
  co_return co_await readings->recv();
}

TEST(CpuRefresher, RunsWithTheAgentOneReadingPerPauseAndStopsWithIt) {
  testing::TempFolder dir;
  auto runtime = runtime::build_runtime();
  auto [release, releases] = Queue::make();
  auto [reading_sent, readings] = Queue::make();
  auto release_rx = std::make_shared<Queue::Receiver>(std::move(releases));
  auto readings_rx = std::make_shared<Queue::Receiver>(std::move(readings));
  // Shared by the service closure and the test: each refresh increments it and sends the new
  // value, so the readings come as 1, 2, 3.
  auto count = std::make_shared<std::atomic<int>>(0);

  AgentOptions options;
  options.dataDir = dir.path() / "dados";
  options.secrets = dir.secrets();
  options.port = 0;
  options.bind = "127.0.0.1";
  options.services.refresh_cpu = [count, sender = reading_sent] { sender.send(++*count); };
  // Each call builds a fresh wait, and each wait uses up exactly one release.
  options.cpu_pause = [release_rx] { return wait_for_release(release_rx); };
  auto started = runtime::block_on(*runtime, run_agent(std::move(options)));
  ASSERT_TRUE(started.ok()) << started.error();
  const std::shared_ptr<AgentState> state = *started;

  // No reading before the first pause is over.
  EXPECT_EQ(count->load(), 0);
  EXPECT_FALSE(state->cpuRefresher.is_finished());
  // Each pass sends one release and then waits for its reading: release 1 gives reading 1, release
  // 2 gives reading 2.
  for (int expected = 1; expected <= 3; ++expected) {
    release.send(0);
    EXPECT_EQ(runtime::block_on(*runtime, next_reading(readings_rx)), expected);
  }

  stop_agent(*state);
  runtime::TaskHandle<void> refresher = state->cpuRefresher;
  // After the stop, join yields false and the end is kCancelled.
  EXPECT_FALSE(runtime::block_on(*runtime, refresher.join()));
  EXPECT_EQ(refresher.end(), runtime::TaskEnd::kCancelled);
  // A release sent after the stop must bring no fourth reading, so the count stays at 3.
  release.send(0);
  EXPECT_EQ(count->load(), 3);
  runtime->shutdown();
}

}  // namespace
}  // namespace tvm::agent
