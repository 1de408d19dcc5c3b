#pragma once
// The demonstration scenarios: in demo mode the operator stages a failure or
// a recovery on one room by changing that room's simulated source; the
// readings that follow carry it, and the engine makes conditions, incidents
// and alerts of them as of a real source.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string_view>

#include "net/router.h"
#include "records/demo_room.h"
#include "records/room.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

// The watched aspect a scenario needs switched on to be seen, if any.
enum class ScenarioAspect { kNone, kRecord, kMulti, kStream, kSrt, kAudio };

struct Scenario {
  std::string_view word;
  std::string_view label;
  ScenarioAspect aspect;
  void (*stage)(records::DemoRoomState&);
};

// The scenario of that exact word (case-sensitive); nothing for another.
const Scenario* find_scenario(std::string_view word);

// The aspect's member of a Monitor; nothing for kNone.
bool* aspect_flag(records::Monitor& monitor, ScenarioAspect aspect);

// POST /api/demo/scenario with ScenarioReq: {"label":...,"ok":true}; 400
// "cenários só funcionam no modo demonstração" outside demo mode, 400
// "cenário desconhecido" for another word. The staged state is kept only for
// a configured room, so ids that name no room leave nothing behind. No audit
// row.
boost::asio::awaitable<net::Response> handle_demo_scenario(std::shared_ptr<hub::CentralState> state,
                                                           net::Request& request);

}  // namespace tvm::server
