// The folder walk through its inotify-backed file times: every change made
// between two walks is seen at the next one, only the changed files are
// looked at again, folders whose entries no event changed are not looked at
// at all, and whatever makes an event uncertain (a lost event, a
// refused watch, a network share) falls back to looking at the files.

#include "platform/file_times.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/folder_walk.h"

namespace tvm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The system's calls, but for the mount table, which another program on the
// machine may change at any time (a network namespace is a mount): here it
// changes only when a test says so.
FileWatchCalls steady_mounts() {
  FileWatchCalls calls = system_file_watch_calls();
  calls.mounts_changed = [] { return false; };
  return calls;
}

class WatchedWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    dir_ = fs::temp_directory_path() /
           ("tvm-times-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b" / "sub");
    start_over();
    write("a/notes.txt", "x", 0s);
  }
  // The recordings as they are at the start, one byte each.
  void start_over() {
    for (const char* name : {"a/one.mp4", "b/two.mp4", "b/sub/deep.mp4"}) fs::remove(dir_ / name);
    write("a/one.mp4", "x", -100s);
    write("b/two.mp4", "x", -200s);
    write("b/sub/deep.mp4", "x", -300s);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::remove_all(outside(), ec);
  }
  // A folder beside the tree, for what leaves it.
  fs::path outside() const { return dir_.string() + "-out"; }

  // Appends `bytes` to the file and sets its time `shift` from now.
  void write(const std::string& name, const std::string& bytes, std::chrono::seconds shift) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::app) << bytes;
    fs::last_write_time(p, fs::file_time_type::clock::now() + shift);
  }

  // One probe's walk: "path size", or "-" when nothing was found.
  std::string walk(FileTimeCache& times) { return walk(times, dir_); }
  std::string walk(FileTimeCache& times, const fs::path& top) {
    times.begin_round();
    const auto found = newest_file_in_tree(
        top.string(), {3, 6000}, [](std::string_view name) { return name.ends_with(".mp4"); }, nullptr,
        &times);
    times.end_round();
    if (!found) return "-";
    return fs::path(found->path).lexically_relative(top).string() + " " + std::to_string(found->size);
  }

  fs::path dir_;
};

TEST_F(WatchedWalk, EveryChangeIsSeenAtTheNextWalk) {
  FileTimeCache times(steady_mounts());
  EXPECT_EQ(walk(times), "a/one.mp4 1");
  EXPECT_EQ(times.remembered_this_round(), 3U);
  EXPECT_EQ(times.watch_count(), 4U);  // the top folder, a, b, b/sub
  EXPECT_EQ(times.unchanged_this_round(), 0U);

  struct Step {
    const char* change;
    std::function<void()> act;
    const char* newest;
    std::size_t looked_at;  // files read from the disk at that walk
    // Folders below the top taken as they were, without a look: those whose
    // entries and whose parents' entries no event changed.
    std::size_t unchanged;
  };
  const Step steps[] = {
      {"nothing", [] {}, "a/one.mp4 1", 0, 3},
      {"a recording grows", [&] { write("b/two.mp4", "yy", 0s); }, "b/two.mp4 3", 1, 3},
      {"a new file", [&] { write("a/three.mp4", "zzzz", 60s); }, "a/three.mp4 4", 1, 2},
      {"a deleted file", [&] { fs::remove(dir_ / "a/three.mp4"); }, "b/two.mp4 3", 0, 2},
      {"a renamed file", [&] { fs::rename(dir_ / "b/two.mp4", dir_ / "a/moved.mp4"); }, "a/moved.mp4 3", 1,
       0},
      {"a time set by hand",
       [&] { fs::last_write_time(dir_ / "b/sub/deep.mp4", fs::file_time_type::clock::now() + 120s); },
       "b/sub/deep.mp4 1", 1, 3},
      {"a new folder three levels down",
       [&] {
         fs::create_directories(dir_ / "b/sub/new");
         write("b/sub/new/take.mp4", "xx", 150s);
       },
       "b/sub/new/take.mp4 2", 1, 2},
      {"a new file in the new folder", [&] { write("b/sub/new/later.mp4", "xxx", 160s); },
       "b/sub/new/later.mp4 3", 1, 3},
      // Its sub-folder raises no event: only its parents' events tell that
      // the path names another folder now.
      {"a folder with a sub-folder put in place of another",
       [&] {
         fs::rename(dir_ / "b", dir_ / "b-old");
         fs::create_directories(dir_ / "b/sub");
         write("b/sub/deep.mp4", "xxxxxx", 200s);
       },
       "b/sub/deep.mp4 6", 4, 0},  // and the three of b-old, a new folder of the walk
      {"removed folders",
       [&] {
         fs::remove_all(dir_ / "b/sub");
         fs::remove_all(dir_ / "b-old");
       },
       "a/moved.mp4 3", 0, 0},
      {"a folder put in place of another",
       [&] {
         fs::rename(dir_ / "a", dir_ / "old");
         fs::create_directories(dir_ / "a");
         write("a/moved.mp4", "xxxxx", 30s);
         fs::last_write_time(dir_ / "old/moved.mp4", fs::file_time_type::clock::now() - 500s);
       },
       "a/moved.mp4 5", 3, 0},  // old/one.mp4 and old/moved.mp4 too: a new folder of the walk
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.act();
    EXPECT_EQ(walk(times), step.newest);
    EXPECT_EQ(times.remembered_this_round(), step.looked_at);
    EXPECT_EQ(times.unchanged_this_round(), step.unchanged);
  }
  // The top folder, a, old, b: b/sub went with its watch.
  EXPECT_EQ(times.watch_count(), 4U);
}

// A watched link retargeted: the same names now stand for other files.
TEST_F(WatchedWalk, ALinkToAnotherFolderIsAnotherFolder) {
  fs::create_directories(dir_ / "x");
  fs::create_directories(dir_ / "y");
  write("x/rec.mp4", "x", -10s);
  write("y/rec.mp4", "yy", -20s);
  fs::create_directory_symlink(dir_ / "x", dir_ / "link");
  FileTimeCache times;
  EXPECT_EQ(walk(times, dir_ / "link"), "rec.mp4 1");
  fs::remove(dir_ / "link");
  fs::create_directory_symlink(dir_ / "y", dir_ / "link");
  EXPECT_EQ(walk(times, dir_ / "link"), "rec.mp4 2");
}

// Calls that pass through to the system, with the reading of events
// replaceable for one drain.
struct Seam {
  FileWatchCalls calls = steady_mounts();
  std::vector<int> wds;
  int add_watch_calls = 0;
  std::function<ssize_t(char*, std::size_t)> next_read;
  bool mounts_moved = false;  // once, at the next drain

  FileWatchCalls wired() {
    FileWatchCalls wired;
    wired.add_watch = [this](int fd, const char* path, std::uint32_t mask) {
      ++add_watch_calls;
      const int wd = calls.add_watch(fd, path, mask);
      wds.push_back(wd);
      return wd;
    };
    wired.read_events = [this](int fd, char* buffer, std::size_t size) {
      if (!next_read) return calls.read_events(fd, buffer, size);
      // The events the kernel queued are swallowed: only the replacement
      // tells the cache anything.
      std::vector<char> lost(size);
      while (calls.read_events(fd, lost.data(), lost.size()) > 0) {
      }
      const auto replacement = std::move(next_read);
      next_read = nullptr;
      return replacement(buffer, size);
    };
    wired.file_system_type = [this](const char* path) { return calls.file_system_type(path); };
    wired.mounts_changed = [this] { return std::exchange(mounts_moved, false) || calls.mounts_changed(); };
    return wired;
  }
};

ssize_t one_event(char* buffer, int wd, std::uint32_t mask) {
  inotify_event event{};
  event.wd = wd;
  event.mask = mask;
  std::memcpy(buffer, &event, sizeof event);
  return sizeof event;
}

TEST_F(WatchedWalk, LostEventsMeanLookingAgain) {
  struct Case {
    const char* loss;
    std::function<ssize_t(char*, const std::vector<int>& wds)> read;
    std::size_t looked_at = 3;  // files read from the disk at the walk after the loss
  };
  const Case cases[] = {
      {"the queue overflowed", [](char* b, const auto&) { return one_event(b, -1, IN_Q_OVERFLOW); }},
      {"the read failed",
       [](char*, const auto&) -> ssize_t {
         errno = EIO;
         return -1;
       }},
      // Something may now be mounted over a folder: the files' events still
      // hold, but every folder is looked at again.
      {"the mount table changed", nullptr, 1},
      // The kernel let go of every watch (the file system went, say).
      {"the watches were let go",
       [](char* b, const auto& wds) {
         ssize_t n = 0;
         for (const int wd : wds) n += one_event(b + n, wd, IN_IGNORED);
         return n;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loss);
    start_over();
    Seam seam;
    FileTimeCache times(seam.wired());
    EXPECT_EQ(walk(times), "a/one.mp4 1");
    write("b/two.mp4", "yy", 10s);
    if (c.read)
      seam.next_read = [&](char* b, std::size_t) { return c.read(b, seam.wds); };
    else
      seam.mounts_moved = true;
    EXPECT_EQ(walk(times), "b/two.mp4 3");
    EXPECT_EQ(times.remembered_this_round(), c.looked_at);
    EXPECT_EQ(times.unchanged_this_round(), 0U);
    EXPECT_EQ(walk(times), "b/two.mp4 3");
    EXPECT_EQ(times.remembered_this_round(), 0U);  // trusted again
    EXPECT_EQ(times.unchanged_this_round(), 3U);
  }
}

// Folders without a watch have their files looked at at every walk.
TEST_F(WatchedWalk, UnwatchedFoldersAreLookedAtEveryWalk) {
  struct Case {
    const char* why;
    std::function<void(FileWatchCalls&)> change;
    std::size_t max_watches;
    bool asks_for_watches;
  };
  const Case cases[] = {
      {"the watch limit is reached",
       [](FileWatchCalls& calls) {
         calls.add_watch = [](int, const char*, std::uint32_t) {
           errno = ENOSPC;
           return -1;
         };
       },
       FileTimeCache::kMaxWatches, true},
      {"a network share",
       [](FileWatchCalls& calls) {
         calls.file_system_type = [](const char*) { return std::optional<std::int64_t>(0x6969); };  // NFS
       },
       FileTimeCache::kMaxWatches, false},
      {"over the cache's own cap", [](FileWatchCalls&) {}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    start_over();
    Seam seam;
    c.change(seam.calls);
    FileTimeCache times(seam.wired(), c.max_watches);
    for (int i = 0; i < 3; ++i) {
      write("b/two.mp4", "y", 10s + std::chrono::seconds(i));
      EXPECT_EQ(walk(times), "b/two.mp4 " + std::to_string(2 + i));
      EXPECT_EQ(times.remembered_this_round(), 0U);
      EXPECT_EQ(times.unchanged_this_round(), 0U);  // every folder looked at
      EXPECT_EQ(times.watch_count(), 0U);
    }
    EXPECT_EQ(seam.add_watch_calls > 0, c.asks_for_watches);
  }
}

TEST(FileSystemTypes, OnlyLocalOnesAreTrusted) {
  EXPECT_TRUE(reports_every_change(0xEF53));       // ext4
  EXPECT_TRUE(reports_every_change(0x01021994));   // tmpfs
  EXPECT_FALSE(reports_every_change(0x6969));      // NFS
  EXPECT_FALSE(reports_every_change(0xFE534D42));  // SMB2
  EXPECT_FALSE(reports_every_change(0x65735546));  // FUSE
}

// The kernel's side of the cache's watches, over every inotify descriptor of
// the process.
std::size_t kernel_watches() {
  std::size_t count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);)
      if (line.starts_with("inotify wd:")) ++count;
  }
  return count;
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(WatchedWalk, WatchesFollowTheFoldersOfTheWalk) {
  const std::size_t descriptors = open_descriptors();
  const std::size_t watches_before = kernel_watches();
  {
    fs::create_directories(outside());
    FileTimeCache times;
    fs::path a = dir_ / "a";
    for (int i = 0; i < 200; ++i) {
      fs::create_directories(dir_ / "b" / ("take-" + std::to_string(i)));
      // Gone, or moved out of the tree (its watch would live on).
      const fs::path old_take = dir_ / "b" / ("take-" + std::to_string(i - 3));
      if (i >= 3 && i % 2 == 0) fs::remove_all(old_take);
      if (i >= 3 && i % 2 == 1) fs::rename(old_take, outside() / old_take.filename());
      if (i % 50 == 0) {
        const fs::path renamed = dir_ / ("a-" + std::to_string(i));
        fs::rename(a, renamed);
        a = renamed;
      }
      walk(times);
      // The top folder, a, b, b/sub and the takes still there.
      const std::size_t folders = 4 + std::min(i + 1, 3);
      ASSERT_EQ(times.watch_count(), folders) << i;
      ASSERT_EQ(kernel_watches(), watches_before + folders) << i;
    }
    // A walk of one folder only (the watch list changed): the others go.
    walk(times, dir_ / "b" / "sub");
    EXPECT_EQ(times.watch_count(), 1U);
    EXPECT_EQ(kernel_watches(), watches_before + 1);
    // The inotify descriptor and the mount table's, nothing per folder.
    EXPECT_EQ(open_descriptors(), descriptors + 2);
  }
  EXPECT_EQ(open_descriptors(), descriptors);
  EXPECT_EQ(kernel_watches(), watches_before);
}

}  // namespace
}  // namespace tvm::platform
