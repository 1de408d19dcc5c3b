#pragma once
// Is a central already running? Two questions, asked at start: the data
// folder's lock (platform/instance_lock.h) answers for a central on the same
// folder, whatever port it took; the health probe answers for a central on
// another folder that serves the port this start would take.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace tvm::shell {

inline constexpr std::string_view kCentralHealthMode = "tarvo-vondra-monitor";

// True when `body` is a JSON object whose "mode" is kCentralHealthMode.
bool is_central_health(std::string_view body);

// GET http://127.0.0.1:{port}/health within 800 ms in all, never through a
// proxy; true when the body, whatever the status, is a central's health
// document. Any failure is false. Runs on the run time.
boost::asio::awaitable<bool> probe_running_central(std::uint16_t port);

}  // namespace tvm::shell
