#pragma once
// The newest file of a folder tree, found with as few system calls as the
// listing allows: each folder is opened once and its entries are examined
// relative to it; the listing's own entry type decides what is a folder and
// what is a file, so only the files a caller accepts by name are looked at.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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

// Walks `folder` (a link to a folder is followed there, and only there)
// depth first, the folders listed last entered first. A regular file whose
// name `accept` takes is a candidate; the newest candidate wins, the first
// one met among equal times. Symbolic links below the top are neither
// followed nor candidates. A folder that cannot be listed is skipped.
// Absent when `folder` is no folder or holds no candidate.
std::optional<NewestFile> newest_file_in_tree(const std::string& folder, FolderWalkLimits limits,
                                              const std::function<bool(std::string_view name)>& accept);

}  // namespace tvm::platform
