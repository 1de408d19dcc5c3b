#pragma once
// The console's Ctrl+C for the console modes: SIGINT (Ctrl+C) or SIGTERM (a
// stop request from the system or a service manager).

#include <boost/asio/awaitable.hpp>

#include <functional>

namespace tvm::runtime {

// Completes when SIGINT or SIGTERM arrives, or at once when the signals
// cannot be watched. Between its start and its end these signals no longer
// end the process.
boost::asio::awaitable<void> wait_for_ctrl_c();

// Same wait; `armed` runs once the signals are being watched (a console mode
// announces itself only when Ctrl+C will be heard).
boost::asio::awaitable<void> wait_for_ctrl_c(std::function<void()> armed);

}  // namespace tvm::runtime
