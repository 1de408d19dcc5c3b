#include "platform/file_times.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace tvm::platform {
namespace {

// Everything that changes a file's time or size, or the folder's entries.
constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                     IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_ONLYDIR | IN_EXCL_UNLINK;

// What changes a folder's entries.
constexpr std::uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// Enough for some thousand events a read; a queue that needs more reads than
// this in one drain is treated as overflowing (its writers outrun the walk).
constexpr std::size_t kEventBuffer = std::size_t{64} * 1024;
constexpr int kMaxReadsPerDrain = 64;

// File systems whose files another machine (or a user-space server) may
// change without this kernel seeing it, so inotify stays silent: network and
// cluster file systems, FUSE, a virtual machine's shared folders.
constexpr std::array<std::uint32_t, 16> kUntrustedTypes = {
    0x00006969,  // NFS
    0x0000517B,  // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x65735546,  // FUSE (also fuseblk)
    0x01021997,  // 9P
    0x00C36400,  // Ceph
    0x5346414F,  // AFS
    0x6B414653,  // kAFS
    0x73757245,  // Coda
    0x0000564C,  // NCP
    0x7461636F,  // OCFS2
    0x01161970,  // GFS2
    0x0BD00BD0,  // Lustre
    0x47504653,  // GPFS
    0x786F4256,  // VirtualBox shared folders
};

// The mount table, polled: the kernel flags its descriptor once per change
// since the previous poll. Without it every poll says "changed".
class MountTable {
 public:
  MountTable() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}
  ~MountTable() {
    if (fd_ >= 0) ::close(fd_);
  }
  MountTable(const MountTable&) = delete;
  MountTable& operator=(const MountTable&) = delete;

  bool changed() const {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLPRI, 0};
    const int n = ::poll(&p, 1, 0);
    return n != 0 && (n < 0 || (p.revents & (POLLPRI | POLLERR)) != 0);
  }

 private:
  int fd_;
};

}  // namespace

FileWatchCalls system_file_watch_calls() {
  FileWatchCalls calls;
  calls.add_watch = [](int fd, const char* path, std::uint32_t mask) {
    return ::inotify_add_watch(fd, path, mask);
  };
  calls.read_events = [](int fd, char* buffer, std::size_t size) { return ::read(fd, buffer, size); };
  calls.file_system_type = [](const char* path) -> std::optional<std::int64_t> {
    struct statfs facts {};
    if (::statfs(path, &facts) != 0) return std::nullopt;
    return static_cast<std::int64_t>(facts.f_type);
  };
  calls.mounts_changed = [table = std::make_shared<MountTable>()] { return table->changed(); };
  return calls;
}

bool reports_every_change(std::int64_t file_system_type) {
  const auto type = static_cast<std::uint32_t>(file_system_type);
  return std::find(kUntrustedTypes.begin(), kUntrustedTypes.end(), type) == kUntrustedTypes.end();
}

const FileTimes* FileTimeCache::Folder::find(const std::string& name) const {
  const auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

FileTimeCache::FileTimeCache(FileWatchCalls calls, std::size_t max_watches)
    : calls_(std::move(calls)),
      max_watches_(max_watches),
      // Without inotify (a kernel without it, the instance limit reached)
      // every folder is looked at as before.
      fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      events_(kEventBuffer) {}

FileTimeCache::~FileTimeCache() {
  if (fd_ >= 0) ::close(fd_);
}

void FileTimeCache::begin_round() {
  remembered_ = 0;
  unchanged_ = 0;
  if (fd_ < 0 || paths_by_wd_.empty()) return;
  drain_events();
  if (calls_.mounts_changed()) forget_all_listings();
}

void FileTimeCache::drain_events() {
  for (int reads = 0;; ++reads) {
    if (reads == kMaxReadsPerDrain) {
      forget_all_times();
      forget_all_listings();
      return;
    }
    const ssize_t n = calls_.read_events(fd_, events_.data(), events_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      // Events were lost with the failed read: nothing known stays trusted.
      forget_all_times();
      forget_all_listings();
      return;
    }
    const auto filled = static_cast<std::size_t>(n);
    std::size_t offset = 0;
    while (offset + sizeof(inotify_event) <= filled) {
      inotify_event event{};
      std::memcpy(&event, events_.data() + offset, sizeof event);
      const char* name = events_.data() + offset + sizeof event;
      offset += sizeof event + event.len;
      if (offset > filled) break;  // the kernel returns whole events only
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        forget_all_times();
        forget_all_listings();
        continue;
      }
      const auto watched = paths_by_wd_.find(event.wd);
      if (watched == paths_by_wd_.end()) continue;  // a watch already let go
      if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
        // The folder went, moved (its path may now name another) or lost
        // its watch: what it held is looked at again, under a new watch.
        drop_watch(event.wd, (event.mask & IN_IGNORED) == 0);
        continue;
      }
      for (const std::string& path : watched->second) {
        Folder& folder = folders_.at(path);
        if (event.len == 0) {
          // About the folder itself: trust none of it.
          folder.files.clear();
          folder.listing_.reset();
          continue;
        }
        folder.files.erase(std::string(name, ::strnlen(name, event.len)));
        if ((event.mask & kEntryEvents) != 0) folder.listing_.reset();
      }
    }
  }
}

void FileTimeCache::forget_all_times() {
  for (auto& [path, folder] : folders_) folder.files.clear();
}

void FileTimeCache::forget_all_listings() {
  for (auto& [path, folder] : folders_) folder.listing_.reset();
}

void FileTimeCache::drop_watch(int wd, bool still_watched) {
  const auto it = paths_by_wd_.find(wd);
  if (it == paths_by_wd_.end()) return;
  for (const std::string& path : it->second) folders_.erase(path);
  paths_by_wd_.erase(it);
  if (still_watched) ::inotify_rm_watch(fd_, wd);
}

void FileTimeCache::drop_folder(const std::string& path) {
  const auto it = folders_.find(path);
  if (it == folders_.end()) return;
  const int wd = it->second.wd;
  folders_.erase(it);
  if (wd < 0) return;
  auto& paths = paths_by_wd_[wd];
  std::erase(paths, path);
  if (paths.empty()) {
    paths_by_wd_.erase(wd);
    ::inotify_rm_watch(fd_, wd);
  }
}

FileTimeCache::Folder* FileTimeCache::enter(const std::string& path, std::uint64_t dev, std::uint64_t ino,
                                            bool follow_link) {
  if (fd_ < 0) return nullptr;
  auto it = folders_.find(path);
  if (it != folders_.end() && (it->second.dev != dev || it->second.ino != ino)) {
    // Another folder now lives at this path (replaced, or a link retargeted).
    drop_folder(path);
    it = folders_.end();
  }
  if (it == folders_.end()) {
    const auto type = calls_.file_system_type(path.c_str());
    if (!type) return nullptr;
    Folder folder;
    folder.dev = dev;
    folder.ino = ino;
    if (reports_every_change(*type)) {
      // Over the cap, or a watch refused (the user's watch limit, the
      // folder gone): looked at this walk, tried again at the next.
      if (watch_count() >= max_watches_) return nullptr;
      folder.wd = calls_.add_watch(fd_, path.c_str(), kWatchMask | (follow_link ? 0 : IN_DONT_FOLLOW));
      if (folder.wd < 0) return nullptr;
      paths_by_wd_[folder.wd].push_back(path);
    }
    it = folders_.emplace(path, std::move(folder)).first;
  }
  it->second.round = round_;
  return it->second.wd >= 0 ? &it->second : nullptr;
}

FileTimeCache::Folder* FileTimeCache::enter_unchanged(const std::string& path) {
  const auto it = folders_.find(path);
  if (it == folders_.end() || it->second.wd < 0 || !it->second.listing_) return nullptr;
  it->second.round = round_;
  ++unchanged_;
  return &it->second;
}

void FileTimeCache::keep_listing(Folder& folder, std::shared_ptr<const FolderListing> listing) {
  folder.listing_ = std::move(listing);
}

void FileTimeCache::remember(Folder& folder, const std::string& name, FileTimes times) {
  folder.files.insert_or_assign(name, times);
  ++remembered_;
}

void FileTimeCache::end_round() {
  std::vector<std::string> gone;
  for (const auto& [path, folder] : folders_)
    if (folder.round != round_) gone.push_back(path);
  for (const std::string& path : gone) drop_folder(path);
  ++round_;
}

}  // namespace tvm::platform
