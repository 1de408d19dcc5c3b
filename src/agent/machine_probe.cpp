/*
 * Measures the machine for an agent status. probe runs each reader in order on a copy of the
 * status and keeps only the copies that finish, and collect runs probe on the blocking pool behind
 * a 900 ms cache. Readers share state across calls under probe_mutex_: the processor base and
 * load, per-process and machine tick counts, interface byte counters, and the GPU list and query
 * time. The file walk has its own lock and caches. refresh_cpu moves the processor base forward
 * between probes. The free functions classify process names and media files, build the watch list
 * and parse the GPU tool's CSV.
 */
#include "agent/machine_probe.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/captured_run.h"
#include "platform/folder_walk.h"
#include "runtime/task.h"

namespace tvm::agent {
namespace {

using Clock = std::chrono::steady_clock;

// A status younger than this is returned from the cache instead of probing again.
constexpr auto kCacheFor = std::chrono::milliseconds(900);
// Two probes closer than this (two callers that missed the cache together)
// would turn a few bytes into a wild rate.
constexpr double kMinNetSeconds = 0.2;
// Bytes per binary gigabyte (2^30); disk sizes are reported in these units.
constexpr double kBytesPerGb = 1073741824.0;
// A processor reading over fewer ticks than this per processor (at 100 ticks a
// second, 0.1 s) says more about rounding than about load; the last load stays.
constexpr std::uint64_t kMinCpuTicksPerProcessor = 10;

std::string lower(std::string_view s) {
  return base::ascii_lowercase(std::string(s));
}

// Whole seconds from a modification time to now, rounded down, so 2.7 s ago gives 2. A time at or
// after now gives 0 instead of a negative age.
std::uint64_t seconds_ago(std::chrono::system_clock::time_point now, std::int64_t modified_ns) {
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (modified_ns >= now_ns) return 0;
  return static_cast<std::uint64_t>((now_ns - modified_ns) / 1'000'000'000);
}

// Trimmed, then parsed whole: an empty field, one with trailing text such as "12 %", an infinity
// or a NaN gives nothing.
std::optional<double> read_number(std::string_view field) {
  field = base::trim_unicode(field);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || ec != std::errc{} || end != field.data() + field.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// Only default fields, without the agent name and version that probe sets.
records::AgentStatus empty_status() {
  records::AgentStatus status;
  return status;
}

}  // namespace

MachineProbe::MachineProbe(std::string hostname_hint)
    : MachineProbe(std::move(hostname_hint), ProbeSettings{}) {}

MachineProbe::MachineProbe(std::string hostname_hint, ProbeSettings settings)
    : hostname_hint_(std::move(hostname_hint)),
      settings_(std::move(settings)),
      cpu_count_(platform::read_cpu_count(settings_.root)) {
  // The first load needs a base, and the first rates need their counters.
  cpu_before_ = platform::read_cpu_times(settings_.root);
  // Keyed by interface name; read_network replaces this map on each probe.
  for (auto& i : platform::read_interface_bytes(settings_.root)) interfaces_[i.name] = i;
}

void MachineProbe::refresh_cpu() {
  std::lock_guard lock(probe_mutex_);
  refresh_cpu_locked();
}

// The caller holds probe_mutex_. A failed reading leaves both the base and the load as they were.
void MachineProbe::refresh_cpu_locked() {
  const auto now = platform::read_cpu_times(settings_.root);
  if (!now) return;
  if (cpu_before_) {
    const std::uint64_t span = now->total >= cpu_before_->total ? now->total - cpu_before_->total : 0;
    // Example: with 4 processors and only 30 ticks since the base, the load and base stay, so the
    // next reading covers a longer span. If the total went backwards, the span is 0 but the second
    // test fails, so the load is computed and the base reset.
    if (span < kMinCpuTicksPerProcessor * cpu_count_ && now->total >= cpu_before_->total) return;
    cpu_percent_ = platform::cpu_busy_percent(*cpu_before_, *now);
  }
  cpu_before_ = now;
}

// The caller holds probe_mutex_. The query time is stamped before the tool runs, so a probe
// arriving while the tool is still running uses the cached list. After a failure the query is
// never due again.
bool MachineProbe::gpu_query_due() {
  const auto now = Clock::now();
  if (gpu_off_ || (gpu_queried_ && now - *gpu_queried_ <= settings_.gpu_interval)) return false;
  gpu_queried_ = now;
  return true;
}

// Takes the lock again because the tool ran outside it. A failed read keeps the previous list,
// which is empty if no query ever succeeded, and returns it.
std::vector<records::GpuInfo> MachineProbe::finish_gpu_query(
    const std::optional<std::vector<records::GpuInfo>>& read) {
  std::lock_guard lock(probe_mutex_);
  if (read)
    gpus_ = *read;
  else
    gpu_off_ = true;  // missing or failing: never tried again in this process
  return gpus_;
}

// One row of the probe: a name for the log and the member function that
// measures its part of the status.
struct MachineProbe::Reader {
  std::string_view name;
  // Each reader writes only into the status it is handed.
  void (MachineProbe::*read)(const std::vector<std::string>& watch, records::AgentStatus& status);
};

// In the order the measurements depend on: the processor reading before the
// process table that divides by it.
const std::vector<MachineProbe::Reader>& MachineProbe::readers() {
  // Built once, on first use.
  static const std::vector<Reader> kReaders = {
      {"processador", &MachineProbe::read_cpu},
      {"memória", &MachineProbe::read_memory},
      {"processos", &MachineProbe::read_processes},
      {"rede", &MachineProbe::read_network},
      {"GPU", &MachineProbe::read_gpus},
      {"discos", &MachineProbe::read_disks},
      {"arquivos de gravação", &MachineProbe::read_files},
      {"bateria", &MachineProbe::read_battery},
      {"sistema", &MachineProbe::read_system},
  };
  return kReaders;
}

// In probe order.
std::vector<std::string_view> MachineProbe::reader_names() {
  std::vector<std::string_view> names;
  for (const Reader& reader : readers()) names.push_back(reader.name);
  return names;
}

records::AgentStatus MachineProbe::probe(const std::vector<std::string>& watch_folders) {
  records::AgentStatus status;
  status.agent = kAgentName;
  status.version = kAgentVersion;
  for (const Reader& reader : readers()) {
    // Each reader fills a copy, kept only when it got through: a failure
    // halfway leaves none of its figures, and costs the others nothing.
    records::AgentStatus part = status;
    try {
      (this->*reader.read)(watch_folders, part);
      // A throwing fault hook makes a reader that succeeded count as failed, so its figures are
      // dropped.
      if (settings_.fault) settings_.fault(reader.name);
    } catch (const std::exception& e) {
      warn_failed(reader.name, e.what());
      continue;
    }
    // Kept, so the next reader's copy starts from it.
    status = std::move(part);
  }
  return status;
}

void MachineProbe::warn_failed(std::string_view reader, std::string_view what) {
  const auto now = Clock::now();
  {
    std::lock_guard lock(warn_mutex_);
    const auto last = warned_.find(reader);
    // At most one warning per reader per warn_interval; the log call itself runs after the lock is
    // released.
    if (last != warned_.end() && now - last->second < settings_.warn_interval) return;
    warned_[reader] = now;
  }
  base::log_warn(fmt::format("medição da máquina: leitura de {} falhou: {}", reader, what));
}

void MachineProbe::read_cpu(const std::vector<std::string>& /*watch*/, records::AgentStatus& status) {
  std::lock_guard lock(probe_mutex_);
  // Reading here advances the same base the refresher uses, so the load covers the span since
  // whichever of the two read last.
  refresh_cpu_locked();
  status.cpu = cpu_percent_;
}

void MachineProbe::read_memory(const std::vector<std::string>& /*watch*/, records::AgentStatus& status) {
  status.mem = platform::read_memory_percent(settings_.root);
}

// Processor share of vMix and OBS: their ticks against the whole machine's
// ticks since the previous table, so a process seen for the first time
// counts 0.
void MachineProbe::read_processes(const std::vector<std::string>& /*watch*/, records::AgentStatus& status) {
  std::lock_guard lock(probe_mutex_);
  const auto cpu_now = platform::read_cpu_times(settings_.root);
  const std::uint64_t total_now = cpu_now ? cpu_now->total : 0;
  // Machine ticks since the previous table. This is zero on the first table, when the total fell,
  // or when it could not be read (total_now is then 0).
  const std::uint64_t total_span =
      process_total_before_ && total_now > *process_total_before_ ? total_now - *process_total_before_ : 0;
  std::uint64_t software_ticks = 0;
  std::map<int, std::uint64_t> ticks_now;
  for (const auto& p : platform::read_processes(settings_.root)) {
    // Every process's ticks are stored, so a process that later turns out to be vMix or OBS has a
    // base.
    ticks_now[p.pid] = p.ticks;
    const bool vmix = is_vmix_process(p.name);
    const bool obs = is_obs_process(p.name);
    status.vmixRunning = status.vmixRunning || vmix;
    status.obsRunning = status.obsRunning || obs;
    if (!vmix && !obs) continue;
    const auto before = process_ticks_.find(p.pid);
    // A process that is new since the last table, or whose ticks did not grow, adds nothing.
    if (before != process_ticks_.end() && p.ticks > before->second)
      software_ticks += p.ticks - before->second;
  }
  process_ticks_ = std::move(ticks_now);
  process_total_before_ = total_now;
  // Set only while either program runs. Example: 50 of 400 machine ticks gives 12.5%, capped at
  // 100, and a zero span gives 0.
  if (status.vmixRunning || status.obsRunning)
    status.swCpu =
        total_span == 0
            ? 0.0
            : std::min(100.0, static_cast<double>(software_ticks) * 100.0 / static_cast<double>(total_span));
}

// Rates over every interface but the loopback ones.
void MachineProbe::read_network(const std::vector<std::string>& /*watch*/, records::AgentStatus& status) {
  std::lock_guard lock(probe_mutex_);
  const auto net_now = Clock::now();
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::map<std::string, platform::InterfaceBytes> seen;
  for (auto& i : platform::read_interface_bytes(settings_.root)) {
    const auto before_it = interfaces_.find(i.name);
    // An interface not seen before is compared with itself, so it adds 0 this time.
    const platform::InterfaceBytes before = before_it != interfaces_.end() ? before_it->second : i;
    const std::string name = lower(i.name);
    // Compared case-insensitively on the lowered name.
    if (name.find("loopback") == std::string::npos && !name.starts_with("lo")) {
      // A counter that went down adds 0 rather than wrapping around.
      sent += i.tx > before.tx ? i.tx - before.tx : 0;
      received += i.rx > before.rx ? i.rx - before.rx : 0;
    }
    seen[i.name] = i;
  }
  // Interfaces that disappeared drop out of the map.
  interfaces_ = std::move(seen);
  // There is no rate on the first probe, because the constructor sets the counters but not
  // net_before_. Example: 25,000,000 bytes over 2 s is 200 Mbit / 2 = 100 Mbps. Over 0.05 s, the
  // floor of 0.2 s applies.
  if (net_before_) {
    const double elapsed =
        std::max(kMinNetSeconds, std::chrono::duration<double>(net_now - *net_before_).count());
    status.netTxMbps = static_cast<double>(sent) * 8.0 / 1'000'000.0 / elapsed;
    status.netRxMbps = static_cast<double>(received) * 8.0 / 1'000'000.0 / elapsed;
  }
  net_before_ = net_now;
}

void MachineProbe::read_gpus(const std::vector<std::string>& /*watch*/, records::AgentStatus& status) {
  {
    std::lock_guard lock(probe_mutex_);
    if (!gpu_query_due()) {
      status.gpus = gpus_;
      return;
    }
  }
  // Outside the probe lock: a slow tool must not hold the processor
  // refresher or another probe.
  const auto run = platform::run_captured({settings_.gpu_tool,
                                           "--query-gpu=name,utilization.gpu,temperature.gpu,memory.used,"
                                           "memory.total,utilization.encoder",
                                           "--format=csv,noheader,nounits"},
                                          settings_.gpu_tool_limit);
  std::optional<std::vector<records::GpuInfo>> read;
  // Only a run that started, finished in time and exited 0 is parsed, after invalid UTF-8 is
  // replaced. Any other run counts as a failure and turns GPU queries off.
  if (run.started && !run.timed_out && run.exit_code == 0)
    read = parse_gpu_csv(base::repair_utf8(run.output, base::Replacement::kPerMaximalSubpart));
  status.gpus = finish_gpu_query(read);
}

void MachineProbe::read_disks(const std::vector<std::string>& /*watch*/, records::AgentStatus& status) {
  for (const auto& mount : platform::read_block_mounts(settings_.root)) {
    const auto space = platform::read_disk_space(mount.mount_point);
    // Mounts reporting a zero total are left out, which also keeps freePct from dividing by zero.
    if (space.total == 0) continue;
    records::AgentDisk disk;
    disk.mount = base::repair_utf8(mount.mount_point, base::Replacement::kPerMaximalSubpart);
    disk.totalGb = static_cast<double>(space.total) / kBytesPerGb;
    disk.freeGb = static_cast<double>(space.free) / kBytesPerGb;
    // Example: 50 GiB free of 200 GiB gives 25%.
    disk.freePct = static_cast<double>(space.free) * 100.0 / static_cast<double>(space.total);
    status.disks.push_back(std::move(disk));
  }
}

void MachineProbe::read_files(const std::vector<std::string>& watch, records::AgentStatus& status) {
  // Two probes that missed the status cache together walk one after the
  // other: the second finds the first one's times.
  std::lock_guard walk_lock(walk_mutex_);
  file_times_.begin_round();
  // One wall-clock now for every folder, so their ages share a reference.
  const auto wall_now = std::chrono::system_clock::now();
  for (const auto& folder : watch)
    if (auto file = newest_watched_file(folder, wall_now, &listings_, &file_times_))
      status.files.push_back(std::move(*file));
  file_times_.end_round();
  listings_.end_round();
}

void MachineProbe::read_battery(const std::vector<std::string>& /*watch*/, records::AgentStatus& status) {
  const auto power = platform::read_power(settings_.root);
  status.acOnline = power.ac_online;
  status.batteryPct = power.battery_pct;
}

void MachineProbe::read_system(const std::vector<std::string>& /*watch*/, records::AgentStatus& status) {
  // A nonempty hint overrides the system's host name.
  status.hostname = hostname_hint_.empty() ? platform::read_host_name() : hostname_hint_;
  status.uptimeS = platform::read_uptime_seconds();
}

// The cache is checked and stored under cache_mutex_, but the probe between them runs unlocked, so
// two callers that miss together both probe and the later result is cached. A cancellation is
// rethrown and nothing is cached. Any other failure caches an empty status, which callers then get
// for the next 900 ms.
boost::asio::awaitable<records::AgentStatus> MachineProbe::collect(std::vector<std::string> watch_folders) {
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_ && Clock::now() - cache_->second < kCacheFor) co_return cache_->first;
  }
  records::AgentStatus status;
  try {
    // The folders move into the job, but it uses this, so the probe must outlive the job even if
    // the wait is cancelled.
    auto job = [this, folders = std::move(watch_folders)] { return probe(folders); };
    status = co_await runtime::run_blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    status = empty_status();
  } catch (const std::exception&) {
    // A broken invariant inside the measurement: this one call reports
    // nothing rather than failing its caller.
    status = empty_status();
  }
  std::lock_guard lock(cache_mutex_);
  // Stamped after the probe, so the cache's age counts from the end of the measurement.
  cache_ = std::make_pair(status, Clock::now());
  co_return status;
}

// Defaults first, then arguments, then configuration entries that are not blank after trimming;
// duplicates are kept.
std::vector<std::string> build_watch_list(const std::vector<std::string>& defaults,
                                          const std::vector<std::string>& watch_args,
                                          const std::vector<std::string>& config_watch) {
  std::vector<std::string> list = defaults;
  list.insert(list.end(), watch_args.begin(), watch_args.end());
  for (const auto& entry : config_watch)
    if (!base::trim_unicode(entry).empty()) list.push_back(entry);
  return list;
}

bool is_vmix_process(std::string_view name) {
  // Case-insensitive prefix, so "vMix64.exe" counts.
  return base::ascii_istarts_with(name, "vmix");
}

bool is_obs_process(std::string_view name) {
  // "obs" is the Linux build's process; obs64/obs32 and obs.exe are the
  // Windows build's names (under Wine).
  return base::ascii_istarts_with(name, "obs64") || base::ascii_istarts_with(name, "obs32") ||
         base::ascii_iequals(name, "obs.exe") || base::ascii_iequals(name, "obs");
}

// Judges by the last dot of the name after the final slash. "clip.MP4" matches, while ".mp4" (dot
// first) and "clip.mp4.part" do not. Extensions longer than four bytes or not valid UTF-8 are
// rejected before lowering.
bool is_media_file(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (extension.empty() || extension.size() > 4 || !base::is_valid_utf8(extension)) return false;
  static constexpr std::array<std::string_view, 16> kExtensions = {
      "mp4", "mov", "mxf", "avi", "mkv",  "mpg",  "wav",  "mp3",
      "m4a", "aac", "flv", "mts", "m2ts", "mpeg", "webm", "ts"};
  const std::string lowered = lower(extension);
  return std::find(kExtensions.begin(), kExtensions.end(), lowered) != kExtensions.end();
}

std::optional<records::AgentFile> media_file_info(const std::string& path) {
  // Follows links. An unreadable file gives nothing, and the age is measured from this call's own
  // now.
  const auto facts = platform::read_file_facts(path, /*follow=*/true);
  if (!facts) return std::nullopt;
  records::AgentFile file;
  file.path = path;
  file.size = facts->size;
  file.modifiedAgoS = seconds_ago(std::chrono::system_clock::now(), facts->modified_ns);
  return file;
}

std::optional<records::AgentFile> newest_watched_file(const std::string& folder,
                                                      std::chrono::system_clock::time_point now,
                                                      platform::FolderListingCache* listings,
                                                      platform::FileTimeCache* file_times) {
  const platform::FolderWalkLimits limits{kWalkDepthLimit, kWalkEntryLimit};
  const auto best = platform::newest_file_in_tree(
      folder, limits, [](std::string_view name) { return is_media_file(name); }, listings, file_times);
  if (!best) return std::nullopt;
  records::AgentFile file;
  // Paths are repaired to valid UTF-8 before they go into the record; the size and age come from
  // the file the walk picked.
  file.folder = base::repair_utf8(folder, base::Replacement::kPerMaximalSubpart);
  file.path = base::repair_utf8(best->path, base::Replacement::kPerMaximalSubpart);
  file.size = best->size;
  file.modifiedAgoS = seconds_ago(now, best->modified_ns);
  return file;
}

// One GPU per nonblank line, fields in the order the query asked for: name, utilization,
// temperature, memory used, memory total, encoder utilization. Example: "X, 35, 61" gives
// utilization 35, temperature 61 and no memory or encoder figures, instead of dropping the line.
std::vector<records::GpuInfo> parse_gpu_csv(std::string_view text) {
  std::vector<records::GpuInfo> gpus;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // A last line without a newline is still read.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (base::trim_unicode(line).empty()) continue;
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    for (;;) {
      const std::size_t comma = rest.find(',');
      fields.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    const auto field = [&](std::size_t i) {
      // Fields past the end of the line read as empty.
      return i < fields.size() ? read_number(fields[i]) : std::nullopt;
    };
    records::GpuInfo gpu;
    // The split always yields at least one field, so a line with no comma still has a name.
    gpu.name = std::string(base::trim_unicode(fields[0]));
    gpu.utilPct = field(1);
    gpu.tempC = field(2);
    gpu.memUsedMb = field(3);
    gpu.memTotalMb = field(4);
    gpu.encoderPct = field(5);
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

}  // namespace tvm::agent
