#pragma once
// One central per data folder: an exclusive lock (flock) on a file inside the
// folder, held for the life of the process and released by the kernel
// however the process ends. The holder writes the port its web server bound
// into the file, so a second start on the same folder can name the running
// central whatever port it had to take.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "base/result.h"

namespace tvm::platform {

// Another process holds the lock; the port it recorded, when it has already
// recorded one.
struct LockHeldElsewhere {
  std::optional<std::uint16_t> port;
};

class InstanceLock {
 public:
  // Opens `file` (created when missing, its folder must exist) and takes the
  // lock without waiting. The error names the file and the system's reason.
  static Result<std::variant<InstanceLock, LockHeldElsewhere>> acquire(const std::filesystem::path& file);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();  // releases the lock

  // Replaces the file's text with the port. Failures are ignored: a second
  // start then names the port it was given.
  void record_port(std::uint16_t port);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tvm::platform
