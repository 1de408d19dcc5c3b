// Reading and writing the records that move most often: the Sample an agent
// sends every second (as an agent-link message: parsed document, then record)
// and a 64-room Config (config.json text). Figures are records per second.
#include <benchmark/benchmark.h>

#include <string>

#include "records/agent.h"
#include "records/config.h"
#include "records/live.h"

namespace json = tvm::records::json;
using namespace tvm::records;

namespace {

// Every optional part of the record is filled (agent status with disks, files and a GPU, SRT
// details, link figures, stream channels), so write and read costs cover the widest Sample an
// agent sends. The strings include Windows paths, whose backslashes JSON must escape, and a
// non-ASCII byte sequence in the program name.
Sample full_sample() {
  Sample s;
  s.ok = true;
  s.latencyMs = 12;
  s.software = "vmix";
  s.version = "28.0.0.42";
  s.edition = "4K";
  s.rec = OutputState::On;
  s.multi = OutputState::On;
  s.stream = OutputState::On;
  s.recDuration = 3600;
  s.recFile = "C:\\Gravacoes\\sala01.mp4";
  s.streamDuration = 1800;
  s.streamChannels = {{1, true}, {2, false}};
  s.program = "CAM A \xC2\xB7 Palco";
  s.previewInput = "CAM B";
  s.preset = "C:\\Eventos\\Sala01.vmix";
  s.audioL = 0.4375;
  s.audioR = 0.5;
  s.audioMuted = false;
  s.masterVolume = 100;
  s.fps = 29.97;
  s.skippedTotal = 12;
  s.framesTotal = 107892;
  s.skippedPct = 0.011;
  s.cpu = 23.5;
  s.mem = 61.25;
  s.diskFreeGb = 812.4;
  s.outBytes = 123456789;
  s.kbps = 6000;
  s.congestion = 0.02;
  s.srtDetail = {SrtRt{"SRT Palco", OutputState::On, "PLAYING", "caller", 4.5, 0.1, 0.2, 35.0},
                 SrtRt{"SRT Remoto", OutputState::On, "PLAYING", "listener", 3.1, 0.0, 0.0, 48.5}};
  AgentStatus st;
  st.agent = "tarvo-vondra-agent";
  st.version = "1.1.0";
  st.hostname = "SALA01-PROD";
  st.cpu = 23.5;
  st.mem = 61.25;
  st.uptimeS = 86400;
  st.disks = {AgentDisk{"C:", 500, 120, 24}, AgentDisk{"D:", 2000, 812.4, 40.6}};
  st.files = {AgentFile{"D:\\Gravacoes", "D:\\Gravacoes\\sala01.mp4", 4'000'000'000, 1}};
  st.vmixRunning = true;
  st.gpus = {GpuInfo{"NVIDIA RTX 4070", 35, 61, 2048, 12288, 12}};
  st.netTxMbps = 6.2;
  st.netRxMbps = 8.1;
  st.acOnline = true;
  st.swCpu = 18.0;
  s.agent = st;
  s.agentChecked = true;
  s.agentFile = AgentFile{"D:\\Gravacoes", "D:\\Gravacoes\\sala01.mp4", 4'000'000'000, 1};
  s.inputsCount = 4;
  s.link = LinkRt{3.2, 0.4, 0.0};
  return s;
}

// This benchmark goes through write_sample to a document and then to text. BM_SampleWriteDirect
// writes the same Sample with json::write_value in one call, so the gap between the two figures is
// what the intermediate document costs.
void BM_SampleWrite(benchmark::State& state) {
  Sample s = full_sample();
  for (auto _ : state) {
    std::string text = json::write_document(write_sample(s));
    benchmark::DoNotOptimize(text);
  }
  // One item per iteration makes the reported rate samples per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SampleWrite);

void BM_SampleWriteDirect(benchmark::State& state) {
  Sample s = full_sample();
  for (auto _ : state) {
    std::string text = json::write_value(s);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SampleWriteDirect);

// The text is built once, outside the timed loop, so each iteration times only the parse and
// read_sample.
void BM_SampleRead(benchmark::State& state) {
  std::string text = json::write_document(write_sample(full_sample()));
  for (auto _ : state) {
    auto doc = json::parse_document(text);
    auto s = read_sample(*doc);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
  // Bytes are iterations times text size: for example, 1,000 iterations of a 2,000-byte text
  // report 2,000,000 bytes, which adds a throughput figure beside the sample rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SampleRead);

Config config_with_rooms(std::uint32_t n) {
  Config c = config_defaults();
  c.rooms.clear();
  for (std::uint32_t i = 1; i <= n; ++i) {
    Room r = new_numbered_room(i);
    r.host = "192.168.10." + std::to_string(i);
    r.srtInputs = {"SRT Palco", "SRT Remoto"};
    r.destinations = {Destination{"d1", "YouTube", "youtube", 1, "https://youtube.com/watch?v=x", true}};
    c.rooms.push_back(std::move(r));
  }
  return c;
}

// The config text is written once before the loop; only json::read_text<Config> is timed, and its
// result is not checked.
void BM_Config64Read(benchmark::State& state) {
  std::string text = write_config_json(config_with_rooms(64));
  for (auto _ : state) {
    auto c = json::read_text<Config>(text);
    benchmark::DoNotOptimize(c);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Config64Read);

// This is the write side of the same 64-room config, timed without the read.
void BM_Config64Write(benchmark::State& state) {
  Config c = config_with_rooms(64);
  for (auto _ : state) {
    std::string text = write_config_json(c);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Config64Write);

}  // namespace
