#pragma once
// The central: from the parsed command line and the data folder to a running
// central, and from its end (the window's quit, or Ctrl+C and SIGTERM) to an
// orderly end. With a display and without --headless or --no-window the
// central runs in its desktop window (shell/central_window.h).
//
// Start, in order: log file; the data folder's lock (a second start on the
// same folder ends with a notice); the first configuration load (port and
// listening rules); run time; the health probe of the start port (a central
// on another folder serving it ends this start with the same notice); the
// shared state (folders, configuration, database with its clean-up and
// "inicio" row, HTTP client); the web server, whose bound port goes into the
// lock file; the reconciler, the ticker and, when agents are accepted, the
// UDP discovery responder; the window, or the console lines and the wait for
// Ctrl+C. A second start finding a central opens a viewer window on it (on a
// desktop) or says where it runs.
//
// End, in order: the reconciler and every room poller are cancelled, the
// evaluation thread finishes what was already posted (later readings are
// dropped), the shutdown record is written, the run time is shut down.

#include <filesystem>

#include "shell/command_line.h"

namespace tvm::shell {

// A start that ended before the central ran: folders, database, HTTP client
// or no port for the web server. Orderly ends and the "already running"
// notice are 0.
inline constexpr int kExitStartFailed = 1;

// Runs the central to its end on the calling (main) thread; the exit code.
int run_central(const CommandLine& line, const std::filesystem::path& data_dir);

}  // namespace tvm::shell
