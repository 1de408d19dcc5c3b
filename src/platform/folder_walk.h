#pragma once
// The newest file of a folder tree, found with as few system calls as the
// listing allows: each folder is opened once and its entries are examined
// relative to it; the listing's own entry type decides what is a folder and
// what is a file, so only the files a caller accepts by name are looked at.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/file_times.h"

namespace tvm::platform {

struct FolderWalkLimits {
  // Sub-folder levels entered below the top folder.
  int max_depth = 0;
  // Entries (any kind, "." and ".." aside) met before the walk stops.
  std::size_t max_entries = 0;
};

struct NewestFile {
  std::string path;  // the top folder as given, joined with the names below it
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last write, nanoseconds since 1970
};

// One folder's entries as a walk read them, with the folder's identity and
// times when they were read.
struct FolderEntry {
  std::string name;
  unsigned char type = 0;  // DT_DIR, DT_REG, or DT_UNKNOWN for anything else
};
struct FolderListing {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::vector<FolderEntry> entries;
};

// Listings kept between walks. A folder whose identity, modification time and
// change time are as they were when it was read has the same entries, so a
// walk through the cache asks one statx per folder instead of opening and
// reading it; files are still looked at every time (a recording grows
// without touching its folder). Each probe is a round: a listing not used in
// a round and the one before is dropped at the end of the round. Any thread.
class FolderListingCache {
 public:
  // `settled`: how long before its reading a folder must have last changed
  // for its listing to be kept (tests that cannot age a folder's change time
  // give 0).
  explicit FolderListingCache(std::chrono::nanoseconds settled = std::chrono::seconds(2))
      : settled_(settled) {}

  std::chrono::nanoseconds settled() const { return settled_; }
  void end_round();
  std::size_t size() const;

  std::shared_ptr<const FolderListing> find(const std::string& path, const FolderListing& key);
  void store(const std::string& path, std::shared_ptr<const FolderListing> listing);

 private:
  struct Slot {
    std::shared_ptr<const FolderListing> listing;
    std::uint64_t round = 0;
  };
  const std::chrono::nanoseconds settled_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Slot> slots_;
  std::uint64_t round_ = 0;
};

// Walks `folder` (a link to a folder is followed there, and only there)
// depth first, the folders listed last entered first. A regular file whose
// name `accept` takes is a candidate; the newest candidate wins, the first
// one met among equal times. Symbolic links below the top are neither
// followed nor candidates. A folder that cannot be listed is skipped.
// Absent when `folder` is no folder or holds no candidate. With a cache,
// unchanged folders are not read again (a folder is kept only when its times
// lie two seconds or more before its reading, so a change within one tick of
// the file system's clock is never missed). With file times (between the
// cache's begin_round and end_round), a file of a watched folder is looked at
// only when no event vouches for its times since it was last looked at, and
// a watched folder whose entries no event changed since it was read under
// its watch is not read again; one listed by such a folder (the top aside,
// whose link may be retargeted unseen) is not even asked for its identity.
std::optional<NewestFile> newest_file_in_tree(const std::string& folder, FolderWalkLimits limits,
                                              const std::function<bool(std::string_view name)>& accept,
                                              FolderListingCache* cache = nullptr,
                                              FileTimeCache* file_times = nullptr);

}  // namespace tvm::platform
