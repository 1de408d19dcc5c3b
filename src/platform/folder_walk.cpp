#include "platform/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

namespace tvm::platform {
namespace {

// An open folder, read with getdents64 into the walk's one buffer: no DIR
// (whose fdopendir adds an fstat, an fcntl and a 32 KB allocation per
// folder, most of the cost of a tree of many small folders).
class OpenFolder {
 public:
  OpenFolder(const std::string& path, int flags, std::vector<char>& buffer)
      : fd_(::open(path.c_str(), flags)), buffer_(buffer) {}
  ~OpenFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // The next entry; null at the end or on an error.
  const dirent64* next() {
    if (offset_ >= filled_) {
      const ssize_t n = ::getdents64(fd_, buffer_.data(), buffer_.size());
      if (n <= 0) return nullptr;
      filled_ = static_cast<std::size_t>(n);
      offset_ = 0;
    }
    const auto* entry = reinterpret_cast<const dirent64*>(buffer_.data() + offset_);
    offset_ += entry->d_reclen;
    return entry;
  }

 private:
  int fd_;
  std::vector<char>& buffer_;
  std::size_t filled_ = 0;
  std::size_t offset_ = 0;
};

constexpr std::size_t kListingBuffer = std::size_t{32} * 1024;

struct Pending {
  std::string path;
  int depth = 0;
};

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

// Relative to the open folder, never through a link; only the type, the time
// and the size are asked for. Synchronised as stat would be: on a network
// share a recording written by another machine must not look stalled behind
// cached attributes.
bool look_at(int folder_fd, const char* name, struct statx& out) {
  return ::statx(folder_fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                 STATX_TYPE | STATX_MTIME | STATX_SIZE, &out) == 0;
}

std::int64_t nanoseconds(const statx_timestamp& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

std::optional<NewestFile> newest_file_in_tree(const std::string& folder, FolderWalkLimits limits,
                                              const std::function<bool(std::string_view name)>& accept) {
  std::optional<NewestFile> best;
  std::size_t entries = 0;
  std::vector<Pending> stack{{folder, 0}};
  std::vector<char> buffer(kListingBuffer);
  bool top = true;
  while (!stack.empty() && entries <= limits.max_entries) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    // The top folder may itself be a link (walked at its target); a folder
    // below it was listed as a folder, and is not entered should it have
    // become a link since.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW);
    top = false;
    OpenFolder dir(current.path, flags, buffer);
    if (!dir.ok()) continue;
    while (const dirent64* entry = dir.next()) {
      const char* name = entry->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      if (++entries > limits.max_entries) break;
      unsigned char type = entry->d_type;
      struct statx facts {};
      bool looked = false;
      if (type == DT_UNKNOWN) {  // a file system that does not say
        if (!look_at(dir.fd(), name, facts)) continue;
        looked = true;
        type = S_ISDIR(facts.stx_mode) ? DT_DIR : S_ISREG(facts.stx_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (current.depth < limits.max_depth) stack.push_back({join(current.path, name), current.depth + 1});
        continue;
      }
      if (type != DT_REG || !accept(name)) continue;
      if (!looked && !look_at(dir.fd(), name, facts)) continue;
      if (!S_ISREG(facts.stx_mode)) continue;
      const std::int64_t modified = nanoseconds(facts.stx_mtime);
      // Strictly newer: among equal times the first one met stays.
      if (!best || modified > best->modified_ns)
        best = NewestFile{join(current.path, name), facts.stx_size, modified};
    }
  }
  return best;
}

}  // namespace tvm::platform
