#pragma once
// Runs a short-lived tool (the GPU query) to its end and captures what it
// writes, with a time limit: a tool that hangs is killed and reaped, never
// left to hold the caller. The program is started from an argument vector,
// never through a shell, and inherits no descriptor of this process but the
// pipe it writes to.

#include <chrono>
#include <string>
#include <vector>

namespace tvm::platform {

struct CapturedRun {
  bool started = false;    // false: the program could not be started
  bool timed_out = false;  // killed at the limit
  int exit_code = -1;      // -1 unless it ended by itself with exit()
  std::string output;      // standard output
};

// Starts argv[0] (searched in PATH) with standard input on /dev/null and
// standard error discarded, reads its standard output and waits for its end,
// at most `limit`.
CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace tvm::platform
