#pragma once
// Network namespaces for the agent's tests across a real link: the `ip` tool
// and a thread that lives inside a namespace. Needs root; callers skip
// without it.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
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

// Two namespaces of this test process joined by a veth pair, each end with
// its address; both namespaces (and with them the pair) are deleted when it
// goes. Names carry the process id, so test processes run side by side.
class LinkedNamespaces {
 public:
  enum class Made { kYes, kNoNamespaces, kNoVeth, kFailed };
  struct Options {
    std::string tag;        // a few letters naming the test
    std::string here_cidr;  // e.g. "10.77.0.2/24"
    std::string there_cidr;
    bool broadcast = false;           // give both ends the subnet's broadcast address
    bool default_route_here = false;  // the limited broadcast leaves by it
  };

  LinkedNamespaces() = default;
  LinkedNamespaces(const LinkedNamespaces&) = delete;
  LinkedNamespaces& operator=(const LinkedNamespaces&) = delete;
  ~LinkedNamespaces() {
    if (made_here_) run_ip({"netns", "del", here_});
    if (made_there_) run_ip({"netns", "del", there_});
  }

  // kNoNamespaces and kNoVeth are reasons to skip; kFailed is a fault.
  Made make(const Options& options) {
    const std::string id = std::to_string(::getpid() % 10000000);
    here_ = "tvm" + options.tag + "h-" + id;
    there_ = "tvm" + options.tag + "t-" + id;
    if (!run_ip({"netns", "add", here_})) return Made::kNoNamespaces;
    made_here_ = true;
    if (!run_ip({"netns", "add", there_})) return Made::kFailed;
    made_there_ = true;
    here_side_ = "tv" + options.tag + id + "h";
    const std::string& here_side = here_side_;
    const std::string there_side = "tv" + options.tag + id + "t";
    if (!run_ip({"-n", here_, "link", "add", here_side, "type", "veth", "peer", "name", there_side, "netns",
                 there_})) {
      return Made::kNoVeth;
    }
    for (const auto& [space, side, cidr] : {std::tuple{here_, here_side, options.here_cidr},
                                            std::tuple{there_, there_side, options.there_cidr}}) {
      std::vector<std::string> add{"-n", space, "addr", "add", cidr};
      if (options.broadcast) add.insert(add.end(), {"brd", "+"});
      add.insert(add.end(), {"dev", side});
      if (!run_ip(add) || !run_ip({"-n", space, "link", "set", "lo", "up"}) ||
          !run_ip({"-n", space, "link", "set", side, "up"})) {
        return Made::kFailed;
      }
    }
    if (options.default_route_here && !run_ip({"-n", here_, "route", "add", "default", "dev", here_side})) {
      return Made::kFailed;
    }
    return Made::kYes;
  }

  const std::string& here() const { return here_; }
  const std::string& there() const { return there_; }
  // Here's end of the veth pair.
  const std::string& here_link() const { return here_side_; }

 private:
  std::string here_;
  std::string here_side_;
  std::string there_;
  bool made_here_ = false;
  bool made_there_ = false;
};

// Makes the pair inside a fixture's SetUp: skips the test where namespaces
// or veth pairs are not available, fails it on any other refusal.
#define TVM_MAKE_LINKED_NAMESPACES(pair, ...)                            \
  do {                                                                   \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and ip netns";     \
    switch ((pair).make(__VA_ARGS__)) {                                  \
      case ::tvm::agent::testing::LinkedNamespaces::Made::kYes:          \
        break;                                                           \
      case ::tvm::agent::testing::LinkedNamespaces::Made::kNoNamespaces: \
        GTEST_SKIP() << "ip netns is not available";                     \
      case ::tvm::agent::testing::LinkedNamespaces::Made::kNoVeth:       \
        GTEST_SKIP() << "veth is not available";                         \
      case ::tvm::agent::testing::LinkedNamespaces::Made::kFailed:       \
        FAIL() << "the namespaces could not be set up";                  \
    }                                                                    \
  } while (false)

}  // namespace tvm::agent::testing
