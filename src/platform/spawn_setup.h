#pragma once
// The two descriptions posix_spawn takes (file actions and attributes), made
// and destroyed together: every child this layer starts goes through them,
// and through the one way a child is prepared (`isolate`).

#include <spawn.h>

namespace tvm::platform {

// Marks every descriptor above standard error close-on-exec. For children
// that a library starts its own way (the web view's processes): a library of
// ours may have opened a descriptor without the flag (curl's wake-up pair),
// and those children would inherit it. Descriptors opened later are not
// touched.
void close_on_exec_from(int first = 3);

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool ok = false;

  SpawnSetup() {
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    if (posix_spawnattr_init(&attr) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return;
    }
    ok = true;
  }
  ~SpawnSetup() {
    if (!ok) return;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child holds none of our descriptors (our sockets, database or log
  // must close when we close them; a library may have opened one without
  // close-on-exec), reads nothing, writes its complaints nowhere and its
  // output into `stdout_fd` (nowhere when -1), and starts with a clean
  // signal state (we ignore SIGPIPE and block signals in worker threads);
  // `own_session` also detaches it from our console, so Ctrl+C here leaves
  // it alone. False when a description could not be set.
  bool isolate(int stdout_fd, bool own_session);
};

}  // namespace tvm::platform
