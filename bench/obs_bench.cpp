// OBS readings against the simulated OBS on the loopback address: latency and
// CPU time of one full reading (record, stream, stats, scene, two SRT inputs
// and a screenshot) on a connection kept open, and the CPU cost of the meter
// events that every connection receives 20 times a second. Client and
// simulator share the process (and the run time's four workers), so the
// end-to-end CPU figures cover both ends.

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "simulators/obs_simulator.h"
#include "sources/obs_client.h"
#include "sources/obs_status.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Simulated {
  explicit Simulated(std::chrono::milliseconds meter_period) : runtime(tvm::runtime::build_runtime()) {
    tvm::simulators::ObsSimulatorSettings settings;
    settings.meter_period = meter_period;
    auto bound = tvm::simulators::start_obs_simulator(*runtime, "127.0.0.1", 0, settings);
    if (!bound.ok()) throw std::runtime_error(bound.error());
    port = *bound;
  }
  ~Simulated() { runtime->shutdown(); }

  std::unique_ptr<tvm::runtime::Runtime> runtime;
  std::uint16_t port = 0;
};

asio::awaitable<tvm::records::Sample> one_reading(const tvm::records::Room& room,
                                                  tvm::sources::ObsLinkState& state) {
  state.lastShotAt = {};  // a screenshot is due on every reading
  co_return co_await tvm::sources::read_obs_status(room, state, 2000);
}

asio::awaitable<void> drop_link(tvm::sources::ObsLinkState& state) {
  state.client.reset();
  co_return;
}

void BM_ObsFullReading(benchmark::State& bench) {
  Simulated sim(150ms);
  tvm::records::Room room;
  room.name = "Sala 01";
  room.kind = tvm::records::SourceKind::Obs;
  room.host = "127.0.0.1";
  room.port = sim.port;
  room.password = "pelut";
  room.srtInputs = {"SRT Palco", "SRT Plateia"};
  room.preview.kind = "auto";
  tvm::sources::ObsLinkState state;
  // The connection is opened once, as the poller keeps it between polls.
  auto first = tvm::runtime::block_on(*sim.runtime, one_reading(room, state));
  if (!first.ok || !first.previewImage) throw std::runtime_error("leitura OBS falhou");

  const double cpu0 = process_cpu_seconds();
  for (auto _ : bench) {
    auto sample = tvm::runtime::block_on(*sim.runtime, one_reading(room, state));
    if (!sample.ok || !sample.previewImage || sample.srtDetail.size() != 2)
      bench.SkipWithError("leitura OBS falhou");
    benchmark::DoNotOptimize(sample);
  }
  const double cpu = process_cpu_seconds() - cpu0;
  bench.counters["cpu_us_per_reading"] =
      benchmark::Counter(cpu * 1e6 / static_cast<double>(bench.iterations()));
  tvm::runtime::block_on(*sim.runtime, drop_link(state));
}
BENCHMARK(BM_ObsFullReading)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One meter event as the client's reader takes it: the JSON parse and the
// fold into two peaks.
void BM_ObsMeterEventParseFold(benchmark::State& bench) {
  const std::string event = tvm::simulators::obs_volume_meter_event(0.37);
  for (auto _ : bench) {
    auto parsed = tvm::records::json::parse_document(event);
    auto peaks = tvm::sources::fold_obs_meters((*parsed)["d"]["eventData"]);
    benchmark::DoNotOptimize(peaks);
  }
}
BENCHMARK(BM_ObsMeterEventParseFold);

asio::awaitable<std::optional<tvm::sources::ObsClient>> open_client(std::uint16_t port) {
  auto client = co_await tvm::sources::connect_obs("127.0.0.1", port, false, "pelut");
  if (!client.ok()) co_return std::nullopt;
  co_return std::move(*client);
}

asio::awaitable<void> drop_clients(std::vector<tvm::sources::ObsClient>& clients) {
  clients.clear();
  co_return;
}

// Connections that only receive meter events, 20 a second each: process CPU
// per connection-second. BM_ObsIdleConnections gives the same figure for as
// many connections without events (one an hour); the difference is the cost
// of sending and absorbing the events.
void meter_load(benchmark::State& bench, std::chrono::milliseconds period) {
  const auto connections = static_cast<std::size_t>(bench.range(0));
  Simulated sim(period);
  std::vector<tvm::sources::ObsClient> clients;
  for (std::size_t i = 0; i < connections; ++i) {
    auto client = tvm::runtime::block_on(*sim.runtime, open_client(sim.port));
    if (!client) throw std::runtime_error("conexão ao OBS simulado falhou");
    clients.push_back(std::move(*client));
  }
  double cpu = 0;
  double wall = 0;
  for (auto _ : bench) {
    const double cpu0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(1s);
    cpu += process_cpu_seconds() - cpu0;
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  for (const auto& c : clients) {
    if (!c.alive()) bench.SkipWithError("conexão perdida");
  }
  bench.counters["cpu_us_per_conn_s"] =
      benchmark::Counter(cpu * 1e6 / wall / static_cast<double>(connections));
  bench.counters["cpu_pct_total"] = benchmark::Counter(100.0 * cpu / wall);
  tvm::runtime::block_on(*sim.runtime, drop_clients(clients));
}

void BM_ObsMeters20PerSecond(benchmark::State& bench) {
  meter_load(bench, 50ms);
}
BENCHMARK(BM_ObsMeters20PerSecond)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ObsIdleConnections(benchmark::State& bench) {
  meter_load(bench, std::chrono::milliseconds(3'600'000));
}
BENCHMARK(BM_ObsIdleConnections)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
