#pragma once
// Network namespaces for the agent's tests across a real link: the `ip` tool
// and a thread that lives inside a namespace. Needs root; callers skip
// without it.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/captured_run.h"

namespace tvm::agent::testing {

inline constexpr std::chrono::milliseconds kIpToolLimit{10000};

// Runs `ip` with the arguments; true when it exited with code 0.
inline bool run_ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  const auto run = platform::run_captured(args, kIpToolLimit);
  return run.started && run.exit_code == 0;
}

// Moves the calling thread into the named namespace made by `ip netns add`:
// the sockets it makes from then on, and the interfaces it lists, are the
// namespace's. Call on a thread of the test's own, never on a worker of the
// run time.
inline bool enter_namespace(const std::string& name) {
  const int ns = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return false;
  const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
  ::close(ns);
  return joined;
}

}  // namespace tvm::agent::testing
