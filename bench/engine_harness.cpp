// The monitoring engine as a whole, in a process of its own, for
// bench/engine_load.sh: the shared state as the central builds it (on a
// temporary data folder), N vMix rooms pointing at simulators that run in
// other processes, the evaluation thread (alert notices dropped), the room
// reconciler with the run time's pollers and the ticker. Only this process's
// CPU is the engine's, so the driver reads it from /proc.
//
// Room i (counted from 0) polls 127.0.0.1 on
//   base-port + (i / per-sim) * stride + i % per-sim,
// the HTTP port of instance i % per-sim of simulator process i / per-sim.
//
// Lines on standard output, one event each (instants are CLOCK_MONOTONIC in
// nanoseconds, the clock Python's time.monotonic_ns reads):
//   window-start <ns>       the warm-up is over, the measured window begins
//   window-end <ns>         the window is over
//   result <json>           the window's figures: every room's achieved poll
//                           intervals (gaps between two readings handed to the
//                           evaluation, both inside the window) as p50, p99
//                           and max in ms, readings, failed readings (ok
//                           false) with their first error texts
//   rec <ns> <word>         after the window: a published snapshot (received
//                           from the state feed) shows the watched room's
//                           recording word changed to <word>
// The process then runs until its standard input ends, so the driver can flip
// the simulators and time the snapshots.
//
//   engine_harness --rooms 64 [--base-port 20000] [--stride 22] [--per-sim 11]
//                  [--poll-ms 500] [--warmup 5] [--seconds 60] [--watch-room 1]
//                  [--readings FILE]   (every reading of the window: "room ns")
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "engine/alerts.h"
#include "engine/evaluate.h"
#include "engine/evaluator.h"
#include "engine/poll_context.h"
#include "engine/reconciler.h"
#include "engine/ticker.h"
#include "harness_central.h"
#include "hub/central_startup.h"
#include "hub/central_state.h"
#include "records/json/document.h"
#include "runtime/broadcast.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace {

using namespace tvm;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

struct Options {
  std::uint32_t rooms = 0;
  std::uint32_t basePort = 20000;
  std::uint32_t stride = 22;
  std::uint32_t perSim = 11;
  std::uint64_t pollMs = 500;
  std::uint32_t warmupS = 5;
  std::uint32_t seconds = 60;
  std::uint32_t watchRoom = 1;
  std::string readingsFile;
};

[[noreturn]] void usage(std::string_view why) {
  std::cerr << "engine_harness: " << why
            << "\nusage: engine_harness --rooms N [--base-port P] [--stride S] [--per-sim K] [--poll-ms MS]"
               " [--warmup S] [--seconds S] [--watch-room ID] [--readings FILE]\n";
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  const std::pair<std::string_view, std::uint32_t*> narrow[] = {
      {"--rooms", &options.rooms},         {"--base-port", &options.basePort},
      {"--stride", &options.stride},       {"--per-sim", &options.perSim},
      {"--warmup", &options.warmupS},      {"--seconds", &options.seconds},
      {"--watch-room", &options.watchRoom}};
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) usage(fmt::format("{} needs a value", name));
    if (name == "--readings") {
      options.readingsFile = argv[++i];
      continue;
    }
    char* end = nullptr;
    const unsigned long long value = std::strtoull(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0') usage(fmt::format("{}: not a number", name));
    ++i;
    if (name == "--poll-ms") {
      options.pollMs = value;
      continue;
    }
    auto found =
        std::find_if(std::begin(narrow), std::end(narrow), [&](const auto& o) { return o.first == name; });
    if (found == std::end(narrow)) usage(fmt::format("unknown option {}", name));
    *found->second = static_cast<std::uint32_t>(value);
  }
  if (options.rooms == 0 || options.perSim == 0) usage("--rooms and --per-sim must be positive");
  const std::uint64_t last = std::uint64_t{options.basePort} +
                             std::uint64_t{(options.rooms - 1) / options.perSim} * options.stride +
                             (options.rooms - 1) % options.perSim;
  if (last > 65535) usage("the last room's port lies past 65535");
  return options;
}

std::int64_t monotonic_ns(SteadyClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Lines come from the main thread and from the snapshot watcher.
void print_line(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Every reading handed to the evaluation, with its instant.
class ReadingLog {
 public:
  explicit ReadingLog(std::uint32_t rooms) : at_(rooms + 1) {}

  void add(std::uint32_t room_id, const records::Sample& sample) {
    const SteadyClock::time_point now = SteadyClock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (room_id < at_.size()) at_[room_id].push_back(now);
    if (!sample.ok) failures_.push_back({now, sample.error.value_or("(sem texto)")});
  }

  // Every reading of the window, one "room ns" line each, for a closer look
  // at the tail of the intervals.
  void write(const fs::path& path, SteadyClock::time_point from, SteadyClock::time_point to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
      std::cerr << "engine_harness: cannot write " << path << "\n";
      return;
    }
    for (std::size_t id = 1; id < at_.size(); ++id) {
      for (const SteadyClock::time_point at : at_[id]) {
        if (at >= from && at <= to) fmt::print(out, "{} {}\n", id, monotonic_ns(at));
      }
    }
    std::fclose(out);
  }

  // The window's figures as one JSON object.
  std::string summary(SteadyClock::time_point from, SteadyClock::time_point to, std::uint64_t poll_ms) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> gaps_ms;
    std::uint64_t readings = 0;
    std::uint32_t silent_rooms = 0;
    for (std::size_t id = 1; id < at_.size(); ++id) {
      std::optional<SteadyClock::time_point> previous;
      std::uint64_t mine = 0;
      for (const SteadyClock::time_point at : at_[id]) {
        if (at < from || at > to) continue;
        ++mine;
        if (previous) gaps_ms.push_back(std::chrono::duration<double, std::milli>(at - *previous).count());
        previous = at;
      }
      readings += mine;
      if (mine == 0) ++silent_rooms;
    }
    std::map<std::string, std::uint64_t> errors;
    std::uint64_t failures = 0;
    for (const auto& [at, text] : failures_) {
      if (at < from || at > to) continue;
      ++failures;
      ++errors[text];
    }
    std::sort(gaps_ms.begin(), gaps_ms.end());
    const auto pick = [&](double q) {
      if (gaps_ms.empty()) return 0.0;
      return gaps_ms[std::min(gaps_ms.size() - 1,
                              static_cast<std::size_t>(q * static_cast<double>(gaps_ms.size())))];
    };
    std::string error_list;
    for (const auto& [text, count] : errors) {
      if (!error_list.empty()) error_list += ',';
      error_list += fmt::format("{{\"count\":{},\"text\":\"{}\"}}", count, json_escaped(text));
    }
    return fmt::format(
        "{{\"rooms\":{},\"pollMs\":{},\"windowS\":{:.3f},\"readings\":{},\"silentRooms\":{},\"intervals\":{},"
        "\"p50Ms\":{:.1f},\"p99Ms\":{:.1f},\"maxMs\":{:.1f},\"failures\":{},\"errors\":[{}]}}",
        at_.size() - 1, poll_ms, std::chrono::duration<double>(to - from).count(), readings, silent_rooms,
        gaps_ms.size(), pick(0.50), pick(0.99), gaps_ms.empty() ? 0.0 : gaps_ms.back(), failures, error_list);
  }

 private:
  static std::string json_escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      if (static_cast<unsigned char>(c) < 0x20) continue;
      out += c;
    }
    return out;
  }

  struct Failure {
    SteadyClock::time_point at;
    std::string text;
  };

  mutable std::mutex mutex_;
  std::vector<std::vector<SteadyClock::time_point>> at_;  // by room id
  std::vector<Failure> failures_;
};

// The watched room's recording word in a snapshot text, or nothing.
std::optional<std::string> recording_word(const std::string& text, std::uint32_t room_id) {
  auto doc = records::json::parse_document(text);
  if (!doc.ok()) return std::nullopt;
  const auto rooms = doc->find("rooms");
  if (rooms == doc->end() || !rooms->is_array()) return std::nullopt;
  for (const auto& entry : *rooms) {
    const auto rt = entry.find("rt");
    if (rt == entry.end() || !rt->is_object()) continue;
    const auto id = rt->find("id");
    const auto rec = rt->find("rec");
    if (id == rt->end() || rec == rt->end() || !id->is_number_unsigned() || !rec->is_string()) continue;
    if (id->get<std::uint32_t>() == room_id) return rec->get<std::string>();
  }
  return std::nullopt;
}

// Reads every published snapshot; once `watching` is set, prints each change
// of the watched room's recording word with the instant the text arrived.
boost::asio::awaitable<void> watch_snapshots(runtime::Broadcast<std::string>::Receiver receiver,
                                             std::shared_ptr<std::atomic<bool>> watching,
                                             std::uint32_t room_id) {
  std::optional<std::string> last;
  for (;;) {
    runtime::BroadcastRecv<std::string> got = co_await receiver.recv();
    if (got.is_closed()) co_return;
    if (!got.is_message() || !watching->load()) continue;
    const std::int64_t arrived = monotonic_ns(SteadyClock::now());
    std::optional<std::string> word = recording_word(*got.message, room_id);
    if (word && word != last) print_line(fmt::format("rec {} {}", arrived, *word));
    last = std::move(word);
  }
}

records::Room simulated_room(const Options& options, std::uint32_t index) {
  records::Room room = records::new_numbered_room(index + 1);
  room.kind = records::SourceKind::Vmix;
  room.host = "127.0.0.1";
  room.port = static_cast<std::uint16_t>(options.basePort + (index / options.perSim) * options.stride +
                                         index % options.perSim);
  // The simulators have no agent beside them: asking one would only add
  // refused connections to the figures.
  room.agentPort = 0;
  return room;
}

int run_harness(const Options& options) {
  const std::unique_ptr<bench::HarnessCentral> central = bench::HarnessCentral::start("engine_harness");
  if (!central) return 1;
  const std::shared_ptr<hub::CentralState>& state = central->state();
  state->config.update([&](records::Config& config) {
    config.mode = records::Mode::Real;
    config.settings.pollMs = options.pollMs;
    config.rooms.clear();
    for (std::uint32_t i = 0; i < options.rooms; ++i) config.rooms.push_back(simulated_room(options, i));
  });

  engine::Evaluator& evaluator = central->evaluator();
  runtime::Runtime& rt = central->runtime();
  ReadingLog log(options.rooms);
  engine::PollContext context;
  context.state = state;
  context.evaluate = [&log, &evaluator](std::uint32_t room_id, records::Sample sample) {
    log.add(room_id, sample);
    evaluator.post(room_id, std::move(sample));
  };

  auto watching = std::make_shared<std::atomic<bool>>(false);
  runtime::spawn(rt, watch_snapshots(state->feed.subscribe(), watching, options.watchRoom));
  runtime::spawn(rt, engine::reconcile_rooms(context));
  runtime::spawn(rt, engine::run_engine_ticker(state));

  std::this_thread::sleep_for(std::chrono::seconds(options.warmupS));
  const SteadyClock::time_point from = SteadyClock::now();
  print_line(fmt::format("window-start {}", monotonic_ns(from)));
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  const SteadyClock::time_point to = SteadyClock::now();
  print_line(fmt::format("window-end {}", monotonic_ns(to)));
  print_line("result " + log.summary(from, to, options.pollMs));
  if (!options.readingsFile.empty()) log.write(options.readingsFile, from, to);
  watching->store(true);

  bench::HarnessCentral::wait_for_end_of_input();
  central->stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run_harness(parse_options(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "engine_harness: " << e.what() << "\n";
    return 1;
  }
}
