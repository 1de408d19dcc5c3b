#include "platform/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/spawn_setup.h"

extern char** environ;

namespace tvm::platform {
bool launch_detached(const std::vector<std::string>& argv, ExitNotice on_exit) {
  if (argv.empty() || argv[0].empty()) return false;
  // An opened browser or file manager outlives us in a session of its own.
  SpawnSetup setup;
  if (!setup.isolate(-1, true)) return false;

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ) != 0) return false;

  try {
    std::thread([pid, on_exit = std::move(on_exit)] {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &status, 0);
      } while (r < 0 && errno == EINTR);
      if (on_exit) on_exit(r == pid ? status : -1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the program still runs; its exit leaves a
    // zombie until this process ends, which is better than waiting here.
  }
  return true;
}

bool Launcher::launch(const std::vector<std::string>& argv) const {
  return launch_ ? launch_(argv) : launch_detached(argv);
}

void Launcher::open_url_in_browser(std::string_view address) const {
  // Only web addresses: a file: or custom-scheme address handed to the
  // desktop opener could start arbitrary handlers.
  if (!address.starts_with("http://") && !address.starts_with("https://")) return;
  (void)launch({"xdg-open", std::string(address)});
}

void Launcher::open_in_explorer(std::string_view path) const {
  (void)launch({"xdg-open", std::string(path)});
}

}  // namespace tvm::platform
