#pragma once
// The middle stage of a room's evaluation: whether the room is evaluated at
// all, whether it is inside its operating windows, and what is wrong with it
// right now. The checks only describe the present reading; the tracking stage
// decides how long each has lasted and whether it becomes an incident.

#include <optional>
#include <vector>

#include "engine/clock.h"
#include "records/config.h"
#include "records/domain.h"
#include "records/room.h"
#include "records/room_runtime.h"

namespace tvm::engine {

struct RoomChecks {
  // The connection word of a room that is not evaluated (disabled,
  // unsupported or unconfigured); nothing when the room passed. A room that
  // failed has no windows and no checks.
  std::optional<records::Conn> refused;
  // Inside the event's schedule and the room's daily window.
  bool inWindow = false;
  // The event is armed and inWindow holds: only then do incidents open and
  // statistics grow.
  bool armedInWindow = false;
  // What is wrong, in the order the tracking stage takes the keys; each key
  // appears once.
  std::vector<records::ConditionCheck> checks;

  bool passed() const { return !refused.has_value(); }
};

// The configuration test alone: the connection word of a room the central
// cannot or must not evaluate, nothing for a room it evaluates. A
// demonstration runs every enabled room, configured or not. The evaluation
// calls this before it reads the sample into the runtime, since a refused
// room's runtime is not updated.
std::optional<records::Conn> configuration_refusal(const records::Room& room, bool demo);

// The configuration test, the windows at clock.local() and the checks built
// from the runtime just updated from the reading. rt.demo must already hold
// whether the configuration runs in demonstration mode.
RoomChecks build_condition_checks(const records::RoomRuntime& rt, const records::Room& room,
                                  const records::EventCfg& event, const EvalClock& clock);

}  // namespace tvm::engine
