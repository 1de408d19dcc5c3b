#include "platform/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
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
  // Listed by a folder whose listing stood unchanged under its watch: the
  // path still names the folder it named when that listing was read.
  bool vouched = false;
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

// A folder's identity and times: its listing is unchanged while they are.
bool folder_key(const std::string& path, bool follow, FolderListing& key) {
  struct statx facts {};
  const int flags = (follow ? 0 : AT_SYMLINK_NOFOLLOW) | AT_STATX_SYNC_AS_STAT;
  if (::statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE | STATX_INO | STATX_MTIME | STATX_CTIME, &facts) !=
          0 ||
      !S_ISDIR(facts.stx_mode))
    return false;
  key.dev = (static_cast<std::uint64_t>(facts.stx_dev_major) << 32) | facts.stx_dev_minor;
  key.ino = facts.stx_ino;
  key.mtime_ns = nanoseconds(facts.stx_mtime);
  key.ctime_ns = nanoseconds(facts.stx_ctime);
  return true;
}

bool same_folder(const FolderListing& a, const FolderListing& b) {
  return a.dev == b.dev && a.ino == b.ino && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

std::int64_t wall_clock_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Reads at most `budget` entries of the open folder, types resolved (a file
// system that gives none is asked per entry). `complete` says whether the
// whole folder was read.
void read_listing(OpenFolder& dir, std::size_t budget, FolderListing& listing, bool& complete) {
  complete = true;
  while (const dirent64* entry = dir.next()) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (listing.entries.size() >= budget) {
      complete = false;
      return;
    }
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct statx facts {};
      type = !look_at(dir.fd(), name, facts) ? DT_UNKNOWN
             : S_ISDIR(facts.stx_mode)       ? DT_DIR
             : S_ISREG(facts.stx_mode)       ? DT_REG
                                             : DT_UNKNOWN;
    }
    listing.entries.push_back({name, type});
  }
}

}  // namespace

std::shared_ptr<const FolderListing> FolderListingCache::find(const std::string& path,
                                                              const FolderListing& key) {
  std::lock_guard lock(mutex_);
  const auto it = slots_.find(path);
  if (it == slots_.end() || !same_folder(*it->second.listing, key)) return nullptr;
  it->second.round = round_;
  return it->second.listing;
}

void FolderListingCache::store(const std::string& path, std::shared_ptr<const FolderListing> listing) {
  std::lock_guard lock(mutex_);
  slots_[path] = Slot{std::move(listing), round_};
}

void FolderListingCache::end_round() {
  std::lock_guard lock(mutex_);
  // Kept for one more round: a probe that overlaps this one still uses them.
  std::erase_if(slots_, [this](const auto& slot) { return slot.second.round + 1 < round_; });
  ++round_;
}

std::size_t FolderListingCache::size() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

std::optional<NewestFile> newest_file_in_tree(const std::string& folder, FolderWalkLimits limits,
                                              const std::function<bool(std::string_view name)>& accept,
                                              FolderListingCache* cache, FileTimeCache* file_times) {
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
    const bool follow = top;
    top = false;
    FolderListing key;
    std::shared_ptr<const FolderListing> listing;
    FileTimeCache::Folder* watched = nullptr;
    // A folder whose path and listing inotify vouches for is not looked at
    // at all: no event changed its entries, nor its parent's, since both
    // were read under their watches.
    if (current.vouched && file_times != nullptr) watched = file_times->enter_unchanged(current.path);
    bool unchanged = watched != nullptr;
    if (unchanged) {
      listing = watched->listing();
    } else if (cache != nullptr || file_times != nullptr) {
      if (!folder_key(current.path, follow, key)) continue;
      // Watched before any of its files is looked at: a change after the
      // look is then always reported.
      if (file_times != nullptr) watched = file_times->enter(current.path, key.dev, key.ino, follow);
      if (watched != nullptr && watched->listing()) {
        listing = watched->listing();
        unchanged = true;
      } else if (cache != nullptr && watched == nullptr) {
        // A watched folder is read again until a listing read under its
        // watch stands: one read before its watch could miss a change.
        listing = cache->find(current.path, key);
      }
    }
    std::optional<OpenFolder> dir;
    if (!listing) {
      const std::int64_t listed_at = wall_clock_ns();
      dir.emplace(current.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW), buffer);
      if (!dir->ok()) continue;
      auto fresh = std::make_shared<FolderListing>(key);
      bool complete = false;
      read_listing(*dir, limits.max_entries - entries + 1, *fresh, complete);
      // Kept only when whole, and only when the folder's times lie well
      // before the reading: a change within the same tick of the file
      // system's clock would leave the times as they were. Under a watch
      // the times do not matter: any later change raises an event.
      if (cache != nullptr && complete &&
          std::max(key.mtime_ns, key.ctime_ns) < listed_at - cache->settled().count())
        cache->store(current.path, fresh);
      if (watched != nullptr && complete) FileTimeCache::keep_listing(*watched, fresh);
      listing = std::move(fresh);
    }
    for (const FolderEntry& entry : listing->entries) {
      if (++entries > limits.max_entries) break;
      if (entry.type == DT_DIR) {
        if (current.depth < limits.max_depth)
          stack.push_back({join(current.path, entry.name), current.depth + 1, unchanged});
        continue;
      }
      if (entry.type != DT_REG || !accept(entry.name)) continue;
      const FileTimes* known = watched != nullptr ? watched->find(entry.name) : nullptr;
      FileTimes times;
      if (known != nullptr) {
        times = *known;
      } else {
        struct statx facts {};
        // Relative to the folder when it is open; by its path when its
        // listing came from a cache.
        const bool looked = dir ? look_at(dir->fd(), entry.name.c_str(), facts)
                                : look_at(AT_FDCWD, join(current.path, entry.name).c_str(), facts);
        if (!looked || !S_ISREG(facts.stx_mode)) continue;
        times = FileTimes{nanoseconds(facts.stx_mtime), facts.stx_size};
        if (watched != nullptr) file_times->remember(*watched, entry.name, times);
      }
      // Strictly newer: among equal times the first one met stays.
      if (!best || times.modified_ns > best->modified_ns)
        best = NewestFile{join(current.path, entry.name), times.size, times.modified_ns};
    }
  }
  return best;
}

}  // namespace tvm::platform
