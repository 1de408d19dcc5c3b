#pragma once
// The agent's measurement of its production machine: processor and memory
// load, the vMix and OBS processes, network rates, GPUs (through
// nvidia-smi), disks, the newest recording in each watched folder, power,
// host name and uptime, gathered into one AgentStatus.
//
// Measuring is slow (a folder walk, an external tool), so `collect` runs it on
// the run time's pool for blocking work and hands the same status to every
// caller for 900 ms. The counters that make rates (processor, processes,
// network) live in the probe between measurements, under one lock that is
// never held while the GPU tool runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/agent_name.h"
#include "platform/file_times.h"
#include "platform/folder_walk.h"
#include "platform/machine_facts.h"
#include "records/agent.h"

namespace tvm::agent {

inline constexpr std::string_view kAgentVersion = "1.1.0";

// Entries looked at per watched folder before the walk stops, and how many
// sub-folder levels below it are entered.
inline constexpr std::size_t kWalkEntryLimit = 6000;
inline constexpr int kWalkDepthLimit = 3;

// What a test changes: where /proc and /sys are read, which GPU tool runs, how
// long it may take and how often it runs (only after more than
// `gpu_interval` since the previous run), how often a failing reader is
// logged, and a fault to inject.
struct ProbeSettings {
  std::filesystem::path root = "/";
  std::string gpu_tool = "nvidia-smi";
  std::chrono::milliseconds gpu_tool_limit{5000};
  std::chrono::milliseconds gpu_interval{5000};
  std::chrono::milliseconds warn_interval{60'000};
  // Called with a reader's name once it has measured, before its figures
  // are kept; a test throws from it to make that reader fail.
  std::function<void(std::string_view reader)> fault;
};

class MachineProbe {
 public:
  // A non-empty `hostname_hint` is reported in place of the system's name.
  explicit MachineProbe(std::string hostname_hint = {});
  MachineProbe(std::string hostname_hint, ProbeSettings settings);
  MachineProbe(const MachineProbe&) = delete;
  MachineProbe& operator=(const MachineProbe&) = delete;

  // A status stored less than 900 ms ago, or a fresh one measured on the run
  // time's pool for blocking work. Never fails: a measurement that breaks
  // down gives the empty status.
  boost::asio::awaitable<records::AgentStatus> collect(std::vector<std::string> watch_folders);

  // Measures everything once; blocking. Each reader (processor, memory,
  // processes, network, GPUs, disks, recording files, battery, system) fails
  // on its own: its figures stay absent (or 0), the others are reported, and
  // a WARN names it at most once per warn_interval.
  records::AgentStatus probe(const std::vector<std::string>& watch_folders);

  // Takes a processor reading, so the load that the next probe reports
  // covers a recent interval (the agent's 2-second refresher).
  void refresh_cpu();

  // The readers' names, in the order they run.
  static std::vector<std::string_view> reader_names();

 private:
  struct Reader;
  static const std::vector<Reader>& readers();
  void read_cpu(const std::vector<std::string>& watch, records::AgentStatus& status);
  void read_memory(const std::vector<std::string>& watch, records::AgentStatus& status);
  void read_processes(const std::vector<std::string>& watch, records::AgentStatus& status);
  void read_network(const std::vector<std::string>& watch, records::AgentStatus& status);
  void read_gpus(const std::vector<std::string>& watch, records::AgentStatus& status);
  void read_disks(const std::vector<std::string>& watch, records::AgentStatus& status);
  void read_files(const std::vector<std::string>& watch, records::AgentStatus& status);
  void read_battery(const std::vector<std::string>& watch, records::AgentStatus& status);
  void read_system(const std::vector<std::string>& watch, records::AgentStatus& status);
  void warn_failed(std::string_view reader, std::string_view what);

  void refresh_cpu_locked();
  bool gpu_query_due();
  std::vector<records::GpuInfo> finish_gpu_query(const std::optional<std::vector<records::GpuInfo>>& read);

  const std::string hostname_hint_;
  const ProbeSettings settings_;
  const unsigned cpu_count_;

  std::mutex probe_mutex_;
  std::optional<platform::CpuTimes> cpu_before_;
  double cpu_percent_ = 0.0;
  std::map<int, std::uint64_t> process_ticks_;
  std::optional<std::uint64_t> process_total_before_;
  std::map<std::string, platform::InterfaceBytes> interfaces_;
  std::optional<std::chrono::steady_clock::time_point> net_before_;
  std::optional<std::chrono::steady_clock::time_point> gpu_queried_;
  std::vector<records::GpuInfo> gpus_;
  bool gpu_off_ = false;

  std::mutex warn_mutex_;
  std::map<std::string_view, std::chrono::steady_clock::time_point> warned_;  // under warn_mutex_

  std::mutex cache_mutex_;
  std::optional<std::pair<records::AgentStatus, std::chrono::steady_clock::time_point>> cache_;

  // The watched folders' listings between probes (its own lock).
  platform::FolderListingCache listings_;
  // The times of their recordings, trusted while inotify reports no change;
  // one walk at a time, under `walk_mutex_`.
  std::mutex walk_mutex_;
  platform::FileTimeCache file_times_;
};

// The folders to walk: the defaults (platform::default_watch_folders on a
// real machine), then the --watch folders, then each configured entry that is
// not blank, as written.
std::vector<std::string> build_watch_list(const std::vector<std::string>& defaults,
                                          const std::vector<std::string>& watch_args,
                                          const std::vector<std::string>& config_watch);

// vMix and OBS processes by their name (the kernel's command name on Linux,
// the executable's name under Wine).
bool is_vmix_process(std::string_view name);
bool is_obs_process(std::string_view name);

// The newest media file under the folder, down to three sub-folder levels and
// at most 6,000 entries; symbolic links inside it are not followed. `now` is
// the probe's wall-clock time. With `listings`, folders unchanged since the
// previous probe are not read again; with `file_times`, recordings unchanged
// since then are not looked at again.
std::optional<records::AgentFile> newest_watched_file(const std::string& folder,
                                                      std::chrono::system_clock::time_point now,
                                                      platform::FolderListingCache* listings = nullptr,
                                                      platform::FileTimeCache* file_times = nullptr);

// A recording by its extension (mp4, mov, mxf, ...; any letter case).
bool is_media_file(std::string_view path);

// Size and age of one file (links followed); `folder` is empty.
std::optional<records::AgentFile> media_file_info(const std::string& path);

// nvidia-smi's CSV lines (name, utilisation, temperature, memory used and
// total, encoder): one GpuInfo per line that is not blank.
std::vector<records::GpuInfo> parse_gpu_csv(std::string_view text);

}  // namespace tvm::agent
