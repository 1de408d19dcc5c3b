#pragma once
// The pings of one central session and the link figures they give: round
// trip, jitter and loss, measured by the agent from its own pings and the
// central's pongs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "records/live.h"

namespace tvm::agent {

using SessionClock = std::chrono::steady_clock;

struct PingRecord {
  SessionClock::time_point sentAt;
  std::uint64_t id = 0;
  std::optional<double> rttMs;  // set by the pong
};

// The newest pings of a session, at most kMaxPings; ids count from 1.
class PingLog {
 public:
  static constexpr std::size_t kMaxPings = 30;

  // Records a ping sent at `now`; its id.
  std::uint64_t add(SessionClock::time_point now);
  // The pong of `id` handled at `now`: the first record with that id gets
  // its round trip (a later pong for the same id overwrites it). An id that
  // matches no record changes nothing.
  void answer(std::uint64_t id, SessionClock::time_point now);
  // Pings without a pong sent more than `age` before `now`.
  std::size_t unanswered_older_than(SessionClock::time_point now, SessionClock::duration age) const;

  const std::deque<PingRecord>& records() const { return records_; }

 private:
  std::uint64_t counter_ = 0;
  std::deque<PingRecord> records_;
};

// Figures over the pings in sending order. A ping is settled once it has its
// round trip, or once it waited more than `settle_after` without one (then
// it counts as lost). Without a round trip or a settled ping: nothing.
std::optional<records::LinkRt> link_figures(const std::deque<PingRecord>& pings, SessionClock::time_point now,
                                            SessionClock::duration settle_after);

}  // namespace tvm::agent
