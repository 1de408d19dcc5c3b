#include "engine/demo_room.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/random.h"
#include "base/timestamps.h"
#include "hub/central_state.h"
#include "records/source_kinds.h"
#include "runtime/task.h"

namespace tvm::engine {

namespace {

using records::OutputState;
using std::chrono::milliseconds;

// The program input moves through these every 40 s of staged recording, so a
// long demonstration shows cuts.
constexpr std::array<std::string_view, 4> kProgramInputs = {"CAM A · Palco", "CAM B · Plateia",
                                                            "PPT · Slides", "CAM C · Mesa"};
constexpr std::uint64_t kSecondsPerProgramInput = 40;
constexpr double kFileBytesPerSecond = 2'000'000.0;
constexpr double kSilentLevel = 0.0003;

records::SrtRt simulated_srt_row(const records::DemoRoomState& demo) {
  const bool warn = demo.srt == OutputState::Warn;
  records::SrtRt row;
  row.name = "SRT Palco";
  row.state = demo.srt;
  row.detail = warn ? "RTT 151 ms · perda 6% (simulado)" : "RTT 22 ms · perda 0% (simulado)";
  row.source = "captura";
  row.mbps = 8.2;
  row.lossPct = warn ? 6.0 : 0.0;
  row.retransPct = warn ? 9.0 : 0.2;
  row.rttMs = warn ? 151.0 : 22.0;
  return row;
}

// Every destination, whatever its kind; a later one with the same id wins.
std::map<std::string, records::DestinationState> simulated_destinations(const records::Room& room,
                                                                        const records::DemoRoomState& demo,
                                                                        const DemoSources& sources) {
  std::map<std::string, records::DestinationState> out;
  if (room.destinations.empty()) return out;
  const std::string checked_at = sources.timestamp_now();
  for (const records::Destination& destination : room.destinations) {
    records::DestinationState state;
    state.id = destination.id;
    state.name = destination.name;
    state.kind = destination.kind;
    state.required = destination.required;
    state.state = demo.destinationFailure ? records::DestState::Error : records::DestState::On;
    state.detail = demo.destinationFailure ? "sem ingest (simulado)" : "recebendo (simulado)";
    state.checkedAt = checked_at;
    out.insert_or_assign(destination.id, std::move(state));
  }
  return out;
}

// The state the cycle reads: the room's entry, or a fresh one for this cycle
// alone when the entry was removed under the running task.
records::DemoRoomState copy_demo_state(hub::LiveRooms& live, std::uint32_t room_id) {
  std::optional<records::DemoRoomState> copy = live.with_demo_rooms([&](hub::DemoRoomMap& rooms) {
    std::optional<records::DemoRoomState> found;
    const auto it = rooms.find(room_id);
    if (it != rooms.end() && it->second) found = *it->second;
    return found;
  });
  return copy ? *copy : demo_room_state(room_id);
}

// The staged recording time moves on whether or not the source answers, so
// a recovered room shows the time it would have recorded.
void advance_recording(hub::LiveRooms& live, std::uint32_t room_id, milliseconds poll) {
  const std::uint64_t seconds = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(poll.count()) / 1000);
  live.with_demo_rooms([&](hub::DemoRoomMap& rooms) {
    const auto it = rooms.find(room_id);
    if (it != rooms.end() && it->second && it->second->rec == OutputState::On)
      it->second->recSeconds += seconds;
  });
}

}  // namespace

DemoSources system_demo_sources() {
  return DemoSources{base::thread_random_u64, base::local_timestamp_now};
}

records::DemoRoomState demo_room_state(std::uint32_t room_id) {
  records::DemoRoomState demo;
  demo.rec = room_id == 4 ? OutputState::Off : OutputState::On;
  demo.multi = room_id == 7 ? OutputState::Off : OutputState::On;
  demo.stream = OutputState::On;
  demo.srt = room_id == 6 ? OutputState::Warn : OutputState::On;
  demo.recSeconds = static_cast<std::uint64_t>(room_id) * 97 + 1800;
  // 40 % to 84 %, spread over the rooms; the product is taken in 32 bits, so
  // the scenario request and every task agree even for a huge id.
  const std::uint32_t spread = static_cast<std::uint32_t>(room_id * 37U) % 45U;
  demo.diskPct = static_cast<double>(spread + 40U);
  demo.online = true;
  demo.silent = room_id == 8;
  demo.destinationFailure = false;
  return demo;
}

std::uint64_t initial_demo_file_bytes(std::uint32_t room_id) {
  return static_cast<std::uint64_t>(room_id) * 900'000'000ULL + 3'500'000'000ULL;
}

milliseconds demo_poll_period(std::uint64_t poll_ms) {
  return milliseconds(std::clamp<std::uint64_t>(poll_ms, 500, 10000));
}

records::Sample simulate_demo_reading(const records::Room& room, const records::DemoRoomState& demo,
                                      milliseconds poll, std::uint64_t& file_bytes,
                                      const DemoSources& sources) {
  // A room of no software, or of a word outside the set, is staged as vMix.
  const records::SourceKindRow& shown = records::shown_kind_row(room.kind);
  records::Sample sample;
  sample.software = shown.label;
  if (!demo.online) {
    sample.error = "sem resposta (simulado)";
    return sample;
  }

  const bool recording = demo.rec == OutputState::On;
  sample.ok = true;
  sample.latencyMs = 2 + (sources.draw() >> 60);
  sample.version = shown.demoVersion;
  sample.edition = "DEMO";
  sample.rec = demo.rec;
  sample.multi = shown.hasMultiCorder ? demo.multi : OutputState::Na;
  sample.stream = demo.stream;
  if (recording) sample.recDuration = demo.recSeconds;
  const std::uint64_t program = (demo.recSeconds / kSecondsPerProgramInput + room.id) % kProgramInputs.size();
  sample.program = std::string(kProgramInputs[program]);
  sample.previewInput = std::string(kProgramInputs[1]);
  if (demo.silent) {
    sample.audioL = kSilentLevel;
    sample.audioR = kSilentLevel;
  } else {
    const double left = base::uniform_in(sources.draw(), 0.12, 0.75);
    const double factor = base::uniform_in(sources.draw(), 0.8, 1.1);
    sample.audioL = left;
    sample.audioR = std::min(left * factor, 1.0);
  }
  sample.audioMuted = false;
  sample.fps = 59.94;
  sample.kbps = base::uniform_in(sources.draw(), 12000.0, 17500.0);
  sample.cpu = base::uniform_in(sources.draw(), 18.0, 46.0);
  sample.demoDisk = demo.diskPct;
  if (recording) {
    const double seconds = static_cast<double>(poll.count()) / 1000.0;
    file_bytes += static_cast<std::uint64_t>(std::floor(seconds * kFileBytesPerSecond));
    sample.demoFile = file_bytes;
  }
  sample.srtDetail.push_back(simulated_srt_row(demo));
  sample.destinationStates = simulated_destinations(room, demo, sources);
  if (demo.stream == OutputState::On) sample.streamChannels.emplace_back(1, !demo.destinationFailure);
  return sample;
}

void ensure_demo_room_state(const PollContext& context, std::uint32_t room_id) {
  context.state->rooms.with_demo_rooms([&](hub::DemoRoomMap& rooms) {
    std::shared_ptr<records::DemoRoomState>& entry = rooms[room_id];
    if (!entry) entry = std::make_shared<records::DemoRoomState>(demo_room_state(room_id));
  });
}

milliseconds run_demo_cycle(const records::Room& room, const PollContext& context, std::uint64_t& file_bytes,
                            const DemoSources& sources) {
  hub::CentralState& state = *context.state;
  // The configuration's reader side is released before the demo rooms are
  // taken: the two are never held together.
  const milliseconds poll = demo_poll_period(
      state.config.read([](const records::Config& config) { return config.settings.pollMs; }));
  const records::DemoRoomState demo = copy_demo_state(state.rooms, room.id);
  records::Sample sample = simulate_demo_reading(room, demo, poll, file_bytes, sources);
  advance_recording(state.rooms, room.id, poll);
  context.evaluate(room.id, std::move(sample));
  return poll;
}

boost::asio::awaitable<void> run_demo_room(records::Room room, PollContext context) {
  DemoSources sources = system_demo_sources();
  co_await run_demo_room(std::move(room), std::move(context), std::move(sources));
}

boost::asio::awaitable<void> run_demo_room(records::Room room, PollContext context, DemoSources sources) {
  ensure_demo_room_state(context, room.id);
  // The file starts again from its first size whenever the task restarts.
  std::uint64_t file_bytes = initial_demo_file_bytes(room.id);
  for (;;) {
    // The pause runs from the hand-over of the reading: a demo cycle does no
    // waiting of its own worth subtracting.
    const milliseconds pause = run_demo_cycle(room, context, file_bytes, sources);
    co_await runtime::sleep_for(pause);
  }
}

}  // namespace tvm::engine
