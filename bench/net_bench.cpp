// The HTTP client polling 64 simulated vMix instances on the loopback
// address, as the central polls a full event: requests per second when the
// rounds run back to back, and CPU time per request at the usual poll period
// of 500 ms. Client and simulators share the process (and the run time's four
// workers), so the CPU figures cover both ends of every exchange.

#include "net/http_client.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "simulators/vmix_simulator.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kInstances = 64;
constexpr std::size_t kVmixDocumentLimit = 8 * 1024 * 1024;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Event {
  Event() : runtime(tvm::runtime::build_runtime()) {
    for (std::uint16_t i = 0; i < kInstances; ++i) {
      auto instance = tvm::simulators::start_vmix_simulator_instance(*runtime, i, 0, 0);
      if (!instance) throw std::runtime_error(instance.error());
      ports.push_back(instance->httpPort);
    }
    client = std::make_unique<tvm::net::HttpClient>(
        runtime->io_context(), tvm::net::HttpClientSettings{{{"User-Agent", "TarvoVondraMonitor/1.1.0"}}});
  }
  ~Event() {
    client.reset();
    runtime->shutdown();
  }

  static asio::awaitable<bool> poll(tvm::net::HttpClient& client, std::uint16_t port) {
    tvm::net::HttpRequest request;
    request.url.host = "127.0.0.1";
    request.url.port = port;
    request.url.path = "/api/";
    request.headers = {{"Accept", "application/xml, text/xml"}};
    request.timeout = 4s;
    request.body_limit = kVmixDocumentLimit;
    const tvm::net::HttpOutcome outcome = co_await client.send(std::move(request));
    const auto* response = std::get_if<tvm::net::HttpResponse>(&outcome);
    co_return response && response->status == 200 && !response->body.empty();
  }

  // One poll of every instance, all at once, each in its own task as the
  // room polling tasks are. Returns the failures.
  std::size_t round() {
    return tvm::runtime::block_on(*runtime, [this]() -> asio::awaitable<std::size_t> {
      std::vector<tvm::runtime::TaskHandle<bool>> tasks;
      tasks.reserve(ports.size());
      for (const std::uint16_t port : ports)
        tasks.push_back(tvm::runtime::spawn(*runtime, poll(*client, port)));
      std::size_t failed = 0;
      for (auto& task : tasks) {
        const std::optional<bool> ok = co_await task.join();
        failed += !(ok && *ok);
      }
      co_return failed;
    }());
  }

  std::unique_ptr<tvm::runtime::Runtime> runtime;
  std::vector<std::uint16_t> ports;
  std::unique_ptr<tvm::net::HttpClient> client;
};

// Rounds back to back: the client's ceiling on keep-alive connections.
void BM_PollRoundsBackToBack(benchmark::State& state) {
  Event event;
  event.round();  // connections opened outside the measure
  std::size_t failed = 0;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) failed += event.round();
  const double cpu = process_cpu_seconds() - cpu_start;
  const auto requests = static_cast<double>(state.iterations() * kInstances);
  state.SetItemsProcessed(static_cast<std::int64_t>(requests));
  state.counters["cpu_us_per_request"] = cpu / requests * 1e6;
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_PollRoundsBackToBack)->Unit(benchmark::kMillisecond)->UseRealTime();

// The central's cadence: a round every 500 ms for 10 s. What matters here is
// the CPU the whole process spends per request, idle time included.
void BM_PollEvery500ms(benchmark::State& state) {
  Event event;
  event.round();
  constexpr int kRounds = 20;
  std::size_t failed = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu_start = process_cpu_seconds();
    auto next = std::chrono::steady_clock::now();
    for (int r = 0; r < kRounds; ++r) {
      failed += event.round();
      next += 500ms;
      std::this_thread::sleep_until(next);
    }
    cpu += process_cpu_seconds() - cpu_start;
  }
  const auto requests = static_cast<double>(state.iterations() * kRounds * kInstances);
  state.SetItemsProcessed(static_cast<std::int64_t>(requests));
  state.counters["cpu_us_per_request"] = cpu / requests * 1e6;
  state.counters["cpu_percent_of_one_core"] = cpu / (state.iterations() * kRounds * 0.5) * 100;
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_PollEvery500ms)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
