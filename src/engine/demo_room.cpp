#include "engine/demo_room.h"

#include <chrono>

#include "runtime/task.h"

namespace tvm::engine {

boost::asio::awaitable<void> run_demo_room(records::Room /*room*/, PollContext /*context*/) {
  for (;;) co_await runtime::sleep_for(std::chrono::seconds(5));
}

}  // namespace tvm::engine
