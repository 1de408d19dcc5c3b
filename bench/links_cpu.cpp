// CPU the central spends on its source links, with the simulated sources in
// another process so that only the central's side is counted:
//   - per vMix poll request: N tasks each fetching and reading a vMix state
//     document over the HTTP client (keep-alive connections) every poll period;
//   - per OBS meter event: N identified OBS connections that only receive
//     meter events.
// Each phase runs alone and the figure is this process's CPU time (user +
// system, getrusage) over the phase divided by what was done in it. The
// simulators count the meter events they send, so the divisor is exact.
//
//   links_cpu [--vmix N] [--poll-ms P] [--obs N] [--meter-ms M] [--seconds S]
//
// bench/links_cpu.sh builds and runs it. `links_cpu serve ...` is the child
// this process starts for the simulators; it reads commands on standard input.

#include "net/http_client.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "simulators/obs_simulator.h"
#include "simulators/vmix_simulator.h"
#include "sources/obs_client.h"
#include "sources/vmix_client.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Defaults: 64 pollers every 500 ms, 64 meter connections with an event every 50 ms, 10 s per
// phase.
struct Options {
  int vmix = 64;
  int poll_ms = 500;
  int obs = 64;
  int meter_ms = 50;
  int seconds = 10;
};

// Takes arguments in name-value pairs from index first; a trailing name without a value is
// ignored, atoi turns a non-numeric value into 0 (which skips that phase in drive), and an unknown
// name throws, which main reports before returning 1.
Options parse_options(int argc, char** argv, int first) {
  Options o;
  for (int i = first; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--vmix") {
      o.vmix = value;
    } else if (name == "--poll-ms") {
      o.poll_ms = value;
    } else if (name == "--obs") {
      o.obs = value;
    } else if (name == "--meter-ms") {
      o.meter_ms = value;
    } else if (name == "--seconds") {
      o.seconds = value;
    } else {
      throw std::runtime_error("opção desconhecida: " + name);
    }
  }
  return o;
}

struct Cpu {
  double user = 0;
  double system = 0;
};

// RUSAGE_SELF sums every thread of this process, so the runtime's workers are counted along with
// the main thread; a timeval of 3 s and 250000 µs reads as 3.25.
Cpu cpu_now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return Cpu{seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// ---- the simulators' process -----------------------------------------------------

int serve(const Options& o) {
  // The child's entry point; each line printed here is parsed by the Simulators constructor in the
  // parent.
  auto runtime = tvm::runtime::build_runtime();
  // Shared with the meter_level callback, which bumps it on every call; its value is what a
  // "count" command reports.
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (int i = 0; i < o.vmix; ++i) {
    auto instance =
        tvm::simulators::start_vmix_simulator_instance(*runtime, static_cast<std::uint16_t>(i), 0, 0);
    if (!instance) throw std::runtime_error(instance.error());
    std::cout << "vmix " << instance->httpPort << "\n";
  }
  tvm::simulators::ObsSimulatorSettings settings;
  settings.meter_period = std::chrono::milliseconds(o.meter_ms);
  settings.meter_level = [sent] {
    sent->fetch_add(1);
    return 0.37;
  };
  auto obs = tvm::simulators::start_obs_simulator(*runtime, "127.0.0.1", 0, settings);
  if (!obs.ok()) throw std::runtime_error(obs.error());
  // std::endl flushes, and the parent waits for "ready" on a pipe, so without the flush the port
  // lines could stay buffered and the parent would block.
  std::cout << "obs " << *obs << "\nready" << std::endl;
  // "count": the meter events sent so far; end of input ends the process.
  std::string line;
  while (std::getline(std::cin, line)) {
    // Flushed at once because the parent blocks reading the reply.
    if (line == "count") std::cout << sent->load() << std::endl;
  }
  runtime->shutdown();
  return 0;
}

// The simulators' process, spoken to through its standard input and output.
class Simulators {
 public:
  // Two pipes join the child's standard input and output to in_ and out_; only --vmix and
  // --meter-ms are passed, since serve starts one meter simulator for all connections.
  explicit Simulators(const Options& o) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      const std::string vmix = std::to_string(o.vmix);
      const std::string meter = std::to_string(o.meter_ms);
      // Re-runs this same executable through /proc/self/exe in serve mode.
      execl("/proc/self/exe", "links_cpu", "serve", "--vmix", vmix.c_str(), "--meter-ms", meter.c_str(),
            static_cast<char*>(nullptr));
      // If exec fails the child exits with 127; the parent then reads end of file and read_line
      // throws.
      _exit(127);
    }
    // Closing the child's ends here lets each side see end of file once the other closes its end.
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    // Collects the "vmix <port>" and "obs <port>" lines until "ready"; lines of any other kind are
    // ignored.
    for (;;) {
      const std::string line = read_line();
      if (line == "ready") break;
      std::istringstream words(line);
      std::string kind;
      int port = 0;
      words >> kind >> port;
      if (kind == "vmix") vmix_ports.push_back(static_cast<std::uint16_t>(port));
      if (kind == "obs") obs_port = static_cast<std::uint16_t>(port);
    }
  }
  Simulators(const Simulators&) = delete;
  Simulators& operator=(const Simulators&) = delete;
  // Closing in_ gives the child end of input, which ends its command loop; only then does waitpid
  // return, so the order of these calls matters.
  ~Simulators() {
    fclose(in_);
    fclose(out_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  // One request and one reply per call; stoull throws if the reply is not a number.
  std::uint64_t meter_events_sent() {
    std::fputs("count\n", in_);
    std::fflush(in_);
    return std::stoull(read_line());
  }

  std::vector<std::uint16_t> vmix_ports;
  std::uint16_t obs_port = 0;

 private:
  // Reads one line of at most 255 characters and strips any trailing newline or carriage return.
  std::string read_line() {
    char buffer[256];
    if (!std::fgets(buffer, sizeof buffer, out_)) throw std::runtime_error("os simuladores terminaram");
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

// ---- the central's side ----------------------------------------------------------

struct Counts {
  // Shared by every poller running on the runtime's threads; only the poller whose fetch_add of
  // failed returned 0 writes first_failure.
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> failed{0};
  std::mutex mutex;
  std::string first_failure;  // under mutex
};

// next advances by whole periods from the start, so a slow fetch does not shift later polls; if a
// fetch outlasts the period, the deadline is already past and the next poll starts at once. Loops
// until its task is cancelled.
asio::awaitable<void> poll_vmix(tvm::net::HttpClient& client, std::uint16_t port,
                                std::chrono::milliseconds period, Counts& counts) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    auto state =
        co_await tvm::sources::fetch_vmix_state_http(client, "127.0.0.1", port, false, "", "", 4000ms);
    if (state.ok()) {
      counts.done.fetch_add(1);
    } else if (counts.failed.fetch_add(1) == 0) {
      std::lock_guard<std::mutex> lock(counts.mutex);
      counts.first_failure = state.error().text;
    }
    next += period;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Yields nullopt on any connect failure, which drive turns into an exception.
asio::awaitable<std::optional<tvm::sources::ObsClient>> open_obs(std::uint16_t port) {
  auto client = co_await tvm::sources::connect_obs("127.0.0.1", port, false, "pelut");
  if (!client.ok()) co_return std::nullopt;
  co_return std::move(*client);
}

// Clears the clients from inside a coroutine run through block_on rather than directly on the main
// thread.
asio::awaitable<void> drop_obs(std::vector<tvm::sources::ObsClient>& clients) {
  clients.clear();
  co_return;
}

struct Phase {
  double cpu = 0;     // user + system
  double system = 0;  // of which in the kernel
  double wall = 0;
};

// The callable here only sleeps, so the CPU between the two samples is spent by the runtime's
// threads doing the phase's work.
template <class Work>
Phase measure(int seconds, Work&& during) {
  const Cpu cpu0 = cpu_now();
  const auto t0 = Clock::now();
  during(seconds);
  const Cpu cpu1 = cpu_now();
  return Phase{cpu1.user - cpu0.user + cpu1.system - cpu0.system, cpu1.system - cpu0.system,
               std::chrono::duration<double>(Clock::now() - t0).count()};
}

// CPU per unit of work, and the kernel's share of it.
std::string per_unit(const Phase& phase, std::uint64_t units, std::string_view unit) {
  // With no units there is nothing to divide by. Otherwise, 0.64 s of CPU over 12800 requests in
  // 10 s of wall time gives 50.0 µs per request and 6.40 % of one core.
  if (units == 0) return fmt::format("nenhum(a) {}", unit);
  const auto n = static_cast<double>(units);
  return fmt::format("{:.1f} µs de CPU por {} ({:.1f} µs no kernel), {:.2f} % de um núcleo",
                     phase.cpu * 1e6 / n, unit, phase.system * 1e6 / n, 100.0 * phase.cpu / phase.wall);
}

// The simulators' process starts first and is destroyed last, after this runtime shuts down.
int drive(const Options& o) {
  Simulators sims(o);
  auto runtime = tvm::runtime::build_runtime();

  if (o.vmix > 0) {
    tvm::net::HttpClient client(runtime->io_context(),
                                tvm::net::HttpClientSettings{{{"User-Agent", "links_cpu"}}});
    Counts counts;
    std::vector<tvm::runtime::TaskHandle<void>> pollers;
    for (const std::uint16_t port : sims.vmix_ports)
      pollers.push_back(tvm::runtime::spawn(
          *runtime, poll_vmix(client, port, std::chrono::milliseconds(o.poll_ms), counts)));
    // The 2 s warm-up and the baselines read after it keep connection setup out of the figures.
    std::this_thread::sleep_for(2s);  // every connection open and pooled
    const std::uint64_t before = counts.done.load();
    const std::uint64_t failed_before = counts.failed.load();
    const Phase phase =
        measure(o.seconds, [](int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); });
    const std::uint64_t requests = counts.done.load() - before;
    // first_failure still holds the first failure ever seen, which may date from the warm-up.
    const std::uint64_t failed = counts.failed.load() - failed_before;  // not the cancelled ones below
    // Every poller is cancelled before any is joined, because the loops never end by themselves.
    for (auto& p : pollers) p.cancel();
    for (auto& p : pollers) tvm::runtime::block_on(*runtime, p.join());
    std::cout << fmt::format("vMix: {} instâncias a cada {} ms, {} requisições em {:.1f} s ({} falhas): {}\n",
                             o.vmix, o.poll_ms, requests, phase.wall, failed,
                             per_unit(phase, requests, "requisição"));
    if (failed > 0) {
      std::lock_guard<std::mutex> lock(counts.mutex);
      std::cout << "  primeira falha: " << counts.first_failure << "\n";
    }
  }

  if (o.obs > 0) {
    std::vector<tvm::sources::ObsClient> clients;
    // Connections open one after another, each awaited through block_on before the next.
    for (int i = 0; i < o.obs; ++i) {
      auto client = tvm::runtime::block_on(*runtime, open_obs(sims.obs_port));
      if (!client) throw std::runtime_error("conexão ao OBS simulado falhou");
      clients.push_back(std::move(*client));
    }
    std::this_thread::sleep_for(1s);
    // Both counts come from the child, so the divisor is the events sent, whether or not every one
    // was received.
    const std::uint64_t before = sims.meter_events_sent();
    const Phase phase =
        measure(o.seconds, [](int s) { std::this_thread::sleep_for(std::chrono::seconds(s)); });
    const std::uint64_t events = sims.meter_events_sent() - before;
    std::size_t lost = 0;
    // Counts the connections that are no longer alive at the end of the phase.
    for (const auto& c : clients) lost += !c.alive();
    tvm::runtime::block_on(*runtime, drop_obs(clients));
    std::cout << fmt::format(
        "OBS: {} conexões, um evento a cada {} ms, {} eventos em {:.1f} s ({} conexões "
        "perdidas): {}\n",
        o.obs, o.meter_ms, events, phase.wall, lost, per_unit(phase, events, "evento"));
  }
  runtime->shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::strcmp(argv[1], "serve") == 0) return serve(parse_options(argc, argv, 2));
    return drive(parse_options(argc, argv, 1));
  } catch (const std::exception& e) {
    std::cerr << "links_cpu: " << e.what() << "\n";
    return 1;
  }
}
