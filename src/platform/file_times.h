#pragma once
// Modification times and sizes of the files a folder walk looked at, kept
// between walks while inotify vouches for them: each folder the walk enters
// is watched, and a file is looked at again only once an event named it (or
// could have: a lost event, a lost watch, a moved folder). Folders on a file
// system whose changes may come from elsewhere (network shares, FUSE) are
// never watched; their files are looked at every walk.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tvm::platform {

struct FolderListing;  // folder_walk.h

struct FileTimes {
  std::int64_t modified_ns = 0;
  std::uint64_t size = 0;
};

// The kernel calls the cache makes; tests replace one to fail a watch, lose
// events or claim a network file system.
struct FileWatchCalls {
  std::function<int(int inotify_fd, const char* path, std::uint32_t mask)> add_watch;
  // read(2) on the inotify descriptor (non-blocking).
  std::function<ssize_t(int inotify_fd, char* buffer, std::size_t size)> read_events;
  // statfs(2)'s f_type of the folder; absent when it cannot be asked.
  std::function<std::optional<std::int64_t>(const char* path)> file_system_type;
  // Whether the mount table may have changed since the previous call: a
  // mount over a folder changes what its path shows without any event.
  std::function<bool()> mounts_changed;
};
FileWatchCalls system_file_watch_calls();

// Whether changes on a file system of this type are all made through this
// kernel, so that inotify reports them.
bool reports_every_change(std::int64_t file_system_type);

// One walk at a time (the caller serialises): `begin_round`, then `enter`
// for each folder before its files are looked at, then `end_round`.
class FileTimeCache {
 public:
  // Past this many watched folders the rest are looked at every walk: the
  // watches count against the user's limit, shared with every other program.
  static constexpr std::size_t kMaxWatches = 4096;

  // The file times of one watched folder.
  class Folder {
   public:
    const FileTimes* find(const std::string& name) const;
    // Its entries as read while it was watched, while no event has named the
    // folder itself or changed its entries since; null otherwise.
    const std::shared_ptr<const FolderListing>& listing() const { return listing_; }

   private:
    friend class FileTimeCache;
    int wd = -1;  // -1: not watched (its file system is not trusted)
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t round = 0;
    std::unordered_map<std::string, FileTimes> files;
    std::shared_ptr<const FolderListing> listing_;
  };

  explicit FileTimeCache(FileWatchCalls calls = system_file_watch_calls(),
                         std::size_t max_watches = kMaxWatches);
  ~FileTimeCache();
  FileTimeCache(const FileTimeCache&) = delete;
  FileTimeCache& operator=(const FileTimeCache&) = delete;

  // Reads every pending event and forgets the times of what they name (and
  // the listing of a folder whose entries they change).
  void begin_round();
  // The folder at `path` (its device and inode as just read) is about to be
  // looked into; it is watched from now on. Null when its files must be
  // looked at: not trusted, no watch to be had, or no inotify at all.
  Folder* enter(const std::string& path, std::uint64_t dev, std::uint64_t ino, bool follow_link);
  // The folder at `path` as known, without asking the disk: only when it is
  // watched and its listing still stands. The caller vouches that the path
  // still names the folder entered before (its parent is unchanged too).
  // Null otherwise: the folder is then looked at and `enter`ed.
  Folder* enter_unchanged(const std::string& path);
  // Times just read from the disk for a file of a watched folder.
  void remember(Folder& folder, const std::string& name, FileTimes times);
  // The whole listing of a watched folder, read after `enter` watched it.
  static void keep_listing(Folder& folder, std::shared_ptr<const FolderListing> listing);
  // Folders not entered since `begin_round` lose their watch and times.
  void end_round();

  std::size_t watch_count() const { return paths_by_wd_.size(); }
  // Files remembered since `begin_round`: those looked at on the disk.
  std::size_t remembered_this_round() const { return remembered_; }
  // Folders taken by `enter_unchanged` since `begin_round`: not looked at.
  std::size_t unchanged_this_round() const { return unchanged_; }

 private:
  void drain_events();
  void forget_all_times();
  void forget_all_listings();
  void drop_watch(int wd, bool still_watched);
  void drop_folder(const std::string& path);

  const FileWatchCalls calls_;
  const std::size_t max_watches_;
  int fd_ = -1;
  std::vector<char> events_;
  std::unordered_map<std::string, Folder> folders_;
  // Two paths may name one folder (a watched link and its target): the
  // kernel gives them one watch.
  std::unordered_map<int, std::vector<std::string>> paths_by_wd_;
  std::uint64_t round_ = 0;
  std::size_t remembered_ = 0;
  std::size_t unchanged_ = 0;
};

}  // namespace tvm::platform
