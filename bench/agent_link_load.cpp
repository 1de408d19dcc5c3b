// The agent link under load: N agents (64 by default) connected at once to one
// central, each sending a status sample every second, for a measured window.
//
// Not a Google Benchmark but a driver in two processes, so the central's CPU
// is its own: the driver starts itself again with --central (the central's
// state on a temporary folder, the evaluation thread, the reconciler, the
// ticker and the real web server on 127.0.0.1, port 0), then runs the fake
// agents and one subscriber of GET /api/stream in this process. It prints:
//   - the central process's CPU share over the window (utime + stime from
//     /proc/<pid>/stat over wall time, in % of one core);
//   - the sample-to-snapshot latency: from the agent's send to the first
//     state event whose room shows that sample's marker (p50, p99, max).
//
//   bench/agent_link_load.sh [--agents N] [--seconds S] [--warmup S]

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include "engine/alerts.h"
#include "engine/evaluate.h"
#include "engine/evaluator.h"
#include "engine/poll_context.h"
#include "engine/reconciler.h"
#include "engine/ticker.h"
#include "harness_central.h"
#include "hub/central_startup.h"
#include "hub/central_state.h"
#include "net/websocket_client.h"
#include "records/config.h"
#include "records/json/document.h"
#include "records/live.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "server/web_server.h"
#include "stream_latency.h"

namespace {

using namespace tvm;
namespace fs = std::filesystem;
using bench::percentile;
using bench::process_cpu_seconds;
using bench::SteadyClock;
using json = records::json::Document;

// The same binary runs in two roles. main picks run_central when the first argument is --central,
// and run_driver otherwise; run_driver forks and execs /proc/self/exe with that flag. The child
// prints one "port N" line and then serves until its stdin closes, so the pipes in Child carry
// both the startup handshake and the shutdown signal. Each fake_agent records a (room, marker)
// pair with Latencies::sent just before sending a status. watch_stream records the same pair with
// seen when a state event shows it, and count(true)/count(false) bracket the measured window. The
// key below goes both into the central's config and into every agent's hello.
constexpr std::string_view kKey = "BENCH2";

struct Options {
  int agents = 64;
  int seconds = 60;
  int warmup = 3;
};

Options parse_options(int argc, char** argv) {
  Options options;
  // Arguments are read as name/value pairs, so a trailing name with no value is skipped. atoi
  // gives 0 for text that is not a number, and there is no range check: "--agents x" spawns no
  // agents.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (name == "--agents") {
      options.agents = value;
    } else if (name == "--seconds") {
      options.seconds = value;
    } else if (name == "--warmup") {
      options.warmup = value;
    } else {
      std::cerr << "agent_link_load: unknown option " << name << "\n";
      std::exit(2);
    }
  }
  return options;
}

// ---------------------------------------------------------------------------
// The central, in the child process.

int run_central() {
  // HarnessCentral::start returns null on failure, and the child then exits with 1 before printing
  // a port line.
  const std::unique_ptr<bench::HarnessCentral> central = bench::HarnessCentral::start("agent_link_load");
  if (!central) return 1;
  const std::shared_ptr<hub::CentralState>& state = central->state();
  // Real mode with a fixed agent key, auto-accept off and no configured rooms.
  state->config.update([](records::Config& config) {
    config.mode = records::Mode::Real;
    config.event.name = "Carga";
    config.settings.pollMs = 1000;
    config.settings.acceptAgents = true;
    config.settings.autoAcceptAgents = false;
    config.settings.agentKey = std::string(kKey);
    config.rooms.clear();
  });

  engine::Evaluator& evaluator = central->evaluator();
  // The reconciler's poll context and the web server get the same post, so samples from both paths
  // reach the one evaluator.
  const auto post = [&evaluator](std::uint32_t room_id, records::Sample sample) {
    evaluator.post(room_id, std::move(sample));
  };
  engine::PollContext context{state, post};
  runtime::Runtime& rt = central->runtime();
  // The reconciler and ticker run as spawned tasks. block_on waits only until the server has
  // bound, and port 0 lets the system choose the port.
  runtime::spawn(rt, engine::reconcile_rooms(context));
  runtime::spawn(rt, engine::run_engine_ticker(state));
  const Result<std::uint16_t> bound = runtime::block_on(
      rt, server::start_http_server(state, boost::asio::ip::make_address("127.0.0.1"), 0, false, post));
  if (!bound) {
    std::cerr << "agent_link_load: " << bound.error() << "\n";
    return 1;
  }
  // This is the line start_central waits for. stdout is a pipe here, so stdio buffers it fully;
  // without the flush, the driver would block on its read.
  std::printf("port %u\n", static_cast<unsigned>(*bound));
  std::fflush(stdout);

  // Returns once stdin reaches end of input, which happens when the driver closes to_child.
  bench::HarnessCentral::wait_for_end_of_input();
  central->stop();
  return 0;
}

// ---------------------------------------------------------------------------
// The agents and the stream subscriber, in the driver.

struct Child {
  pid_t pid = -1;
  // The write end of the child's stdin pipe. It stays open for the whole run, because closing it
  // is what ends the central.
  int to_child = -1;
  std::uint16_t port = 0;
};

Child start_central(const char* self) {
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
  const pid_t pid = ::fork();
  // In the child, stdin and stdout are rewired to the pipes before exec. _Exit(127) reports a
  // failed exec without running the parent's atexit handlers in the forked copy.
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(in[1]);
    ::close(out[0]);
    ::execl(self, self, "--central", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  Child child;
  child.pid = pid;
  child.to_child = in[1];
  // The port line is read one byte at a time, up to the first newline or end of file. If the child
  // died first, read returns 0 and the prefix check below fails.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // rfind with position 0 is a starts-with test.
  if (line.rfind("port ", 0) != 0) {
    std::cerr << "agent_link_load: the central did not start\n";
    std::exit(1);
  }
  // The 5 skipped characters are "port ". For example, "port 41873" gives 41873.
  child.port = static_cast<std::uint16_t>(std::atoi(line.c_str() + 5));
  return child;
}

using Latencies = bench::Latencies<std::uint32_t, std::string>;

// A sample as a real agent sends it: the software's state and the
// machine's status.
json sample_document() {
  // Each agent builds this once. Only the "program" field changes from one send to the next.
  records::Sample sample;
  sample.ok = true;
  sample.software = "vMix";
  sample.version = "27.0.0.49";
  sample.edition = "4K";
  sample.rec = records::OutputState::On;
  sample.multi = records::OutputState::Off;
  sample.stream = records::OutputState::On;
  sample.recDuration = 1200;
  sample.streamDuration = 1200;
  sample.audioL = 0.4;
  sample.audioR = 0.38;
  sample.audioMuted = false;
  sample.fps = 29.97;
  sample.cpu = 31.5;
  records::AgentStatus status;
  status.agent = "tarvo-vondra-agent";
  status.version = "1.1.0";
  status.hostname = "PRODUCAO-01";
  status.cpu = 31.5;
  status.mem = 48.2;
  status.uptimeS = 86400;
  status.disks = {{"C:\\", 476.0, 120.5, 25.3}, {"D:\\", 1863.0, 900.1, 48.3}};
  status.files = {{"D:\\Gravacoes", "D:\\Gravacoes\\sessao-01.mp4", 1'234'567'890, 2}};
  status.vmixRunning = true;
  status.gpus = {{"NVIDIA RTX A4000", 41.0, 62.0, 3200.0, 16376.0, 12.0}};
  status.netTxMbps = 12.5;
  status.netRxMbps = 3.1;
  sample.agent = status;
  sample.agentChecked = true;
  return records::write_sample(sample);
}

// Incoming messages, such as ping replies, are consumed so the connection keeps being read. The
// loop ends on close or error.
boost::asio::awaitable<void> read_and_drop(net::WsLink link) {
  for (;;) {
    const net::WsEvent event = co_await link.read();
    if (std::holds_alternative<net::WsClosed>(event) || std::holds_alternative<net::WsError>(event))
      co_return;
  }
}

boost::asio::awaitable<void> fake_agent(std::uint16_t port, int index, int count, Latencies* latencies,
                                        std::atomic<int>* welcomed, std::atomic<bool>* stop) {
  // An agent that fails here is never counted as welcomed, so the driver waits out its full 30 s
  // deadline and reports the shortfall.
  auto connected = co_await net::ws_connect(fmt::format("ws://127.0.0.1:{}/api/agent/ws", port));
  if (!connected) {
    std::cerr << "agent_link_load: agent " << index << ": " << connected.error().text << "\n";
    co_return;
  }
  net::WsConnection ws = std::move(*connected);
  json hello = json::object();
  hello["t"] = "hello";
  hello["agentId"] = fmt::format("agente-carga-{:03}", index);
  hello["hostname"] = fmt::format("PRODUCAO-{:02}", index);
  hello["room"] = fmt::format("Sala {:02}", index + 1);
  hello["key"] = std::string(kKey);
  hello["version"] = "1.1.0";
  hello["software"] = "vmix";
  (void)co_await ws.send_text(records::json::write_document(hello));
  // Room 0 means not yet welcomed. Messages other than a welcome are skipped, and a welcome
  // without roomId also leaves 0, so waiting continues. A timeout or close yields no WsMessage,
  // and the agent gives up.
  std::uint32_t room = 0;
  while (room == 0) {
    const net::WsEvent event = co_await ws.read(std::chrono::seconds(10));
    const auto* message = std::get_if<net::WsMessage>(&event);
    if (message == nullptr) {
      std::cerr << "agent_link_load: agent " << index << " got no welcome\n";
      co_return;
    }
    auto doc = records::json::parse_document(message->data);
    if (doc.ok() && doc->value("t", "") == "welcome") room = doc->value("roomId", 0U);
  }
  ++*welcomed;
  runtime::Runtime* rt = co_await runtime::this_runtime();
  // After the welcome, reading moves to its own task, so this loop only sends.
  runtime::spawn(*rt, read_and_drop(ws.link()));

  json status = json::object();
  status["t"] = "status";
  json sample = sample_document();
  // Spread over the second, as independent machines are.
  co_await runtime::sleep_for(std::chrono::milliseconds(1000 * index / count));
  // next is an absolute schedule advanced by one second per round, so time spent sending does not
  // push later rounds back.
  SteadyClock::time_point next = SteadyClock::now();
  for (std::uint64_t seq = 1; !stop->load(); ++seq) {
    // Markers "p1", "p2", ... repeat across agents. Pairing them with the room id from the welcome
    // makes each key unique.
    const std::string marker = fmt::format("p{}", seq);
    sample["program"] = marker;
    status["sample"] = sample;
    const std::string text = records::json::write_document(status);
    // The time is stamped before the send, so the measured latency includes sending.
    latencies->sent(room, marker, SteadyClock::now());
    (void)co_await ws.send_text(text);
    // A ping goes out with every second sample, using the sequence number as its id.
    if (seq % 2 == 0) (void)co_await ws.send_text(fmt::format(R"({{"t":"ping","id":{}}})", seq));
    next += std::chrono::seconds(1);
    co_await runtime::sleep_for(next - SteadyClock::now());
  }
}

// GET /api/stream over a plain socket; every "state" event's rooms checked
// for the markers awaited.
void watch_stream(std::uint16_t port, Latencies* latencies, std::atomic<bool>* stop) {
  bench::watch_state_stream(port, *stop, [latencies](const json& room, SteadyClock::time_point at) {
    const json& rt = room.value("rt", json());
    // Rooms without a string "program" are ignored. A room with no "id" is keyed as room 0.
    if (!rt.is_object() || !rt.contains("program") || !rt["program"].is_string()) return;
    latencies->seen(rt.value("id", 0U), rt["program"].get<std::string>(), at);
  });
}

int run_driver(const char* self, const Options& options) {
  Child central = start_central(self);
  std::unique_ptr<runtime::Runtime> rt = runtime::build_runtime();
  Latencies latencies;
  std::atomic<int> welcomed{0};
  std::atomic<bool> stop{false};
  std::thread stream(watch_stream, central.port, &latencies, &stop);
  for (int i = 0; i < options.agents; ++i) {
    runtime::spawn(*rt, fake_agent(central.port, i, options.agents, &latencies, &welcomed, &stop));
  }
  // Polls every 50 ms for up to 30 s. A shortfall only prints a warning; the measurement still
  // runs.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  while (welcomed.load() < options.agents && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (welcomed.load() < options.agents) {
    std::cerr << "agent_link_load: only " << welcomed.load() << " agents welcomed\n";
  }
  std::this_thread::sleep_for(std::chrono::seconds(options.warmup));

  // Samples sent during the warmup fall before count(true).
  latencies.count(true);
  // The child's CPU time is read by its pid, so the driver's own agents and stream thread are not
  // included.
  const double cpu_from = process_cpu_seconds(central.pid);
  const SteadyClock::time_point from = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  const double cpu_to = process_cpu_seconds(central.pid);
  const SteadyClock::time_point to = SteadyClock::now();
  latencies.count(false);

  // For example, 2.4 s of CPU over a 60 s window prints 4.00 % of one core.
  const double wall = std::chrono::duration<double>(to - from).count();
  const std::vector<double> seen = latencies.take();
  std::printf("agents welcomed: %d of %d\n", welcomed.load(), options.agents);
  std::printf("window: %.1f s, samples sent: %llu, of them shown in a snapshot: %zu\n", wall,
              static_cast<unsigned long long>(latencies.sent_count()), seen.size());
  std::printf("central CPU: %.2f s over %.1f s = %.2f %% of one core\n", cpu_to - cpu_from, wall,
              100.0 * (cpu_to - cpu_from) / wall);
  std::printf("sample-to-snapshot latency: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", percentile(seen, 0.50),
              percentile(seen, 0.99), seen.empty() ? 0.0 : *std::max_element(seen.begin(), seen.end()));
  std::fflush(stdout);

  // Teardown order: stop the agents' loops and the stream thread, shut down the runtime, then
  // close the central's stdin and reap it with waitpid.
  stop = true;
  stream.join();
  rt->shutdown();
  ::close(central.to_child);  // the central's stdin ends: it shuts down
  int status = 0;
  ::waitpid(central.pid, &status, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--central") return run_central();
  // /proc/self/exe names this executable whatever argv[0] or the working directory is, so the
  // child is the same program.
  return run_driver("/proc/self/exe", parse_options(argc, argv));
}
