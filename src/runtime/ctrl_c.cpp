/*
 * Waits for SIGINT or SIGTERM on a signal set bound to the calling coroutine's executor; the
 * no-argument form passes an empty callback. If either signal cannot be added, the wait ends at
 * once without running `armed`.
 */
#include "runtime/ctrl_c.h"

#include "runtime/wait_list.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <utility>

namespace tvm::runtime {

namespace asio = boost::asio;

boost::asio::awaitable<void> wait_for_ctrl_c() {
  return wait_for_ctrl_c(std::function<void()>());
}

boost::asio::awaitable<void> wait_for_ctrl_c(std::function<void()> armed) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) co_return;  // cannot wait: count it as the end of the wait
  if (armed) armed();
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // An aborted wait turns into an abort only when this coroutine's own cancellation state records
  // a cancellation; otherwise the wait just completes.
  if (ec == asio::error::operation_aborted) {
    asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) detail::throw_aborted();
  }
}

}  // namespace tvm::runtime
