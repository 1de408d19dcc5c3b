#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

#include "base/timestamps.h"

namespace tvm::base {
namespace {

// A file of exactly 5 MiB is kept; one byte more and it is moved aside.
constexpr std::uintmax_t kRotateAbove = std::uintmax_t{5} * 1024 * 1024;

struct LogFile {
  std::mutex mutex;
  int fd = -1;  // -1 when opening failed
};

// Filled once and never emptied: a LogFile that lives as long as the process,
// so a thread logging during exit never sees it freed.
std::atomic<LogFile*> g_log_file{nullptr};

// One write for the whole line, so lines from different threads never mix. A
// write that takes fewer bytes than the line is a failure like any other:
// the rest of the line is dropped, never written as a fragment later.
void write_line(int fd, const std::string& line) {
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace

void write_log(std::string_view level, std::string_view message) {
  assert(level == kLogInfo || level == kLogWarn);
  std::string line = format_log_time(std::chrono::system_clock::now());
  line.reserve(line.size() + level.size() + message.size() + 5);
  line += " [";
  line += level.substr(0, 4);
  line += "] ";
  line += message;
  line += '\n';

  // Without a standard error (started detached) this fails with EBADF and the
  // line still reaches the file.
  write_line(STDERR_FILENO, line);

  LogFile* file = g_log_file.load(std::memory_order_acquire);
  if (file == nullptr) return;
  std::lock_guard lock(file->mutex);
  if (file->fd >= 0) write_line(file->fd, line);
}

void open_log_file(const std::filesystem::path& folder, std::string_view name) {
  // Rotating or reopening after the first call would move the live file out
  // from under the writer; a later call is a no-op.
  if (g_log_file.load(std::memory_order_acquire) != nullptr) return;

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::filesystem::path path = folder / name;

  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (!ec && size > kRotateAbove) {
    std::filesystem::path old = path;
    old += ".old";
    std::filesystem::rename(path, old, ec);  // replaces an older .old
  }

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0 && fd <= STDERR_FILENO) {
    // Started with standard error closed, the file took its number: writing
    // the line "to standard error" as well would put it in the file twice.
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    fd = moved;
  }

  auto* entry = new LogFile;
  entry->fd = fd;
  LogFile* expected = nullptr;
  if (!g_log_file.compare_exchange_strong(expected, entry, std::memory_order_acq_rel)) {
    if (fd >= 0) ::close(fd);
    delete entry;
  }
}

}  // namespace tvm::base
