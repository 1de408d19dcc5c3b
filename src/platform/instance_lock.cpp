/*
 * Takes an exclusive, non-blocking flock on a file and keeps its descriptor open inside
 * InstanceLock until that object is destroyed or overwritten. A process that loses the race closes
 * its own descriptor and reads the winner's port from the file. record_port overwrites the file
 * through the held descriptor, and read_port reads it through a fresh descriptor.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/text.h"

namespace tvm::platform {

namespace {

// The recorded port, read through a descriptor of its own: the holder's lock
// does not stop reads.
std::optional<std::uint16_t> read_port(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 16> buffer{};
  // One read of at most 16 bytes from offset 0. An empty file gives no port, whether nothing was
  // recorded yet or the holder is between its truncate and its write.
  const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return base::parse_unsigned_decimal<std::uint16_t>(
      base::trim_unicode(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
}

}  // namespace

Result<std::variant<InstanceLock, LockHeldElsewhere>> InstanceLock::acquire(
    const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return make_error(std::string("não foi possível abrir ") + file.string() + ": " + std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
    return std::variant<InstanceLock, LockHeldElsewhere>(InstanceLock(fd));
  const int error = errno;
  ::close(fd);
  // EWOULDBLOCK means another descriptor holds the lock; any other flock failure is returned as an
  // error.
  if (error == EWOULDBLOCK)
    return std::variant<InstanceLock, LockHeldElsewhere>(LockHeldElsewhere{read_port(file)});
  return make_error(std::string("não foi possível travar ") + file.string() + ": " + std::strerror(error));
}

// The moved-from object is left with -1, so its destructor closes nothing.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

void InstanceLock::record_port(std::uint16_t port) {
  if (fd_ < 0) return;
  const std::string text = std::to_string(port) + "\n";
  if (::ftruncate(fd_, 0) != 0) return;
  (void)::pwrite(fd_, text.data(), text.size(), 0);
}

}  // namespace tvm::platform
