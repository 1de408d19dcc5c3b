// A fleet of real room agents linked to one real central: N agents (64 by
// default), each its own run_agent with its link supervisor and central
// session, a stand-in machine and either the vMix simulator or no software,
// against the central executable (`TarvoVondraMonitor --headless`) in a
// process of its own, so the CPU read from /proc is the central's alone.
//
// Not a Google Benchmark but a driver (bench/agent_fleet.sh). It prints:
//   - how long the fleet took to be welcomed (pairing key in agent.json);
//   - the central's CPU share over the window (utime + stime of its process
//     from /proc/<pid>/stat over wall time, in % of one core);
//   - the sample-to-snapshot latency: from the agent's sample (the stand-in
//     machine's status is taken at the start of each sample, and carries a
//     marker in `uptimeS`) to the first "state" event of GET /api/stream
//     whose room shows that marker (p50, p99, max);
//   - the agents' reconnect time after the central restarts (SIGTERM, then
//     the executable again on the same folder and port): from the new
//     central's ready line to each agent's link being "online" again.
//
//   bench/agent_fleet.sh [--agents N] [--seconds S] [--warmup S] [--software vmix|none]

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/agent_config.h"
#include "agent/agent_name.h"
#include "agent/agent_state.h"
#include "agent/run_agent.h"
#include "platform/secret_store.h"
#include "records/agent.h"
#include "records/json/document.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "simulators/vmix_simulator.h"
#include "stream_latency.h"

extern char** environ;

namespace {

using namespace tvm;
namespace fs = std::filesystem;
using bench::percentile;
using bench::process_cpu_seconds;
using bench::SteadyClock;
using json = records::json::Document;

constexpr std::string_view kKey = "FROTA2";
// A marker is agent * kMarkerSpan + the agent's sample number.
constexpr std::uint64_t kMarkerSpan = 1'000'000;

struct Options {
  int agents = 64;
  int seconds = 120;
  int warmup = 5;
  std::string software = "vmix";
  std::string central;  // the executable
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--agents") {
      options.agents = std::atoi(value.c_str());
    } else if (name == "--seconds") {
      options.seconds = std::atoi(value.c_str());
    } else if (name == "--warmup") {
      options.warmup = std::atoi(value.c_str());
    } else if (name == "--software") {
      options.software = value;
    } else if (name == "--central") {
      options.central = value;
    } else {
      std::cerr << "agent_fleet: unknown option " << name << "\n";
      std::exit(2);
    }
  }
  if (options.central.empty() || options.agents < 1 || options.agents > 64 ||
      (options.software != "vmix" && options.software != "none")) {
    std::cerr << "agent_fleet: --central <TarvoVondraMonitor> [--agents 1..64] [--software vmix|none]\n";
    std::exit(2);
  }
  return options;
}

// ---------------------------------------------------------------------------
// The central executable in a child process.

class CentralProcess {
 public:
  CentralProcess(std::string executable, fs::path data_dir)
      : executable_(std::move(executable)), data_dir_(std::move(data_dir)) {}
  ~CentralProcess() { stop(); }

  // Starts it on `port` (0: any) and waits for its "Central: ..." line; the
  // port it names, or 0.
  std::uint16_t start(std::uint16_t port) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return 0;
    const int err = ::open((data_dir_.parent_path() / "central.err").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    std::vector<std::string> args = {executable_, "--headless",         "--data-dir", data_dir_.string(),
                                     "--port",    std::to_string(port), "--bind",     "127.0.0.1"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, executable_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      return 0;
    }
    const std::string prefix = "Central: http://127.0.0.1:";
    std::string text;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
    while (text.find("(Ctrl+C") == std::string::npos && SteadyClock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    const auto at = text.find(prefix);
    if (at == std::string::npos) return 0;
    return static_cast<std::uint16_t>(std::atoi(text.c_str() + at + prefix.size()));
  }

  // SIGTERM and the orderly end.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

 private:
  std::string executable_;
  fs::path data_dir_;
  pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------
// Markers: sent by the agents' stand-in machines, seen in the event stream.

using Latencies = bench::Latencies<std::uint64_t, std::uint64_t>;

// The status of a machine that measures nothing, carrying `marker`, noted
// as a sample taken now.
boost::asio::awaitable<records::AgentStatus> marked_status(int index, bool vmix, std::uint64_t marker,
                                                           Latencies* latencies) {
  records::AgentStatus status;
  status.agent = std::string(agent::kAgentName);
  status.version = "1.1.0";
  status.hostname = fmt::format("PRODUCAO-{:02}", index + 1);
  status.cpu = 31.5;
  status.mem = 48.2;
  status.vmixRunning = vmix;
  status.disks = {{"/", 476.0, 120.5, 25.3}};
  status.uptimeS = marker;
  latencies->sent(marker / kMarkerSpan, marker, SteadyClock::now());
  co_return status;
}

// That machine's services: each status carries the agent's next marker.
agent::AgentServices marked_machine(int index, bool vmix, Latencies* latencies) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  agent::AgentServices services;
  services.status = [index, vmix, latencies, counter] {
    const std::uint64_t marker = static_cast<std::uint64_t>(index + 1) * kMarkerSpan + ++*counter;
    return marked_status(index, vmix, marker, latencies);
  };
  services.is_media_file = [](std::string_view) { return false; };
  services.file_info = [](const std::string&) { return std::optional<records::AgentFile>(); };
  services.autostart_enabled = [] { return false; };
  services.set_autostart = [](bool) {};
  services.is_admin = [] { return false; };
  return services;
}

// GET /api/stream over a plain socket; every "state" event's rooms checked
// for the markers awaited.
void watch_stream(std::uint16_t port, Latencies* latencies, std::atomic<bool>* stop) {
  bench::watch_state_stream(port, *stop, [latencies](const json& room, SteadyClock::time_point at) {
    const json& rt = room.value("rt", json());
    if (!rt.is_object() || !rt.contains("agent") || !rt["agent"].is_object()) return;
    const json& uptime = rt["agent"].value("uptimeS", json());
    if (!uptime.is_number_unsigned()) return;
    const auto marker = uptime.get<std::uint64_t>();
    latencies->seen(marker / kMarkerSpan, marker, at);
  });
}

std::string central_config(int agents) {
  std::string rooms;
  for (int i = 1; i <= agents; ++i) {
    rooms += fmt::format(R"({}{{"id":{},"name":"Sala {:02}"}})", i == 1 ? "" : ",", i, i);
  }
  return fmt::format(R"({{"mode":"real","event":{{"name":"Frota"}},"settings":{{"acceptAgents":true,)"
                     R"("autoAcceptAgents":false,"agentKey":"{}","pollMs":1000}},"rooms":[{}]}})",
                     kKey, rooms);
}

// How many of the agents' links are "online" now.
int online_count(const std::vector<std::shared_ptr<agent::AgentState>>& agents) {
  int n = 0;
  for (const auto& a : agents)
    n += agent::read_agent_link_status(*a).state == agent::AgentLinkState::Online ? 1 : 0;
  return n;
}

int run(const Options& options) {
  const fs::path root = fs::temp_directory_path() / fmt::format("tvm-agent-fleet-{}", ::getpid());
  fs::remove_all(root);
  fs::create_directories(root / "central");
  // Every secret sealed here goes under this folder, never the user's.
  ::setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
  std::ofstream(root / "central" / "config.json") << central_config(options.agents);

  CentralProcess central(options.central, root / "central");
  const std::uint16_t port = central.start(0);
  if (port == 0) {
    std::cerr << "agent_fleet: the central did not start (see " << (root / "central.err") << ")\n";
    return 1;
  }

  std::unique_ptr<runtime::Runtime> rt = runtime::build_runtime();
  simulators::SimulatorInstance vmix;
  if (options.software == "vmix") {
    auto started = simulators::start_vmix_simulator_instance(*rt, 0, 0, 0);
    if (!started) {
      std::cerr << "agent_fleet: vMix simulator: " << started.error() << "\n";
      return 1;
    }
    vmix = *started;
  }

  Latencies latencies;
  std::vector<std::shared_ptr<agent::AgentState>> agents;
  const SteadyClock::time_point fleet_start = SteadyClock::now();
  for (int i = 0; i < options.agents; ++i) {
    const fs::path dir = root / fmt::format("agente-{:02}", i + 1);
    fs::create_directories(dir);
    records::AgentConfig config;
    config.agentId = fmt::format("agente-frota-{:03}", i + 1);
    config.central = fmt::format("127.0.0.1:{}", port);
    config.key = std::string(kKey);
    config.roomName = fmt::format("Sala {:02}", i + 1);
    config.software = records::KeptWord<records::AgentSoftware>::from_text(options.software);
    config.vmixTcpPort = vmix.tcpPort;
    config.vmixHttpPort = vmix.httpPort;
    config.pollMs = 1000;
    config.preview = false;
    // Each agent seals its secrets with a key of its own folder.
    auto secrets = std::make_shared<platform::SecretStore>(dir / "keys");
    {
      agent::AgentConfigFile file(dir / "agent.json", true, secrets);
      file.save(config, file.next_generation());
    }
    agent::AgentOptions agent_options;
    agent_options.dataDir = dir;
    agent_options.secrets = std::move(secrets);
    agent_options.port = 0;
    agent_options.bind = "127.0.0.1";
    agent_options.services = marked_machine(i, options.software == "vmix", &latencies);
    auto started = runtime::block_on(*rt, agent::run_agent(std::move(agent_options)));
    if (!started.ok()) {
      std::cerr << "agent_fleet: agent " << i + 1 << ": " << started.error() << "\n";
      return 1;
    }
    agents.push_back(std::move(*started));
  }

  std::atomic<bool> stop{false};
  std::thread stream(watch_stream, port, &latencies, &stop);

  const auto all_online = [&](std::chrono::seconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    while (online_count(agents) < options.agents && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return online_count(agents);
  };
  const int welcomed = all_online(std::chrono::seconds(60));
  const double welcome_s = std::chrono::duration<double>(SteadyClock::now() - fleet_start).count();
  std::printf("agents online: %d of %d, %.2f s after the first agent started (software %s)\n", welcomed,
              options.agents, welcome_s, options.software.c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(options.warmup));

  latencies.count(true);
  const double cpu_from = process_cpu_seconds(central.pid());
  const SteadyClock::time_point from = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  const double cpu_to = process_cpu_seconds(central.pid());
  const SteadyClock::time_point to = SteadyClock::now();
  latencies.count(false);

  const double wall = std::chrono::duration<double>(to - from).count();
  const std::vector<double> seen = latencies.take();
  std::printf("window: %.1f s, samples taken: %llu, of them shown in a snapshot: %zu\n", wall,
              static_cast<unsigned long long>(latencies.sent_count()), seen.size());
  std::printf("central CPU: %.2f s over %.1f s = %.2f %% of one core (goal < 10 %%)\n", cpu_to - cpu_from,
              wall, 100.0 * (cpu_to - cpu_from) / wall);
  std::printf("sample-to-snapshot latency: p50 %.1f ms, p99 %.1f ms, max %.1f ms (goal p99 < 1400 ms)\n",
              percentile(seen, 0.50), percentile(seen, 0.99),
              seen.empty() ? 0.0 : *std::max_element(seen.begin(), seen.end()));
  std::fflush(stdout);

  // The restart: the central ends in order, then starts again on the same
  // folder and port; each agent counts from the new central's ready line
  // to its link being online again, once it has been seen away from it.
  const SteadyClock::time_point stop_at = SteadyClock::now();
  central.stop();
  const SteadyClock::time_point down_at = SteadyClock::now();
  std::vector<bool> left(agents.size(), false);
  const auto note_left = [&] {
    for (std::size_t i = 0; i < agents.size(); ++i) {
      if (agent::read_agent_link_status(*agents[i]).state != agent::AgentLinkState::Online) left[i] = true;
    }
  };
  note_left();
  if (central.start(port) != port) {
    std::cerr << "agent_fleet: the central did not start again on port " << port << "\n";
  }
  const SteadyClock::time_point ready_at = SteadyClock::now();
  std::vector<double> back_ms(agents.size(), -1.0);
  const auto deadline = ready_at + std::chrono::seconds(30);
  for (std::size_t done = 0; done < agents.size() && SteadyClock::now() < deadline;) {
    done = 0;
    const SteadyClock::time_point now = SteadyClock::now();
    for (std::size_t i = 0; i < agents.size(); ++i) {
      if (back_ms[i] >= 0) {
        ++done;
        continue;
      }
      const bool online = agent::read_agent_link_status(*agents[i]).state == agent::AgentLinkState::Online;
      if (!online) left[i] = true;
      if (online && left[i]) {
        back_ms[i] = std::chrono::duration<double, std::milli>(now - ready_at).count();
        ++done;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<double> back;
  for (const double ms : back_ms) {
    if (ms >= 0) back.push_back(ms);
  }
  std::printf("central restart: stop took %.0f ms, start %.0f ms\n",
              std::chrono::duration<double, std::milli>(down_at - stop_at).count(),
              std::chrono::duration<double, std::milli>(ready_at - down_at).count());
  std::printf(
      "agents back online after the restart: %zu of %zu; from the central's ready line p50 %.0f ms, "
      "max %.0f ms (goal: all within 5000 ms)\n",
      back.size(), agents.size(), percentile(back, 0.5),
      back.empty() ? 0.0 : *std::max_element(back.begin(), back.end()));
  std::fflush(stdout);

  stop = true;
  stream.join();
  for (const auto& a : agents) agent::stop_agent(*a);
  agents.clear();
  rt->shutdown();
  central.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(parse_options(argc, argv));
}
