#pragma once
// The engine's ticker: the central's one heartbeat. Each tick follows the
// event's armed state (closing every tracked open incident when alerts stop
// being armed), turns the shared dirty flag into a new state snapshot (and
// publishes one every 15th tick regardless, so a dashboard that missed an
// event catches up), and every 43rd tick saves the room statistics, saves
// config.json again when its latest save failed, and drops login sessions a
// day old.
//
// A tick is a plain call on EngineTicker, so tests drive ticks with a clock
// they move by hand; the task only loops tick and sleep.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "engine/clock.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::engine {

// The pause after each tick's work: ticks are at least this far apart, and a
// slow tick delays the next ones instead of being made up.
inline constexpr std::chrono::milliseconds kTickPause{350};
inline constexpr std::uint64_t kSnapshotEveryTicks = 15;
inline constexpr std::uint64_t kHousekeepingEveryTicks = 43;
inline constexpr std::chrono::seconds kLoginSessionLifetime{86400};

class EngineTicker {
 public:
  // Takes the armed state as it is now and touches no incident, whatever it
  // is: a central that starts outside its schedule closes nothing.
  EngineTicker(hub::CentralState& state, EvalClock clock);

  // One tick, to its end; never waits on anything but the state's locks and
  // the history database.
  void tick();

  std::uint64_t ticks() const { return ticks_; }

 private:
  hub::CentralState& state_;
  EvalClock clock_;
  std::uint64_t ticks_ = 0;
  bool armed_ = false;
};

// The task body: the first tick one pause after the start, then a tick after
// every pause, until the task is cancelled.
boost::asio::awaitable<void> run_engine_ticker(std::shared_ptr<hub::CentralState> state);

}  // namespace tvm::engine
