/*
 * Prepares the descriptor and signal state that a started child inherits. close_on_exec_from marks
 * this process's own descriptors close-on-exec, for children that other code starts.
 * SpawnSetup::isolate records the same isolation as posix_spawn file actions and attributes, for
 * children this layer starts.
 */
#include "platform/spawn_setup.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

namespace tvm::platform {

void close_on_exec_from(int first) {
  // ~0U is the highest possible descriptor, so one call covers everything from `first` up; any
  // failure, not only a kernel lacking the flag, falls to the loop.
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without the flag: one descriptor at a time, as listed now.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    // Entries that are not numbers ("." and "..") and descriptors below `first` are skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc() || fd < first) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

bool SpawnSetup::isolate(int stdout_fd, bool own_session) {
  if (!ok) return false;
  int rc = 0;
  rc |= posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    rc |= posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  } else {
    rc |= posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  rc |= posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // This must come after the dup2: a stdout_fd of 3 or above is closed in the child only once it
  // has been copied onto 1.
  rc |= posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  rc |= posix_spawnattr_setsigmask(&attr, &none);
  // Every signal goes back to its default action, so SIGPIPE, which is ignored here, ends the
  // child again on a broken pipe.
  rc |= posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_session) flags |= POSIX_SPAWN_SETSID;
  rc |= posix_spawnattr_setflags(&attr, flags);
  // rc is an OR of every return code, so one nonzero code fails the whole setup.
  return rc == 0;
}

}  // namespace tvm::platform
