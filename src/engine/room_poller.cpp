#include "engine/room_poller.h"

#include <chrono>

#include "runtime/task.h"

namespace tvm::engine {

bool room_is_pollable(const records::Room& /*room*/) {
  return false;
}

boost::asio::awaitable<void> poll_room_loop(records::Room /*room*/, PollContext /*context*/, bool /*demo*/) {
  for (;;) co_await runtime::sleep_for(std::chrono::seconds(5));
}

}  // namespace tvm::engine
