// The evaluation's first stage in its steady state: one room read every poll
// (1.5 s of a hand-moved clock), with the counters, the agent's disks and
// recording file, two destinations and a full trend line. Figures are the
// time per reading read into the room's runtime and tracker.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "engine/alerts.h"
#include "engine/clock.h"
#include "engine/evaluate.h"
#include "engine/runtime_update.h"
#include "hub/central_state.h"
#include "hub/history_db.h"

namespace {

using namespace tvm;

records::Sample busy_reading() {
  records::Sample s;
  s.ok = true;
  s.software = "vMix";
  s.version = "27.0.0.49";
  s.edition = "4K";
  s.rec = "on";
  s.multi = "on";
  s.stream = "on";
  s.recDuration = 3600;
  s.streamChannels = {{1, true}, {2, false}};
  s.program = "CAM A";
  s.previewInput = "Slides";
  s.audioL = 0.3;
  s.audioR = 0.25;
  s.fps = 29.97;
  s.skippedTotal = 10;
  s.framesTotal = 100'000;
  s.outBytes = 0;
  s.kbps = 6000;
  s.srtDetail = {{"cam1", "on", "", "entrada", 4.5, 0.1, 0.2, 30.0}};
  records::AgentStatus agent;
  agent.hostname = "sala-01";
  agent.cpu = 35;
  agent.mem = 60;
  agent.disks = {{"C:\\", 250, 80, 32}, {"D:\\", 2000, 900, 45}};
  s.agent = agent;
  s.agentChecked = true;
  s.agentFile = records::AgentFile{"D:\\gravacoes", "D:\\gravacoes\\sala01.mp4", 1'000'000'000, 1};
  return s;
}

void BM_ReadSampleSteadyState(benchmark::State& bench) {
  hub::LiveRooms rooms;
  engine::EvalConfig config;
  config.room.id = 1;
  config.room.srtInputs = {"cam1"};
  records::Destination vmix;
  vmix.id = "yt";
  vmix.kind = "vmix-channel";
  records::Destination page;
  page.id = "page";
  page.kind = "http";
  config.room.destinations = {vmix, page};
  rooms.put_destination_checks(
      1, {{"page", records::DestinationState{"page", "P", "http", "on", "ok", "t", true}}});

  records::RoomRuntime rt = records::new_room_runtime(1);
  records::RoomTracker tracker;
  const records::Sample reading = busy_reading();
  engine::EvalNow now{std::chrono::steady_clock::time_point{} + std::chrono::hours(1),
                      "2025-05-10T14:03:07.042-03:00"};
  std::uint64_t step = 0;
  for (auto _ : bench) {
    ++step;
    records::Sample sample = reading;  // the evaluation consumes its reading
    *sample.outBytes += step * 1'125'000;
    sample.agentFile->size += step * 1'500'000;
    *sample.framesTotal += step * 45;
    now.instant += std::chrono::milliseconds(1500);
    engine::read_sample_into_room(rooms, rt, tracker, config, sample, now);
    benchmark::DoNotOptimize(rt.history.data());
  }
}
BENCHMARK(BM_ReadSampleSteadyState)->Unit(benchmark::kMicrosecond);

class DroppingSink final : public engine::AlertSink {
 public:
  void queue(engine::QueuedAlert) override {}
};

// A whole evaluation in the steady state: an armed vMix room whose reading
// never changes, on a history database in a temporary file.
void BM_EvaluateRoomSteadyState(benchmark::State& bench) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tvm-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    hub::CentralState state;
    auto db = hub::HistoryDb::open(dir / hub::kHistoryDbFileName);
    if (!db.ok() || !hub::apply_schema(**db).ok()) {
      bench.SkipWithError("no history database");
      return;
    }
    state.history.attach(std::move(*db));
    state.config.update([](records::Config& c) {
      c.mode = "real";
      c.event.armed = true;
      c.rooms.clear();
      records::Room room;
      room.id = 1;
      room.name = "Sala 01";
      room.host = "10.0.0.7";
      c.rooms.push_back(room);
    });
    DroppingSink sink;
    records::MonotonicInstant instant = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const engine::EvalClock clock{[&instant] { return instant; },
                                  [] { return std::string("2025-05-10T14:03:07.042-03:00"); },
                                  [] {
                                    using namespace std::chrono;
                                    return local_days{year{2025} / May / 10} + hours{14};
                                  }};
    records::Sample reading;
    reading.ok = true;
    reading.software = "vMix";
    reading.version = "27.0.0.49";
    reading.rec = "on";
    reading.multi = "on";
    reading.stream = "off";
    reading.audioL = 0.3;
    reading.audioR = 0.25;
    for (auto _ : bench) {
      instant += std::chrono::milliseconds(1500);
      engine::evaluate_room(state, 1, reading, clock, sink);
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_EvaluateRoomSteadyState)->Unit(benchmark::kMicrosecond);

}  // namespace
