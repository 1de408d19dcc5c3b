#pragma once
// The agent mode (--agent): log file, run time, the agent's start, then its
// tray on a desktop (without --headless, when a display answers) or the wait
// for Ctrl+C. When the start fails, an agent already running on this machine
// and port is asked to show its window, and this process ends quietly if it
// answers; otherwise the failure is logged and, without --headless, shown.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

#include "shell/command_line.h"

namespace tvm::shell {

// Read when --token is not given: a token on the command line is visible to
// every local user in the process list.
inline constexpr const char* kAgentTokenVariable = "TVM_AGENT_TOKEN";

// POST /agent/api/show to 127.0.0.1:port within 800 ms; true on a 2xx answer.
boost::asio::awaitable<bool> request_agent_show(std::uint16_t port);

// The agent's token: --token, or else the environment variable.
std::string agent_token(const CommandLine& line);

// Runs the agent until its tray's quit item, Ctrl+C or SIGTERM, then stops it
// in order; the exit code (always 0).
int run_agent_mode(const CommandLine& line, const std::filesystem::path& data_dir);

}  // namespace tvm::shell
