#include "server/demo_routes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/token.h"
#include "engine/demo_room.h"
#include "hub/central_state.h"
#include "records/requests.h"
#include "server/replies.h"

namespace tvm::server {

namespace {

using records::DemoRoomState;
using records::OutputState;

// The size of a recovered room's free disk, in percent.
constexpr double kRecoveredDiskPct = 72.0;

void recover(DemoRoomState& demo) {
  // Room 0's staged state is every output on and a healthy source; the
  // recording time goes on from where it was.
  DemoRoomState fresh = engine::demo_room_state(0);
  fresh.recSeconds = demo.recSeconds;
  fresh.diskPct = kRecoveredDiskPct;
  demo = fresh;
}

// clang-format off
constexpr std::array kScenarios{
    Scenario{"recordOff", "Gravação interrompida", ScenarioAspect::kRecord,
             [](DemoRoomState& d) { d.rec = OutputState::Off; }},
    Scenario{"recordPause", "Gravação pausada", ScenarioAspect::kRecord,
             [](DemoRoomState& d) { d.rec = OutputState::Paused; }},
    Scenario{"multiOff", "MultiCorder interrompido", ScenarioAspect::kMulti,
             [](DemoRoomState& d) { d.multi = OutputState::Off; }},
    Scenario{"streamOff", "Transmissão parada", ScenarioAspect::kStream,
             [](DemoRoomState& d) { d.stream = OutputState::Off; }},
    Scenario{"streamBad", "Falha em destino de TX", ScenarioAspect::kStream,
             [](DemoRoomState& d) { d.stream = OutputState::On; d.destinationFailure = true; }},
    Scenario{"srtOff", "SRT desconectado", ScenarioAspect::kSrt,
             [](DemoRoomState& d) { d.srt = OutputState::Off; }},
    Scenario{"srtBad", "SRT instável", ScenarioAspect::kSrt,
             [](DemoRoomState& d) { d.srt = OutputState::Warn; }},
    Scenario{"audioSilent", "Silêncio no áudio", ScenarioAspect::kAudio,
             [](DemoRoomState& d) { d.silent = true; }},
    Scenario{"diskLow", "Disco quase cheio", ScenarioAspect::kNone,
             [](DemoRoomState& d) { d.diskPct = 3.2; }},
    Scenario{"offline", "Máquina sem comunicação", ScenarioAspect::kNone,
             [](DemoRoomState& d) { d.online = false; }},
    Scenario{"recover", "Sala restabelecida", ScenarioAspect::kNone, recover},
};
// clang-format on

// The destination a stream scenario gives a room that has none, so a failed
// destination has something to fail.
records::Destination staged_destination() {
  records::Destination destination;
  destination.id = "d" + base::random_token(6);
  destination.name = "YouTube Principal";
  destination.kind = "manual";
  destination.channel = 1;
  destination.url = "";
  destination.required = true;
  return destination;
}

struct ModeAndRoom {
  bool demo = false;
  bool configured = false;
};

// Stages the scenario on the room's state, made from the room's initial
// state on first use.
void stage_on_room(hub::CentralState& state, std::uint32_t room_id, const Scenario& scenario) {
  state.rooms.with_demo_rooms([&](hub::DemoRoomMap& rooms) {
    std::shared_ptr<DemoRoomState>& entry = rooms[room_id];
    if (!entry) entry = std::make_shared<DemoRoomState>(engine::demo_room_state(room_id));
    scenario.stage(*entry);
  });
}

}  // namespace

const Scenario* find_scenario(std::string_view word) {
  const auto it = std::find_if(kScenarios.begin(), kScenarios.end(),
                               [word](const Scenario& s) { return s.word == word; });
  return it == kScenarios.end() ? nullptr : &*it;
}

bool* aspect_flag(records::Monitor& monitor, ScenarioAspect aspect) {
  switch (aspect) {
    case ScenarioAspect::kRecord:
      return &monitor.record;
    case ScenarioAspect::kMulti:
      return &monitor.multi;
    case ScenarioAspect::kStream:
      return &monitor.stream;
    case ScenarioAspect::kSrt:
      return &monitor.srt;
    case ScenarioAspect::kAudio:
      return &monitor.audio;
    case ScenarioAspect::kNone:
      break;
  }
  return nullptr;
}

boost::asio::awaitable<net::Response> handle_demo_scenario(std::shared_ptr<hub::CentralState> state,
                                                           net::Request& request) {
  auto body = take_body<records::ScenarioReq>(request);
  if (!body.ok()) co_return body.error();
  const records::ScenarioReq req = std::move(body).value();

  const ModeAndRoom seen = state->config.read([&](const records::Config& config) {
    const bool configured = std::any_of(config.rooms.begin(), config.rooms.end(),
                                        [&](const records::Room& room) { return room.id == req.roomId; });
    return ModeAndRoom{config.mode == records::Mode::Demo, configured};
  });
  if (!seen.demo) co_return reply_error(400, "cenários só funcionam no modo demonstração");
  const Scenario* scenario = find_scenario(req.scenario);
  if (!scenario) co_return reply_error(400, "cenário desconhecido");

  // Any id gets its answer, but only a configured room keeps a staged state:
  // the map stays as small as the room list whatever ids are posted.
  if (seen.configured) stage_on_room(*state, req.roomId, *scenario);

  records::json::Document reply = records::json::Document::object();
  reply["label"] = std::string(scenario->label);
  if (scenario->aspect == ScenarioAspect::kNone) co_return reply_ok(std::move(reply));

  // The evaluation checks an aspect only when the event and the room both
  // watch it, and a destination only when it is required: switch them on so
  // the staged failure shows on a room that was not watching it.
  const ScenarioAspect aspect = scenario->aspect;
  const std::uint32_t room_id = req.roomId;
  ConfigEdit edit = [aspect, room_id,
                     reply](records::Config& config) -> Expected<ConfigChangeDone, net::Response> {
    *aspect_flag(config.event.monitor, aspect) = true;
    const auto room = std::find_if(config.rooms.begin(), config.rooms.end(),
                                   [room_id](const records::Room& r) { return r.id == room_id; });
    if (room != config.rooms.end()) {
      *aspect_flag(room->expect, aspect) = true;
      if (aspect == ScenarioAspect::kStream && room->destinations.empty()) {
        room->destinations.push_back(staged_destination());
      }
    }
    ConfigChangeDone done;
    done.reply = reply;
    return done;
  };
  co_return co_await change_config(std::move(state), std::move(edit));
}

}  // namespace tvm::server
