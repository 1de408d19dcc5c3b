// The machine probe with 6,000 files in its watched folder: the walk's cap, so
// the most a probe can spend walking one folder (goal: under 5 ms a probe,
// with nothing changed since the previous one).
// Every file a recording is the worst case (each one is looked at); a folder
// of 6,000 entries of which one in a hundred is a recording is the walk
// without the per-file look.

#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent/machine_probe.h"
#include "agent/srt_flows.h"

namespace {

namespace fs = std::filesystem;

// 10 sub-folders of 599 files each: with the folders themselves the walk
// meets exactly 6,000 entries. One file in `every` is a recording.
class Recordings {
 public:
  explicit Recordings(int every = 1) {
    std::string tmpl = (fs::temp_directory_path() / "tvm-agent-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    for (int d = 0; d < 10; ++d) {
      const fs::path sub = dir_ / ("cam" + std::to_string(d));
      fs::create_directories(sub);
      for (int f = 0; f < 599; ++f)
        std::ofstream(sub / ("take-" + std::to_string(f) + (f % every == 0 ? ".mp4" : ".xml"))) << "x";
    }
  }
  ~Recordings() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Recordings(const Recordings&) = delete;
  Recordings& operator=(const Recordings&) = delete;
  std::string folder() const { return dir_.string(); }

 private:
  fs::path dir_;
};

tvm::agent::ProbeSettings bench_settings() {
  tvm::agent::ProbeSettings settings;
  settings.gpu_tool = "tvm-no-gpu-tool-in-the-bench";  // off after its first failure
  return settings;
}

// Steady state: nothing changed since the previous probe (before the file
// times were kept between probes: 17-19 ms, one statx per recording).
void BM_ProbeWith6000Files(benchmark::State& state) {
  static const Recordings recordings;
  tvm::agent::MachineProbe probe("bench", bench_settings());
  const std::vector<std::string> watch{recordings.folder()};
  (void)probe.probe(watch);
  for (auto _ : state) benchmark::DoNotOptimize(probe.probe(watch));
}
BENCHMARK(BM_ProbeWith6000Files)->Unit(benchmark::kMillisecond);

// Ten recordings (one per camera folder) grow between probes: the probe reads
// their events and looks at those ten files again.
void BM_ProbeWith6000FilesTenGrowing(benchmark::State& state) {
  static const Recordings recordings;
  tvm::agent::MachineProbe probe("bench", bench_settings());
  const std::vector<std::string> watch{recordings.folder()};
  std::vector<std::ofstream> growing;
  for (int d = 0; d < 10; ++d)
    growing.emplace_back(fs::path(recordings.folder()) / ("cam" + std::to_string(d)) / "take-0.mp4",
                         std::ios::app);
  (void)probe.probe(watch);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& file : growing) file.write("frame", 5).flush();
    state.ResumeTiming();
    benchmark::DoNotOptimize(probe.probe(watch));
  }
}
BENCHMARK(BM_ProbeWith6000FilesTenGrowing)->Unit(benchmark::kMillisecond);

void BM_NewestOf6000Files(benchmark::State& state) {
  static const Recordings recordings;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        tvm::agent::newest_watched_file(recordings.folder(), std::chrono::system_clock::now()));
}
BENCHMARK(BM_NewestOf6000Files)->Unit(benchmark::kMillisecond);

void BM_NewestOf6000EntriesFewRecordings(benchmark::State& state) {
  static const Recordings recordings(100);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        tvm::agent::newest_watched_file(recordings.folder(), std::chrono::system_clock::now()));
}
BENCHMARK(BM_NewestOf6000EntriesFewRecordings)->Unit(benchmark::kMillisecond);

// The SRT capture's cost per packet, which every UDP packet of a watched
// port pays on its capture thread: the table's update for a data packet of
// one flow (in order, a full 1,316-byte payload of which the capture kept
// 60 bytes), and the reading of the IPv4 and UDP headers before it.
std::vector<std::uint8_t> srt_data_packet_ipv4() {
  constexpr std::size_t kPayload = 1316 + 16;
  constexpr std::size_t kKept = 60;
  std::vector<std::uint8_t> packet(20 + 8 + kKept, 0);
  packet[0] = 0x45;
  packet[2] = static_cast<std::uint8_t>((20 + 8 + kPayload) >> 8);
  packet[3] = static_cast<std::uint8_t>(20 + 8 + kPayload);
  packet[9] = 17;
  const std::uint8_t addresses[] = {10, 0, 0, 7, 10, 0, 0, 2};
  std::copy(std::begin(addresses), std::end(addresses), packet.begin() + 12);
  packet[20] = 0x13;  // from port 5000
  packet[21] = 0x88;
  packet[22] = 0x23;  // to port 9000
  packet[23] = 0x28;
  packet[24] = static_cast<std::uint8_t>((8 + kPayload) >> 8);
  packet[25] = static_cast<std::uint8_t>(8 + kPayload);
  packet[32] = 0xC0;  // the data packet's flags: a whole message
  return packet;
}

constexpr std::uint32_t kBenchSrtAddress = 0x0A000002;  // 10.0.0.2

void BM_TrackSrtDataPacket(benchmark::State& state) {
  std::vector<std::uint8_t> bytes = srt_data_packet_ipv4();
  const auto packet = tvm::agent::read_captured_udp(bytes, kBenchSrtAddress);
  if (!packet) {
    state.SkipWithError("the synthesised packet did not read");
    return;
  }
  tvm::agent::SrtFlowTable table({9000});
  tvm::agent::SrtClock::time_point now{};
  std::uint32_t sequence = 0;
  for (auto _ : state) {
    // The sequence number in place: every packet is the next in order.
    ++sequence;
    bytes[28] = static_cast<std::uint8_t>((sequence >> 24) & 0x7F);
    bytes[29] = static_cast<std::uint8_t>(sequence >> 16);
    bytes[30] = static_cast<std::uint8_t>(sequence >> 8);
    bytes[31] = static_cast<std::uint8_t>(sequence);
    now += std::chrono::microseconds(100);
    tvm::agent::track_srt_packet(table, now, *packet);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrackSrtDataPacket);

void BM_ReadCapturedUdp(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = srt_data_packet_ipv4();
  for (auto _ : state) benchmark::DoNotOptimize(tvm::agent::read_captured_udp(bytes, kBenchSrtAddress));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadCapturedUdp);

}  // namespace
