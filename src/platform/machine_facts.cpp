/*
 * Parses kernel text files under a given root into processor and memory counters, process ticks,
 * interface byte counts, mounts and power facts, and wraps a few system calls (statvfs, stat,
 * clock_gettime, gethostname). Files are read whole by read_small_file, or by read_proc_record for
 * per-process stat, then cut apart by for_each_line and split_words; a number that cannot be
 * parsed is taken as 0. Each reader builds its result in one pass, except read_block_mounts, which
 * collects rows first and filters them in two passes. xdg_videos_folder and default_watch_folders
 * resolve the user's folders from user-dirs.dirs and the environment.
 */
#include "platform/machine_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "base/text.h"

namespace tvm::platform {
namespace {

namespace fs = std::filesystem;

// /proc and /sys files report a size of 0 or 4096 whatever they hold, so they
// are read to the end. Plain reads: the probe reads one of these per process
// every second, and a stream costs more than the reading itself.
std::string read_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // An interrupted read is retried; a read error or end of file stops with what has been
    // gathered so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// A record the kernel makes whole at the first read (/proc/<pid>/stat): a
// reply shorter than the buffer is all of it, which spares the read that
// would only say so.
std::string read_proc_record(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::array<char, 4096> chunk{};
  ssize_t n = 0;
  do {
    n = ::read(fd, chunk.data(), chunk.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return {};
  // Example: a 300-byte stat reply is returned as it is; a reply filling all 4096 bytes may be
  // cut, so the file is read whole.
  if (static_cast<std::size_t>(n) < chunk.size())
    return std::string(chunk.data(), static_cast<std::size_t>(n));
  return read_small_file(path);  // longer than the buffer: read it all again
}

fs::path under(const fs::path& root, std::string_view absolute) {
  // The leading '/' is dropped because appending an absolute path would replace root: root /tmp/fx
  // with "/proc/stat" gives /tmp/fx/proc/stat.
  return root / absolute.substr(1);
}

std::string_view trim_line(std::string_view s) {
  // Strips trailing line ends, spaces and tabs, and leading spaces and tabs; inner spaces stay.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The white-space separated words of a line.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Runs of separators produce no empty words, so "a  b" gives two words.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

std::uint64_t to_u64(std::string_view word) {
  // An empty or non-numeric word counts as 0.
  return base::parse_unsigned_decimal<std::uint64_t>(word).value_or(0);
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    // A final line feed adds no empty line; a blank line inside the text is passed on as an empty
    // line.
    const std::size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// mountinfo writes space, tab, line feed and backslash as \ooo.
std::string decode_octal_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The three characters after the backslash must exist and be octal digits; otherwise the
    // backslash is kept as a plain character. Example: \040 gives 0<<6 | 4<<3 | 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string_view digits = s.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(
            static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::optional<CpuTimes> read_cpu_times(const fs::path& root) {
  const std::string text = read_small_file(under(root, "/proc/stat"));
  std::optional<CpuTimes> result;
  for_each_line(text, [&](std::string_view line) {
    // Only the first aggregate line counts; per-processor lines such as "cpu0" fail the "cpu "
    // test.
    if (result || !line.starts_with("cpu ")) return;
    const auto words = split_words(line);
    // cpu user nice system idle iowait irq softirq steal guest guest_nice
    if (words.size() < 5) return;
    CpuTimes t;
    // Columns 1 to 8 (user to steal) make up the total, leaving out the guest columns. Example:
    // "cpu 10 0 5 80 5 0 0 0" gives a total of 100 and idle of 80 + 5 = 85.
    for (std::size_t i = 1; i < words.size() && i <= 8; ++i) t.total += to_u64(words[i]);
    t.idle = to_u64(words[4]) + (words.size() > 5 ? to_u64(words[5]) : 0);
    result = t;
  });
  return result;
}

unsigned read_cpu_count(const fs::path& root) {
  const std::string text = read_small_file(under(root, "/proc/stat"));
  unsigned count = 0;
  for_each_line(text, [&](std::string_view line) {
    // The aggregate "cpu " line fails the digit test at index 3, so only numbered lines are
    // counted.
    if (line.size() > 3 && line.starts_with("cpu") && line[3] >= '0' && line[3] <= '9') ++count;
  });
  return std::max(count, 1U);
}

double cpu_busy_percent(const CpuTimes& before, const CpuTimes& after) {
  // Example: idle 85 and total 100 before, idle 130 and total 200 after, give (100 - 45) * 100 /
  // 100 = 55 percent.
  if (after.total <= before.total || after.idle < before.idle) return 0.0;
  const double total = static_cast<double>(after.total - before.total);
  const double idle = static_cast<double>(after.idle - before.idle);
  return std::clamp((total - idle) * 100.0 / total, 0.0, 100.0);
}

double read_memory_percent(const fs::path& root) {
  const std::string text = read_small_file(under(root, "/proc/meminfo"));
  std::uint64_t total = 0;
  std::optional<std::uint64_t> available;
  for_each_line(text, [&](std::string_view line) {
    const auto words = split_words(line);
    if (words.size() < 2) return;
    if (words[0] == "MemTotal:") total = to_u64(words[1]);
    if (words[0] == "MemAvailable:") available = to_u64(words[1]);
  });
  if (total == 0 || !available) return 0.0;
  // Both values share one unit, so the unit cancels: MemTotal 8000000 with MemAvailable 2000000
  // gives 75 percent. An available value above the total counts as nothing used.
  const std::uint64_t used = *available > total ? 0 : total - *available;
  return static_cast<double>(used) * 100.0 / static_cast<double>(total);
}

std::vector<ProcessTicks> read_processes(const fs::path& root) {
  std::vector<ProcessTicks> out;
  std::error_code ec;
  for (fs::directory_iterator it(under(root, "/proc"), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid_text = it->path().filename().string();
    const auto pid = base::parse_unsigned_decimal<unsigned>(pid_text);
    // Non-numeric entries such as "self" are skipped.
    if (!pid) continue;
    const std::string stat = read_proc_record(it->path() / "stat");
    // "pid (comm) state ...": the name may hold spaces and parentheses of its
    // own, so it ends at the last ")".
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    // An empty record, from a process that ended before its file was read, has no parenthesis and
    // is skipped here.
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const auto rest = split_words(std::string_view(stat).substr(close + 1));
    // rest[0] is field 3 (state); utime and stime are fields 14 and 15.
    if (rest.size() < 13) continue;
    ProcessTicks p;
    p.pid = static_cast<int>(*pid);
    p.name = stat.substr(open + 1, close - open - 1);
    p.ticks = to_u64(rest[11]) + to_u64(rest[12]);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<InterfaceBytes> read_interface_bytes(const fs::path& root) {
  const std::string text = read_small_file(under(root, "/proc/net/dev"));
  std::vector<InterfaceBytes> out;
  for_each_line(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines
    const auto words = split_words(line.substr(colon + 1));
    // receive: bytes packets errs drop fifo frame compressed multicast;
    // transmit: bytes ...
    if (words.size() < 9) return;
    // words[0] is received bytes and words[8] is the first transmit column, sent bytes. The name
    // before the colon is padded with spaces, which trim_line removes.
    out.push_back({std::string(trim_line(line.substr(0, colon))), to_u64(words[0]), to_u64(words[8])});
  });
  return out;
}

std::vector<BlockMount> read_block_mounts(const fs::path& root) {
  const std::string text = read_small_file(under(root, "/proc/self/mountinfo"));
  struct Row {
    std::string device_id, root, mount_point, fs_type, source;
  };
  std::vector<Row> rows;
  for_each_line(text, [&](std::string_view line) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto words = split_words(line);
    const auto dash = std::find(words.begin(), words.end(), std::string_view("-"));
    // The separator must be followed by at least the type and the source.
    if (words.size() < 5 || dash == words.end() || std::distance(dash, words.end()) < 3) return;
    rows.push_back({std::string(words[2]), decode_octal_escapes(words[3]), decode_octal_escapes(words[4]),
                    std::string(*(dash + 1)), decode_octal_escapes(*(dash + 2))});
  });
  static constexpr std::array<std::string_view, 3> kNotDisks = {"squashfs", "iso9660", "udf"};
  const auto is_disk = [](const Row& r) {
    return r.source.starts_with("/dev/") && !r.source.starts_with("/dev/loop") &&
           std::find(kNotDisks.begin(), kNotDisks.end(), r.fs_type) == kNotDisks.end();
  };
  // A device's whole file system (root "/") is preferred to a sub-folder of it
  // (a bind mount); a device mounted only by a sub-folder (a btrfs subvolume)
  // still counts once.
  std::set<std::string> seen;
  for (const auto& r : rows)
    if (is_disk(r) && r.root == "/") seen.insert(r.device_id);
  std::set<std::string> taken;
  std::vector<BlockMount> out;
  for (const auto& r : rows) {
    if (!is_disk(r)) continue;
    if (r.root != "/" && seen.count(r.device_id) != 0) continue;
    // Example: device 8:1 mounted at / with root "/" and at /srv with root "/data" keeps only the
    // first. Device 0:40 mounted only with roots "/@" and "/@home" keeps whichever comes first in
    // mount order; the other fails the insert into taken.
    if (!taken.insert(r.device_id).second) continue;
    out.push_back({r.mount_point, r.source, r.fs_type});
  }
  return out;
}

DiskSpace read_disk_space(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return {};
  // f_frsize is the unit of f_blocks and f_bavail, and f_bsize stands in when it is 0. Example:
  // 1000 blocks of 4096 bytes give 4096000.
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return {static_cast<std::uint64_t>(st.f_blocks) * unit, static_cast<std::uint64_t>(st.f_bavail) * unit};
}

PowerFacts read_power(const fs::path& root) {
  PowerFacts facts;
  std::uint64_t capacity_sum = 0;
  std::uint64_t batteries = 0;
  std::error_code ec;
  std::vector<fs::path> supplies;
  for (fs::directory_iterator it(under(root, "/sys/class/power_supply"), ec), end; !ec && it != end;
       it.increment(ec))
    supplies.push_back(it->path());
  // Sorted so that the order of supplies, and so which reading wins, does not depend on directory
  // order.
  std::sort(supplies.begin(), supplies.end());
  for (const auto& dir : supplies) {
    const std::string type(trim_line(read_small_file(dir / "type")));
    if (type == "Mains") {
      const std::string online(trim_line(read_small_file(dir / "online")));
      // !facts.ac_online tests whether a value is set yet. Any mains reading "1" gives true; "0"
      // sets false only while nothing is set; no mains supply leaves the value absent.
      if (online == "1")
        facts.ac_online = true;
      else if (online == "0" && !facts.ac_online)
        facts.ac_online = false;
    } else if (type == "Battery") {
      if (trim_line(read_small_file(dir / "scope")) == "Device") continue;
      const std::string present(trim_line(read_small_file(dir / "present")));
      // A missing present file reads as empty, not "0", so the battery still counts.
      if (present == "0") continue;
      const auto capacity =
          base::parse_unsigned_decimal<std::uint64_t>(trim_line(read_small_file(dir / "capacity")));
      // A capacity that is unreadable or above 100 leaves the battery out of the average.
      if (!capacity || *capacity > 100) continue;
      capacity_sum += *capacity;
      ++batteries;
    }
  }
  // Integer mean: batteries at 80 and 41 give 121 / 2 = 60.
  if (batteries != 0) facts.battery_pct = static_cast<std::uint8_t>(capacity_sum / batteries);
  return facts;
}

std::optional<FileFacts> read_file_facts(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  FileFacts facts;
  facts.regular = S_ISREG(st.st_mode);
  facts.directory = S_ISDIR(st.st_mode);
  facts.size = static_cast<std::uint64_t>(st.st_size);
  // Example: 2 seconds and 500 nanoseconds give 2000000500.
  facts.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return facts;
}

std::uint64_t read_uptime_seconds() {
  timespec ts{};
  // CLOCK_BOOTTIME keeps counting while the system is suspended; a failure gives 0.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

std::string read_host_name() {
  std::array<char, 256> buf{};
  // One byte less than the buffer is offered, so the zeroed last byte still ends the string if the
  // name is cut.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

std::string xdg_videos_folder(const std::string& home, const std::string& config_home) {
  if (home.empty()) return {};
  const fs::path config = config_home.empty() ? fs::path(home) / ".config" : fs::path(config_home);
  const std::string text = read_small_file(config / "user-dirs.dirs");
  std::string found;
  // Every matching line overwrites found, so the last one in the file wins.
  for_each_line(text, [&](std::string_view line) {
    line = trim_line(line);
    constexpr std::string_view kKey = "XDG_VIDEOS_DIR=";
    if (!line.starts_with(kKey)) return;
    line.remove_prefix(kKey.size());
    // The value must be quoted; unquoted or one-character values are skipped.
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') return;
    // Example: "$HOME/Clips" with home /home/op gives /home/op/Clips; a relative value is ignored.
    line = line.substr(1, line.size() - 2);
    // The file holds either "$HOME/..." or an absolute path.
    if (line == "$HOME")
      found = home;
    else if (line.starts_with("$HOME/"))
      found = (fs::path(home) / line.substr(6)).string();
    else if (line.starts_with("/"))
      found = std::string(line);
  });
  // An empty result, from a missing file or no usable line, falls back to home/Videos.
  return found.empty() ? (fs::path(home) / "Videos").string() : found;
}

std::vector<std::string> default_watch_folders() {
  const char* home = std::getenv("HOME");  // NOLINT(concurrency-mt-unsafe): read only
  if (home == nullptr || *home == '\0') return {};
  const char* config = std::getenv("XDG_CONFIG_HOME");  // NOLINT(concurrency-mt-unsafe)
  // The videos folder comes first, then home. An unset XDG_CONFIG_HOME becomes empty, which
  // xdg_videos_folder maps to home/.config.
  return {xdg_videos_folder(home, config != nullptr ? config : ""), home};
}

}  // namespace tvm::platform
