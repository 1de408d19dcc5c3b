// The folder walk through its listing cache: a folder is read again as soon
// as its entries change, a file is looked at every time, and listings not
// used for two rounds go.

#include "platform/folder_walk.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace tvm::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CachedWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    dir_ =
        fs::temp_directory_path() / ("tvm-walk-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    file("a/old.mp4", 100s);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path file(const std::string& name, std::chrono::seconds age) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "x";
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
    return p;
  }

  // Folders last modified an hour ago. Their change time is now (it cannot be
  // set), so the cache below keeps folders changed even a moment ago.
  void settle_folders() {
    for (const fs::path& d : {dir_, dir_ / "a", dir_ / "b"})
      fs::last_write_time(d, fs::file_time_type::clock::now() - 1h);
  }

  std::string newest(FolderListingCache& cache) {
    const auto found = newest_file_in_tree(
        dir_.string(), {3, 6000}, [](std::string_view name) { return name.ends_with(".mp4"); }, &cache);
    return found ? fs::path(found->path).lexically_relative(dir_).string() : std::string("-");
  }

  std::string newest() { return newest(cache_); }

  fs::path dir_;
  FolderListingCache cache_{std::chrono::nanoseconds(0)};
};

TEST_F(CachedWalk, SeesEveryChangeThroughTheCache) {
  settle_folders();
  EXPECT_EQ(newest(), "a/old.mp4");
  EXPECT_EQ(cache_.size(), 3U);
  EXPECT_EQ(newest(), "a/old.mp4");  // from the kept listings

  // A new file changes its folder's times: that folder is read again.
  file("b/new.mp4", 10s);
  EXPECT_EQ(newest(), "b/new.mp4");
  // A recording that grows leaves its folder alone: files are looked at
  // every time.
  fs::last_write_time(dir_ / "a" / "old.mp4", fs::file_time_type::clock::now());
  EXPECT_EQ(newest(), "a/old.mp4");
  fs::remove(dir_ / "a" / "old.mp4");
  EXPECT_EQ(newest(), "b/new.mp4");
  // A file put in place of a folder of the same name.
  settle_folders();
  EXPECT_EQ(newest(), "b/new.mp4");
  fs::remove_all(dir_ / "b");
  file("b", 0s);
  EXPECT_EQ(newest(), "-");
}

// A folder changed within the last seconds is not kept: another change in the
// same tick of the file system's clock would leave its times as they are.
TEST_F(CachedWalk, RecentFoldersAreReadEachTime) {
  FolderListingCache cache;
  EXPECT_EQ(newest(cache), "a/old.mp4");
  EXPECT_EQ(cache.size(), 0U);
}

TEST_F(CachedWalk, ListingsUnusedForTwoRoundsGo) {
  settle_folders();
  EXPECT_EQ(newest(), "a/old.mp4");
  cache_.end_round();  // the round that used them
  cache_.end_round();  // a round without them: a probe of it may overlap
  EXPECT_EQ(cache_.size(), 3U);
  cache_.end_round();  // a second one
  EXPECT_EQ(cache_.size(), 0U);
}

}  // namespace
}  // namespace tvm::platform
