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

// A listed folder, closed with its descriptor.
class OpenFolder {
 public:
  explicit OpenFolder(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
    if (fd >= 0 && dir_ == nullptr) ::close(fd);
  }
  ~OpenFolder() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  bool ok() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  const dirent* next() { return ::readdir(dir_); }

 private:
  DIR* dir_;
};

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

// Relative to the open folder, never through a link. Only the type, the
// time and the size are asked for, and a network file system is not made
// to fetch fresh ones.
bool look_at(int folder_fd, const char* name, struct statx& out) {
  return ::statx(folder_fd, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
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
  bool top = true;
  while (!stack.empty() && entries <= limits.max_entries) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    // The top folder may itself be a link (walked at its target); a folder
    // below it was listed as a folder, and is not entered should it have
    // become a link since.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW);
    top = false;
    OpenFolder dir(::open(current.path.c_str(), flags));
    if (!dir.ok()) continue;
    while (const dirent* entry = dir.next()) {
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
