#include "platform/captured_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/spawn_setup.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX leaves it undeclared

namespace tvm::platform {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

int wait_for(pid_t pid) {
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid ? status : -1;
}

}  // namespace

CapturedRun run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CapturedRun run;
  if (argv.empty() || argv[0].empty()) return run;
  std::array<int, 2> pipe_fds{-1, -1};
  if (::pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return run;
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  // The child's output comes to us through the pipe.
  SpawnSetup setup;
  if (!setup.isolate(write_end.get(), false)) return run;

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ) != 0) return run;
  run.started = true;
  write_end.reset();

  // The pid descriptor lets one poll wait for output and for the end together,
  // so a tool that closes its output and then hangs is still cut at the limit.
  Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::array<char, 4096> buf{};
  bool output_open = true;
  bool ended = false;
  bool give_up = false;  // poll failed: the tool is not waited for blindly
  while (!ended) {
    // Without a pid descriptor (an old kernel) the end of the output stands
    // for the end of the tool.
    if (exit_fd.get() < 0 && !output_open) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    // poll() skips an entry whose descriptor is negative.
    std::array<pollfd, 2> pfds{pollfd{output_open ? read_end.get() : -1, POLLIN, 0},
                               pollfd{exit_fd.get(), POLLIN, 0}};
    const int ready = ::poll(pfds.data(), pfds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      give_up = true;
      break;
    }
    if ((pfds[1].revents & POLLIN) != 0) ended = true;
    if ((pfds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::read(read_end.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      output_open = false;
    else
      run.output.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (ended && output_open) {
    // It ended: take what is left in the pipe (a descendant may still hold
    // it open, so no waiting for its end).
    for (;;) {
      pollfd pfd{read_end.get(), POLLIN, 0};
      if (::poll(&pfd, 1, 0) <= 0) break;
      const ssize_t n = ::read(read_end.get(), buf.data(), buf.size());
      if (n <= 0) break;
      run.output.append(buf.data(), static_cast<std::size_t>(n));
    }
  }
  if (run.timed_out || give_up) ::kill(pid, SIGKILL);
  const int status = wait_for(pid);
  if (!run.timed_out && !give_up && status >= 0 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace tvm::platform
