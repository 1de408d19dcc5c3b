// Building and writing the state snapshot, as the ticker does on a tick that
// publishes: the copies under the locks, the incident query on a history
// database in a temporary file, the document and its compact text. Rooms
// carry a busy runtime (online, recording, a full trend line, destinations,
// SRT, an agent summary, two conditions). Arguments: rooms, incidents in the
// table (all of the current mode, at most 150 listed), agents. The counter
// `bytes` is the size of the published text.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "engine/clock.h"
#include "engine/snapshot.h"
#include "hub/central_state.h"
#include "hub/history_db.h"
#include "hub/incidents.h"

namespace {

using namespace tvm;

records::Room configured_room(std::uint32_t id) {
  records::Room room = records::new_numbered_room(id);
  room.host = "10.0.0." + std::to_string(id % 250 + 1);
  room.password = "senha";
  room.srtInputs = {"cam1"};
  room.destinations = {records::Destination{"yt", "YouTube", "vmix-channel", 1, "", true},
                       records::Destination{"site", "Site", "http", 0, "https://example.com/ao-vivo", false}};
  return room;
}

// The runtime is fully populated so the snapshot writes every section. All timestamps share the
// one `now` string passed in.
records::RoomRuntime busy_runtime(std::uint32_t id, const std::string& now) {
  records::RoomRuntime rt = records::new_room_runtime(id);
  rt.conn = records::Conn::Online;
  rt.software = "vMix";
  rt.version = "27.0.0.49";
  rt.edition = "4K";
  rt.lastOk = now;
  rt.lastCheck = now;
  rt.latencyMs = 12;
  rt.rec = records::OutputState::On;
  rt.multi = records::OutputState::On;
  rt.stream = records::OutputState::On;
  rt.srt = records::OutputState::On;
  rt.recDuration = 3600;
  rt.recFile = "D:\\gravacoes\\sala.mp4";
  rt.recBytes = 4'000'000'000;
  rt.recRateMbps = 8.2;
  rt.streamChannels = {{1, true}, {2, false}};
  rt.program = "CAM A";
  rt.previewInput = "Slides";
  rt.audioL = 0.3;
  rt.audioR = 0.25;
  rt.audioDb = -11.2;
  rt.fps = 29.97;
  rt.skippedPct = 0.01;
  rt.cpu = 35;
  rt.mem = 61.5;
  rt.diskFreePct = 45;
  rt.diskFreeGb = 900;
  rt.diskLabel = "D:\\";
  rt.kbps = 6000;
  // The trend line is filled to its full kHistoryPoints length, cycling through -20 to -14 because
  // i % 7 adds 0 to 6.
  for (std::size_t i = 0; i < records::RoomRuntime::kHistoryPoints; ++i) {
    rt.history.push_back(-20.0 + static_cast<double>(i % 7));
  }
  rt.destinations = {
      records::DestinationState{"yt", "YouTube", "vmix-channel", records::DestState::On, "canal 1 ao vivo",
                                now, true},
      records::DestinationState{"site", "Site", "http", records::DestState::On, "HTTP 200", now, false}};
  // The single SRT detail matches the room's one configured input, "cam1".
  rt.srtDetail = {{"cam1", records::OutputState::On, "", "entrada", 4.5, 0.1, 0.2, 30.0}};
  records::AgentSummary agent;
  agent.hostname = "PC-SALA";
  agent.version = "1.1.0";
  agent.cpu = 35;
  agent.mem = 60;
  agent.disks = {{"C:\\", 250, 80, 32}, {"D:\\", 2000, 900, 45}};
  agent.lastOk = now;
  agent.uptimeS = 86000;
  rt.agent = agent;
  // The two conditions are the reason the severity below is Warn.
  rt.conditions = {records::Condition{"stream", records::Level::Warn, "Transmissão instável", now, true},
                   records::Condition{"dest:site", records::Level::Warn, "Site fora do ar", now, false}};
  rt.severity = records::Severity::Warn;
  rt.via = "direct";
  return rt;
}

// All setup runs before the timed loop, so each iteration measures only publish_state_snapshot on
// the same state.
void BM_SnapshotBuild(benchmark::State& bench) {
  namespace fs = std::filesystem;
  const auto rooms = static_cast<std::uint32_t>(bench.range(0));
  const auto incidents = bench.range(1);
  const auto agents = bench.range(2);
  // The folder name carries the process id, and it is removed first so a database left by an
  // earlier run of the same id adds no rows.
  const fs::path dir = fs::temp_directory_path() / ("tvm-snapshot-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  {
    hub::CentralState state;
    auto db = hub::HistoryDb::open(dir / hub::kHistoryDbFileName);
    // SkipWithError marks this argument set as failed, and the return leaves before the timed
    // loop.
    if (!db.ok() || !hub::apply_schema(**db).ok()) {
      bench.SkipWithError("no history database");
      return;
    }
    state.history.attach(std::move(*db));
    state.dataDir = dir;
    state.reportsDir = dir / "relatorios";
    state.startedAt = "2025-05-10T13:55:00.000-03:00";

    const std::string now = "2025-05-10T14:03:07.042-03:00";
    state.config.update([&](records::Config& c) {
      c.rooms.clear();
      for (std::uint32_t id = 1; id <= rooms; ++id) c.rooms.push_back(configured_room(id));
    });
    for (std::uint32_t id = 1; id <= rooms; ++id) state.rooms.put_runtime(id, busy_runtime(id, now));
    // Incidents spread over rooms by i % rooms + 1: with 150 incidents and 64 rooms, room 1 gets
    // incidents 0, 64 and 128. Every third incident is danger, and even-numbered ones are closed
    // as recovered, so about half stay open.
    state.history.with_db([&](hub::HistoryDb& history) {
      for (std::int64_t i = 0; i < incidents; ++i) {
        const auto room = static_cast<std::uint32_t>(i % rooms + 1);
        const auto id = hub::insert_incident(
            history, hub::NewIncident{"real", room, "Sala", "stream", i % 3 == 0 ? "danger" : "warn",
                                      "Transmissão instável", now, now, R"({"conn":"online","rec":"on"})"});
        if (id && i % 2 == 0) hub::close_incident(history, *id, now, hub::kReasonRecovered);
      }
    });
    // Agent i gets roomId i + 1 and hostname PC-SALA-(agents - i): with 64 agents, agent 0 is
    // PC-SALA-64. Hostname order therefore runs opposite to id order.
    for (std::int64_t i = 0; i < agents; ++i) {
      hub::AgentInfo agent;
      agent.agentId = "agente-" + std::to_string(i);
      agent.hostname = "PC-SALA-" + std::to_string(agents - i);
      agent.roomName = "Sala";
      agent.ip = "10.0.1." + std::to_string(i + 1);
      agent.version = "1.1.0";
      agent.software = "vmix";
      agent.connected = true;
      agent.approved = true;
      agent.roomId = static_cast<std::uint32_t>(i + 1);
      agent.connectedAt = now;
      agent.lastSeen = now;
      state.agents.put(std::move(agent));
    }

    // The clock is taken once, so every iteration evaluates against the same clock object.
    const engine::EvalClock clock = engine::system_eval_clock();
    std::size_t bytes = 0;
    for (auto _ : bench) {
      const auto text = engine::publish_state_snapshot(state, clock);
      // Only the last iteration's size is kept; each iteration builds from unchanged state.
      bytes = text->size();
      benchmark::DoNotOptimize(text->data());
    }
    bench.counters["bytes"] = static_cast<double>(bytes);
  }
  fs::remove_all(dir);
}
// ArgsProduct runs every combination, 3 × 2 × 2 = 12 argument sets.
BENCHMARK(BM_SnapshotBuild)
    ->ArgNames({"rooms", "incidents", "agents"})
    ->ArgsProduct({{9, 64, 256}, {0, 150}, {0, 64}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
