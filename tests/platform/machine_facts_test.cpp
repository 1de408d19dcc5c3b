/*
 * Checks the machine-fact readers against a prepared folder, TVM_TEST_DATA_DIR/machine, given as
 * their root. A few tests read the live system. Several readers are also given a missing path and
 * must give nullopt, zero or empty values. The expected numbers come from the files under that
 * folder.
 */
#include "platform/machine_facts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tvm::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kMachine = fs::path(TVM_TEST_DATA_DIR) / "machine";

TEST(MachineFactsTest, CpuTimesFromTheSummaryLine) {
  const auto times = read_cpu_times(kMachine);
  ASSERT_TRUE(times.has_value());
  EXPECT_EQ(times->total, 10000U);
  EXPECT_EQ(times->idle, 8500U);  // idle and I/O wait
  EXPECT_EQ(read_cpu_count(kMachine), 2U);
  // A missing folder gives no reading at all rather than zeros.
  EXPECT_FALSE(read_cpu_times(kMachine / "missing").has_value());
}

TEST(MachineFactsTest, BusyPercentBetweenTwoReadings) {
  struct Case {
    CpuTimes before, after;
    double percent;
  };
  // Each reading is {idle, total}. In the first case total rises by 1000 and idle by 900, leaving
  // 100 busy ticks, so 10 %. Counters that go back give 0, not a negative or wrapped value. The
  // last case has no idle ticks in 400, so 100 %.
  const Case cases[] = {
      {{800, 1000}, {1700, 2000}, 10.0},  // 100 busy ticks of 1000
      {{800, 1000}, {800, 1000}, 0.0},    // no time passed
      {{800, 1000}, {100, 900}, 0.0},     // counters went back
      {{0, 0}, {0, 400}, 100.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(cpu_busy_percent(c.before, c.after), c.percent);
}

TEST(MachineFactsTest, MemoryUsedFromTotalAndAvailable) {
  EXPECT_DOUBLE_EQ(read_memory_percent(kMachine), 75.0);
  EXPECT_DOUBLE_EQ(read_memory_percent(kMachine / "missing"), 0.0);
}

TEST(MachineFactsTest, ProcessNamesMayHoldSpacesAndParentheses) {
  auto processes = read_processes(kMachine);
  // The reader's order is not relied on, so the list is sorted by pid first.
  std::sort(processes.begin(), processes.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  ASSERT_EQ(processes.size(), 4U);
  EXPECT_EQ(processes[0].name, "vMix64.exe");
  EXPECT_EQ(processes[0].ticks, 500U);
  EXPECT_EQ(processes[1].name, "obs");
  EXPECT_EQ(processes[1].ticks, 100U);
  EXPECT_EQ(processes[2].name, "Web (x) Content");
  EXPECT_EQ(processes[2].ticks, 33U);  // fields after the last ")"
  EXPECT_EQ(processes[3].name, "obs-browser-pag");
}

TEST(MachineFactsTest, InterfaceCountersFromNetDev) {
  const auto interfaces = read_interface_bytes(kMachine);
  // Interfaces keep the file's order, loopback first; rx and tx are byte counts.
  ASSERT_EQ(interfaces.size(), 2U);
  EXPECT_EQ(interfaces[0].name, "lo");
  EXPECT_EQ(interfaces[1].name, "eth0");
  EXPECT_EQ(interfaces[1].rx, 1000000U);
  EXPECT_EQ(interfaces[1].tx, 250000U);
}

TEST(MachineFactsTest, OnlyBlockDeviceFileSystemsOncePerDevice) {
  const auto mounts = read_block_mounts(kMachine);
  std::vector<std::string> points;
  for (const auto& m : mounts) points.push_back(m.mount_point);
  // Pseudo file systems, the bind mount of /dev/sda1, the snap image, the
  // optical disc and the second btrfs subvolume are left out; the escaped
  // space of a mount point is decoded.
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/media/Grava es", "/videos"}));
  // Index 1 being the exFAT volume shows that the filtered list keeps the file's order.
  EXPECT_EQ(mounts[1].device, "/dev/sdb1");
  EXPECT_EQ(mounts[1].fs_type, "exfat");
}

TEST(MachineFactsTest, DiskSpaceOfARealFolder) {
  // The live machine gives unknown sizes, so only bounds are checked; a missing folder gives a
  // total of 0.
  const auto space = read_disk_space(::testing::TempDir());
  EXPECT_GT(space.total, 0U);
  EXPECT_LE(space.free, space.total);
  EXPECT_EQ(read_disk_space("/no/such/folder").total, 0U);
}

TEST(MachineFactsTest, PowerCountsMainsAndTheSystemBatteryOnly) {
  const auto power = read_power(kMachine);
  // Both fields are optional: without power data they stay empty rather than reading as no mains
  // or 0 %.
  EXPECT_EQ(power.ac_online, std::optional<bool>(true));
  // The mouse battery (scope Device, 12 %) does not count.
  EXPECT_EQ(power.battery_pct, std::optional<std::uint8_t>(87));
  const auto none = read_power(kMachine / "missing");
  EXPECT_FALSE(none.ac_online.has_value());
  EXPECT_FALSE(none.battery_pct.has_value());
}

TEST(MachineFactsTest, UptimeAndHostName) {
  EXPECT_GT(read_uptime_seconds(), 0U);
  EXPECT_FALSE(read_host_name().empty());
}

TEST(MachineFactsTest, VideosFolderFromUserDirs) {
  // TempDir survives between runs, so the file is removed before each case.
  const fs::path config = fs::path(::testing::TempDir()) / "tvm-user-dirs";
  fs::create_directories(config);
  struct Case {
    const char* line;  // nullptr: no file
    const char* folder;
  };
  // With no file, the default is Videos under home. A leading $HOME is replaced, alone or before a
  // path. An absolute value is kept, and a relative one is ignored like a missing line.
  const Case cases[] = {
      {nullptr, "/home/ana/Videos"},
      {"XDG_VIDEOS_DIR=\"$HOME/Vídeos\"\n", "/home/ana/Vídeos"},
      {"# comment\nXDG_VIDEOS_DIR=\"/srv/gravacoes\"\n", "/srv/gravacoes"},
      {"XDG_VIDEOS_DIR=\"$HOME\"\n", "/home/ana"},
      {"XDG_VIDEOS_DIR=relative\n", "/home/ana/Videos"},
  };
  for (const auto& c : cases) {
    fs::remove(config / "user-dirs.dirs");
    if (c.line != nullptr) std::ofstream(config / "user-dirs.dirs") << c.line;
    EXPECT_EQ(xdg_videos_folder("/home/ana", config.string()), c.folder) << (c.line ? c.line : "no file");
  }
  EXPECT_EQ(xdg_videos_folder("", config.string()), "");
  fs::remove_all(config);
}

TEST(MachineFactsTest, FileFactsFollowOrNotTheLink) {
  const fs::path dir = fs::path(::testing::TempDir()) / "tvm-file-facts";
  fs::create_directories(dir);
  std::ofstream(dir / "a.mp4") << "12345";
  // create_symlink fails on an existing name, and a link from an earlier run may remain.
  fs::remove(dir / "link");
  fs::create_symlink(dir / "a.mp4", dir / "link");
  const auto followed = read_file_facts((dir / "link").string(), true);
  ASSERT_TRUE(followed.has_value());
  EXPECT_TRUE(followed->regular);
  EXPECT_EQ(followed->size, 5U);
  // Not followed, the facts describe the link itself, which is not a regular file.
  const auto link = read_file_facts((dir / "link").string(), false);
  ASSERT_TRUE(link.has_value());
  EXPECT_FALSE(link->regular);
  EXPECT_TRUE(read_file_facts(dir.string(), true)->directory);
  EXPECT_FALSE(read_file_facts((dir / "none").string(), true).has_value());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tvm::platform
