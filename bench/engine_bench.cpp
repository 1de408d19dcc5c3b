// The evaluation of a room's reading, in four figures:
//  - the first stage alone (the reading into the runtime and tracker) and a
//    whole evaluate_room, both in the steady state: an armed, healthy vMix
//    room read every 1.5 s of a hand-moved clock;
//  - one evaluate_room that confirms a condition and writes its incident, and
//    one that closes it, on the same hand-moved clock (no sleeping across the
//    confirmation time) with alerts dropped by the sink;
//  - 64 and 256 rooms at pollMs 500 as the central runs them: each room's own
//    timer (500 ms ± 50 ms) posts a reading to the engine's Evaluator thread
//    while a reader copies every runtime each 350 ms as the snapshot does.
//    Each case runs 1 s of warm-up, then measures TVM_BENCH_LOAD_SECONDS
//    (10 s unless set) of real time and reports the evaluation thread's share
//    of one core (its CPU clock), the evaluations per second, the time per
//    evaluation and the p99 of the waits to take the shared state's locks
//    (hub/lock_rank.h's lock_wait observer, set only here).
// Every history database is a temporary file, removed at the end.
//
//   bash scripts/bench.sh --benchmark_filter=Rooms     the load alone, Release
//   build/bench/bench/engine_bench                     all four, once built
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "engine/alerts.h"
#include "engine/clock.h"
#include "engine/evaluate.h"
#include "engine/evaluator.h"
#include "engine/runtime_update.h"
#include "hub/central_state.h"
#include "hub/history_db.h"
#include "hub/lock_rank.h"

namespace {

using namespace tvm;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// ---- rooms and readings ---------------------------------------------------

// An armed vMix room with one SRT input, a vMix channel and a checked web
// page as destinations.
records::Room vmix_room(std::uint32_t id) {
  records::Room room;
  room.id = id;
  room.name = fmt::format("Sala {:02}", id);
  room.host = fmt::format("10.0.{}.{}", id / 250, id % 250 + 1);
  room.srtInputs = {"cam1"};
  records::Destination channel;
  channel.id = "yt";
  channel.kind = "vmix-channel";
  records::Destination page;
  page.id = "page";
  page.kind = "http";
  room.destinations = {channel, page};
  return room;
}

hub::DestinationChecks page_checked() {
  return {{"page", records::DestinationState{"page", "P", "http", records::DestState::On, "ok", "t", true}}};
}

// A healthy reading of a room recording, streaming and with its agent, taken
// `step` polls of 1.5 s after the first: its byte, frame and file counters
// have grown as a real room's do, so no rate reads as stalled.
records::Sample vmix_reading(std::uint64_t step) {
  records::Sample s;
  s.ok = true;
  s.software = "vMix";
  s.version = "27.0.0.49";
  s.edition = "4K";
  s.rec = records::OutputState::On;
  s.multi = records::OutputState::On;
  s.stream = records::OutputState::On;
  s.recDuration = 3600;
  s.streamChannels = {{1, true}, {2, false}};
  s.program = "CAM A";
  s.previewInput = "Slides";
  s.audioL = 0.3;
  s.audioR = 0.25;
  s.fps = 29.97;
  s.skippedTotal = 10;
  s.framesTotal = 100'000 + step * 45;
  s.outBytes = step * 1'125'000;
  s.kbps = 6000;
  s.srtDetail = {{"cam1", records::OutputState::On, "", "entrada", 4.5, 0.1, 0.2, 30.0}};
  records::AgentStatus agent;
  agent.hostname = "sala-01";
  agent.cpu = 35;
  agent.mem = 60;
  agent.disks = {{"C:\\", 250, 80, 32}, {"D:\\", 2000, 900, 45}};
  s.agent = agent;
  s.agentChecked = true;
  s.agentFile =
      records::AgentFile{"D:\\gravacoes", "D:\\gravacoes\\sala01.mp4", 1'000'000'000 + step * 1'500'000, 1};
  return s;
}

constexpr std::chrono::milliseconds kBenchPoll{1500};

// ---- a central to evaluate in ------------------------------------------------

// The shared state of a central in real mode with `rooms` armed vMix rooms, a
// webhook set (so notices reach the sink) and its history database in a
// temporary folder that goes with it.
class BenchCentral {
 public:
  BenchCentral(std::uint32_t rooms, std::uint64_t poll_ms)
      : dir_(fs::temp_directory_path() / fmt::format("tvm-bench-{}-{}", ::getpid(), next_id_++)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    state_ = std::make_unique<hub::CentralState>();
    auto db = hub::HistoryDb::open(dir_ / hub::kHistoryDbFileName);
    if (!db.ok() || !hub::apply_schema(**db).ok()) return;
    state_->history.attach(std::move(*db));
    state_->config.update([&](records::Config& c) {
      c.mode = records::Mode::Real;
      c.event.armed = true;
      c.settings.pollMs = poll_ms;
      c.settings.webhookUrl = "http://127.0.0.1:9/alertas";
      c.rooms.clear();
      for (std::uint32_t id = 1; id <= rooms; ++id) c.rooms.push_back(vmix_room(id));
    });
    for (std::uint32_t id = 1; id <= rooms; ++id) state_->rooms.put_destination_checks(id, page_checked());
    ok_ = true;
  }
  ~BenchCentral() {
    state_.reset();  // closes the database before its folder goes
    fs::remove_all(dir_);
  }
  BenchCentral(const BenchCentral&) = delete;
  BenchCentral& operator=(const BenchCentral&) = delete;

  bool ok() const { return ok_; }
  hub::CentralState& state() { return *state_; }

 private:
  static inline int next_id_ = 0;
  fs::path dir_;
  std::unique_ptr<hub::CentralState> state_;
  bool ok_ = false;
};

// A clock the benchmark moves by hand.
struct HandClock {
  records::MonotonicInstant instant = SteadyClock::time_point{} + std::chrono::hours(1);

  engine::EvalClock eval_clock() {
    return engine::EvalClock{[this] { return instant; },
                             [] { return std::string("2025-05-10T14:03:07.042-03:00"); },
                             [] {
                               using namespace std::chrono;
                               return local_days{year{2025} / May / 10} + hours{14};
                             }};
  }
};

// Counts the notices and drops them: no delivery is measured.
class DroppingSink final : public engine::AlertSink {
 public:
  void queue(engine::QueuedAlert) override { dropped_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  std::atomic<std::uint64_t> dropped_{0};
};

// ---- the evaluation, one room ---------------------------------------------
// The figures are the calls alone (manual time), not the making of the
// readings they consume.

template <class F>
double seconds_of(F&& call) {
  const auto start = SteadyClock::now();
  std::forward<F>(call)();
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

void BM_ReadSampleSteadyState(benchmark::State& bench) {
  hub::LiveRooms rooms;
  engine::EvalConfig config;
  config.room = vmix_room(1);
  rooms.put_destination_checks(1, page_checked());

  records::RoomRuntime rt = records::new_room_runtime(1);
  records::RoomTracker tracker;
  engine::EvalNow now{SteadyClock::time_point{} + std::chrono::hours(1), "2025-05-10T14:03:07.042-03:00"};
  std::uint64_t step = 0;
  for (auto _ : bench) {
    records::Sample sample = vmix_reading(++step);  // the evaluation consumes its reading
    now.instant += kBenchPoll;
    bench.SetIterationTime(
        seconds_of([&] { engine::read_sample_into_room(rooms, rt, tracker, config, sample, now); }));
    benchmark::DoNotOptimize(rt.history.data());
  }
}
BENCHMARK(BM_ReadSampleSteadyState)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A whole evaluation of a healthy armed room: nothing opens or closes.
void BM_EvaluateRoomSteadyState(benchmark::State& bench) {
  BenchCentral central(1, kBenchPoll.count());
  if (!central.ok()) {
    bench.SkipWithError("no history database");
    return;
  }
  HandClock hand;
  const engine::EvalClock clock = hand.eval_clock();
  DroppingSink sink;
  std::uint64_t step = 0;
  for (auto _ : bench) {
    records::Sample sample = vmix_reading(++step);
    hand.instant += kBenchPoll;
    bench.SetIterationTime(
        seconds_of([&] { engine::evaluate_room(central.state(), 1, std::move(sample), clock, sink); }));
  }
  const auto rt = central.state().rooms.runtime(1);
  if (!rt || !rt->conditions.empty() || sink.dropped() != 0) {
    bench.SkipWithError("the steady state has conditions");
  }
}
BENCHMARK(BM_EvaluateRoomSteadyState)->UseManualTime()->Unit(benchmark::kMicrosecond);

enum class IncidentStep { Opening, Closing };

// The recording stops and starts again, once per iteration: a first sighting
// of "Gravação parada", the evaluation past the confirmation time that writes
// the incident and queues its notice, then the one that closes it as
// recovered. The figure is the evaluation named by `timed`.
void BM_EvaluateRoomIncident(benchmark::State& bench, IncidentStep timed) {
  BenchCentral central(1, kBenchPoll.count());
  if (!central.ok()) {
    bench.SkipWithError("no history database");
    return;
  }
  const auto confirm = std::chrono::seconds(central.state().config.copy().event.confirmSeconds);
  HandClock hand;
  const engine::EvalClock clock = hand.eval_clock();
  DroppingSink sink;
  hub::CentralState& state = central.state();
  std::uint64_t step = 0;
  const auto evaluate = [&](records::OutputState rec) {
    records::Sample sample = vmix_reading(++step);
    sample.rec = rec;
    return seconds_of([&] { engine::evaluate_room(state, 1, std::move(sample), clock, sink); });
  };
  for (auto _ : bench) {
    hand.instant += kBenchPoll;
    evaluate(records::OutputState::Off);  // the first sighting
    hand.instant += confirm;
    const double opening = evaluate(records::OutputState::Off);
    hand.instant += kBenchPoll;
    const double closing = evaluate(records::OutputState::On);
    bench.SetIterationTime(timed == IncidentStep::Opening ? opening : closing);
  }
  // A failure notice and a recovery per round, or the rounds measured nothing.
  if (sink.dropped() != 2 * static_cast<std::uint64_t>(bench.iterations())) {
    bench.SkipWithError("an incident did not open and close in every round");
  }
}
BENCHMARK_CAPTURE(BM_EvaluateRoomIncident, opening, IncidentStep::Opening)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvaluateRoomIncident, closing, IncidentStep::Closing)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ---- many rooms at once -----------------------------------------------------

constexpr std::chrono::milliseconds kLoadPoll{500};
constexpr std::chrono::milliseconds kLoadJitter{50};
constexpr std::chrono::milliseconds kSnapshotPeriod{350};
constexpr std::chrono::seconds kWarmUp{1};

std::chrono::seconds load_duration() {
  const char* text = std::getenv("TVM_BENCH_LOAD_SECONDS");
  const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 10);
}

// Waits on ranked locks, in nanoseconds, while `measuring`: every lock, and
// the rooms' two map locks apart. Filled from any thread with the lock just
// taken, so a slot is claimed with one atomic step and never resized.
struct LockWaits {
  static constexpr std::size_t kCapacity = std::size_t{1} << 20;

  std::atomic<bool> measuring{false};
  std::vector<std::uint32_t> all = std::vector<std::uint32_t>(kCapacity);
  std::atomic<std::size_t> allCount{0};
  std::vector<std::uint32_t> rooms = std::vector<std::uint32_t>(kCapacity);
  std::atomic<std::size_t> roomsCount{0};
};

LockWaits* lock_waits = nullptr;

void put_wait(std::vector<std::uint32_t>& slots, std::atomic<std::size_t>& count, std::uint32_t ns) {
  const std::size_t at = count.fetch_add(1, std::memory_order_relaxed);
  if (at < slots.size()) slots[at] = ns;
}

void record_lock_wait(const hub::LockSite& site, std::chrono::nanoseconds waited) {
  LockWaits& w = *lock_waits;
  if (!w.measuring.load(std::memory_order_relaxed)) return;
  const auto ns = static_cast<std::uint32_t>(std::min<std::int64_t>(waited.count(), UINT32_MAX));
  put_wait(w.all, w.allCount, ns);
  if (&site == &hub::kRoomRuntimesLock || &site == &hub::kConditionTracksLock) {
    put_wait(w.rooms, w.roomsCount, ns);
  }
}

// The values at the 99th percentile and the top, in microseconds.
struct Tail {
  double p99 = 0;
  double max = 0;
};

Tail tail_us(std::vector<std::uint32_t> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t at = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(values.size()))) - 1;
  return {values[at] / 1000.0, values.back() / 1000.0};
}

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One room's poller as the central runs it: a reading posted to the
// evaluation every pollMs, give or take what the source took to answer.
class RoomPoster {
 public:
  RoomPoster(boost::asio::io_context& io, engine::Evaluator& evaluator, std::uint32_t id)
      : timer_(io), evaluator_(evaluator), id_(id), random_(id) {
    // Rooms start spread over one period, as they do after the central's start.
    std::uniform_int_distribution<int> offset(0, static_cast<int>(kLoadPoll.count()) - 1);
    timer_.expires_after(std::chrono::milliseconds(offset(random_)));
    arm();
  }

 private:
  void arm() {
    timer_.async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      evaluator_.post(id_, vmix_reading(++step_));
      std::uniform_int_distribution<int> jitter(-static_cast<int>(kLoadJitter.count()),
                                                static_cast<int>(kLoadJitter.count()));
      timer_.expires_at(timer_.expiry() + kLoadPoll + std::chrono::milliseconds(jitter(random_)));
      arm();
    });
  }

  boost::asio::steady_timer timer_;
  engine::Evaluator& evaluator_;
  std::uint32_t id_;
  std::mt19937 random_;
  std::uint64_t step_ = 0;
};

// The snapshot's reader: every runtime copied under the runtimes' lock.
class SnapshotReader {
 public:
  SnapshotReader(boost::asio::io_context& io, hub::CentralState& state) : timer_(io), state_(state) { arm(); }

 private:
  void arm() {
    timer_.expires_after(kSnapshotPeriod);
    timer_.async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      const records::RoomRuntimeMap copy = state_.rooms.copy_runtimes();
      benchmark::DoNotOptimize(copy.size());
      arm();
    });
  }

  boost::asio::steady_timer timer_;
  hub::CentralState& state_;
};

// What one load run measured.
struct LoadFigures {
  double wallSeconds = 0;
  double evalCpuSeconds = 0;
  std::vector<std::uint32_t> evalNs;  // each evaluation's time
};

// Runs `room_count` pollers and the snapshot reader against the central's
// evaluation: the warm-up, then the measured time with the lock waits
// recorded into `waits`. Nothing when no evaluation ran in the warm-up.
std::optional<LoadFigures> run_rooms(hub::CentralState& state, std::uint32_t room_count, LockWaits& waits) {
  LoadFigures figures;
  // Written by the evaluation thread, read once it stopped; its CPU clock is
  // published by its first evaluation.
  figures.evalNs.reserve(std::size_t{room_count} * 4 * static_cast<std::size_t>(load_duration().count() + 2));
  std::atomic<bool> clock_known{false};
  clockid_t eval_cpu{};
  DroppingSink sink;
  const engine::Evaluator::Evaluation central_evaluation = engine::room_evaluation(state, sink);
  engine::Evaluator evaluator([&](std::uint32_t id, records::Sample sample) {
    if (!clock_known.load(std::memory_order_relaxed)) {
      pthread_getcpuclockid(pthread_self(), &eval_cpu);
      clock_known.store(true, std::memory_order_release);
    }
    const auto start = SteadyClock::now();
    central_evaluation(id, std::move(sample));
    if (waits.measuring.load(std::memory_order_relaxed)) {
      figures.evalNs.push_back(static_cast<std::uint32_t>((SteadyClock::now() - start).count()));
    }
  });

  boost::asio::io_context io;
  std::vector<std::unique_ptr<RoomPoster>> posters;
  for (std::uint32_t id = 1; id <= room_count; ++id) {
    posters.push_back(std::make_unique<RoomPoster>(io, evaluator, id));
  }
  const SnapshotReader reader(io, state);
  std::vector<std::thread> workers;  // as many as the run time's I/O workers
  for (int i = 0; i < 4; ++i) workers.emplace_back([&io] { io.run(); });

  std::this_thread::sleep_for(kWarmUp);
  const bool started = clock_known.load(std::memory_order_acquire);
  if (started) {
    hub::lock_wait::set_observer(&record_lock_wait);
    waits.measuring = true;
    const double cpu_start = thread_cpu_seconds(eval_cpu);
    const auto wall_start = SteadyClock::now();
    std::this_thread::sleep_for(load_duration());
    figures.evalCpuSeconds = thread_cpu_seconds(eval_cpu) - cpu_start;
    figures.wallSeconds = std::chrono::duration<double>(SteadyClock::now() - wall_start).count();
    waits.measuring = false;
    hub::lock_wait::set_observer(nullptr);
  }

  io.stop();  // the timers' pending waits are dropped with the io_context
  for (auto& worker : workers) worker.join();
  evaluator.stop();
  if (!started) return std::nullopt;
  return figures;
}

void BM_RoomsAtPollMs500(benchmark::State& bench) {
  const auto room_count = static_cast<std::uint32_t>(bench.range(0));
  BenchCentral central(room_count, kLoadPoll.count());
  if (!central.ok()) {
    bench.SkipWithError("no history database");
    return;
  }
  auto waits = std::make_unique<LockWaits>();
  lock_waits = waits.get();
  for (auto _ : bench) {
    const std::optional<LoadFigures> figures = run_rooms(central.state(), room_count, *waits);
    if (!figures) {
      bench.SkipWithError("no evaluation during the warm-up");
      break;
    }
    const std::vector<std::uint32_t>& evals = figures->evalNs;
    double eval_sum = 0;
    for (const std::uint32_t ns : evals) eval_sum += ns;
    const auto kept = [](const std::vector<std::uint32_t>& slots, const std::atomic<std::size_t>& count) {
      return std::vector<std::uint32_t>(
          slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(std::min(count.load(), slots.size())));
    };
    const Tail room_locks = tail_us(kept(waits->rooms, waits->roomsCount));
    const Tail all_locks = tail_us(kept(waits->all, waits->allCount));

    bench.counters["evals_per_s"] = static_cast<double>(evals.size()) / figures->wallSeconds;
    bench.counters["eval_cpu_pct"] = 100.0 * figures->evalCpuSeconds / figures->wallSeconds;
    // The thread's CPU per reading: the evaluation and its hand-off (queue, wake-up).
    bench.counters["eval_cpu_us_per_eval"] =
        evals.empty() ? 0 : 1e6 * figures->evalCpuSeconds / static_cast<double>(evals.size());
    bench.counters["eval_us_mean"] =
        evals.empty() ? 0 : eval_sum / static_cast<double>(evals.size()) / 1000.0;
    bench.counters["eval_us_p99"] = tail_us(evals).p99;
    bench.counters["room_lock_wait_us_p99"] = room_locks.p99;
    bench.counters["room_lock_wait_us_max"] = room_locks.max;
    bench.counters["lock_wait_us_p99"] = all_locks.p99;
    bench.counters["lock_waits"] = static_cast<double>(waits->allCount.load());
  }
  lock_waits = nullptr;
}
BENCHMARK(BM_RoomsAtPollMs500)
    ->ArgName("rooms")
    ->Arg(64)
    ->Arg(256)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
