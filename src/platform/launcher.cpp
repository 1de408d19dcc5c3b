#include "platform/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/spawn_setup.h"

extern char** environ;

namespace tvm::platform {
namespace {

std::mutex g_launcher_mutex;
Launcher g_launcher;  // empty: launch_detached

}  // namespace

bool launch_detached(const std::vector<std::string>& argv, ExitNotice on_exit) {
  if (argv.empty() || argv[0].empty()) return false;
  SpawnSetup setup;
  if (!setup.ok) return false;

  // The opener must not hold our sockets, database or log file open after we
  // close them, nor write its complaints into our log stream.
  int rc = 0;
  rc |= posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  rc |= posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  rc |= posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  rc |= posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  // A clean signal state (we may ignore SIGPIPE or block signals in worker
  // threads) and its own session, so Ctrl+C on our console leaves the opened
  // browser or file manager alone.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  rc |= posix_spawnattr_setsigmask(&setup.attr, &none);
  rc |= posix_spawnattr_setsigdefault(&setup.attr, &all);
  rc |= posix_spawnattr_setflags(&setup.attr,
                                 POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  if (rc != 0) return false;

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

Launcher set_launcher(Launcher launcher) {
  std::lock_guard lock(g_launcher_mutex);
  std::swap(g_launcher, launcher);
  return launcher;
}

bool launch(const std::vector<std::string>& argv) {
  Launcher launcher;
  {
    std::lock_guard lock(g_launcher_mutex);
    launcher = g_launcher;
  }
  return launcher ? launcher(argv) : launch_detached(argv);
}

void open_url_in_browser(std::string_view address) {
  // Only web addresses: a file: or custom-scheme address handed to the
  // desktop opener could start arbitrary handlers.
  if (!address.starts_with("http://") && !address.starts_with("https://")) return;
  (void)launch({"xdg-open", std::string(address)});
}

void open_in_explorer(std::string_view path) {
  (void)launch({"xdg-open", std::string(path)});
}

}  // namespace tvm::platform
