#pragma once
// What the room agent reads of its production machine, from the kernel's own
// files: processor and memory counters, the process table, network byte
// counters, mounted disks, power supplies, uptime and host name. Every reader
// takes the root of the file tree it reads ("/" on a real machine), so each
// parser is exercised on a small fixture tree. A reader that finds nothing
// gives an empty or absent value; none of them fails.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tvm::platform {

// The whole machine's processor time from the "cpu" line of /proc/stat, in
// clock ticks summed over every logical processor.
struct CpuTimes {
  std::uint64_t idle = 0;   // idle and I/O wait
  std::uint64_t total = 0;  // every column but guest time (already in user)
};

std::optional<CpuTimes> read_cpu_times(const std::filesystem::path& root);
// The number of "cpuN" lines of /proc/stat (at least 1).
unsigned read_cpu_count(const std::filesystem::path& root);
// Busy percent between two readings; 0 when no time passed or the counters
// went back.
double cpu_busy_percent(const CpuTimes& before, const CpuTimes& after);

// Used physical memory in percent: (MemTotal - MemAvailable) * 100 / MemTotal
// from /proc/meminfo; 0 when the total is missing or 0.
double read_memory_percent(const std::filesystem::path& root);

struct ProcessTicks {
  int pid = 0;
  std::string name;         // the kernel's command name, at most 15 bytes
  std::uint64_t ticks = 0;  // user + system time in clock ticks
};

// Every process of /proc/[pid]/stat; a process that ends while being read is
// left out.
std::vector<ProcessTicks> read_processes(const std::filesystem::path& root);

struct InterfaceBytes {
  std::string name;
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
};

// The byte counters of every interface in /proc/net/dev.
std::vector<InterfaceBytes> read_interface_bytes(const std::filesystem::path& root);

struct BlockMount {
  std::string mount_point;  // as the system shows it, octal escapes decoded
  std::string device;       // the source, /dev/...
  std::string fs_type;
};

// The file systems of block devices in /proc/self/mountinfo, one per device
// in mount order: pseudo file systems, loop-mounted images, optical discs
// and further mounts of a device already listed (bind mounts) are left out.
std::vector<BlockMount> read_block_mounts(const std::filesystem::path& root);

struct DiskSpace {
  std::uint64_t total = 0;  // bytes
  std::uint64_t free = 0;   // bytes available to an ordinary user
};

// statvfs of the path; both 0 when it fails.
DiskSpace read_disk_space(const std::string& path);

struct PowerFacts {
  std::optional<bool> ac_online;  // absent with no mains supply listed
  std::optional<std::uint8_t> battery_pct;
};

// /sys/class/power_supply: mains adapters and the machine's own batteries;
// batteries of attached devices (scope "Device": mice, headsets) do not count.
PowerFacts read_power(const std::filesystem::path& root);

struct FileFacts {
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // last write, nanoseconds since 1970 (Unix time)
};

// One stat of the path, following links when `follow`; absent when it fails.
std::optional<FileFacts> read_file_facts(const std::string& path, bool follow);

// Seconds since the system started, suspended time included.
std::uint64_t read_uptime_seconds();

// The machine's host name; "" when it cannot be read.
std::string read_host_name();

// The user's videos folder: XDG_VIDEOS_DIR of user-dirs.dirs in the
// configuration folder (`config_home`, or `home`/.config when empty), else
// `home`/Videos. Empty when `home` is empty.
std::string xdg_videos_folder(const std::string& home, const std::string& config_home);

// The folders watched for recordings when the operator names none: the
// videos folder and the home folder (where OBS records by default on Linux),
// from $HOME and $XDG_CONFIG_HOME; empty when HOME is unset.
std::vector<std::string> default_watch_folders();

}  // namespace tvm::platform
