#pragma once
// Starting another program (the desktop's opener for addresses and folders)
// without waiting for it. Programs are started from an argument vector, never
// through a shell, so an address or path typed by anyone stays one argument.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvm::platform {

// Called on the reaping thread with the wait status once the program ended.
using ExitNotice = std::function<void(int wait_status)>;

// Starts argv[0] (searched in PATH) with the arguments argv[1..] in a new
// session, with standard input and output on /dev/null and no other
// descriptor of this process. The child is reaped by a detached thread, so no
// zombie remains. Returns false when the program could not be started.
bool launch_detached(const std::vector<std::string>& argv, ExitNotice on_exit = {});

using LaunchFunction = std::function<bool(const std::vector<std::string>& argv)>;

// How the program starts the desktop's opener for addresses and folders.
// The default starts the programs (launch_detached); tests build one that
// records the argument vectors instead of starting a browser. Copies share
// the function; it may be used from any thread.
class Launcher {
 public:
  Launcher() = default;
  // An empty function is launch_detached.
  explicit Launcher(LaunchFunction launch) : launch_(std::move(launch)) {}

  // Starts argv; false when it could not be started.
  bool launch(const std::vector<std::string>& argv) const;

  // Opens an http:// or https:// address (exactly these lower-case schemes)
  // in the default browser; anything else is ignored. Never reports a
  // failure.
  void open_url_in_browser(std::string_view address) const;

  // Opens a folder in the file manager. Never reports a failure.
  void open_in_explorer(std::string_view path) const;

 private:
  LaunchFunction launch_;
};

}  // namespace tvm::platform
