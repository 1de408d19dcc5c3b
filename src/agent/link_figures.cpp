/*
 * Keeps a bounded log of one session's pings and turns it into link figures. add numbers each ping
 * and drops the oldest beyond kMaxPings, answer stamps the round trip of the matching pong, and
 * unanswered_older_than counts overdue pings. link_figures averages the round trips, takes jitter
 * as the mean step between consecutive round trips, and takes loss as lost pings over settled
 * ones.
 */
#include "agent/link_figures.h"

#include <cmath>
#include <vector>

namespace tvm::agent {

std::uint64_t PingLog::add(SessionClock::time_point now) {
  ++counter_;
  records_.push_back(PingRecord{now, counter_, std::nullopt});
  while (records_.size() > kMaxPings) records_.pop_front();
  return counter_;
}

void PingLog::answer(std::uint64_t id, SessionClock::time_point now) {
  for (PingRecord& record : records_) {
    if (record.id != id) continue;
    record.rttMs = std::chrono::duration<double, std::milli>(now - record.sentAt).count();
    return;
  }
}

std::size_t PingLog::unanswered_older_than(SessionClock::time_point now, SessionClock::duration age) const {
  std::size_t count = 0;
  for (const PingRecord& record : records_) {
    if (!record.rttMs && now - record.sentAt > age) ++count;
  }
  return count;
}

std::optional<records::LinkRt> link_figures(const std::deque<PingRecord>& pings, SessionClock::time_point now,
                                            SessionClock::duration settle_after) {
  std::vector<double> trips;
  std::size_t settled = 0;
  std::size_t lost = 0;
  for (const PingRecord& ping : pings) {
    if (ping.rttMs) {
      trips.push_back(*ping.rttMs);
      ++settled;
    } else if (now - ping.sentAt > settle_after) {
      ++settled;
      ++lost;
    }
  }
  if (trips.empty() || settled == 0) return std::nullopt;
  records::LinkRt figures;
  double sum = 0.0;
  for (double trip : trips) sum += trip;
  figures.rttMs = sum / static_cast<double>(trips.size());
  if (trips.size() > 1) {
    double steps = 0.0;
    // Example: round trips 10, 14 and 11 ms give steps of 4 and 3, so jitter is 3.5 ms and the
    // mean is 35/3 ms.
    for (std::size_t i = 1; i < trips.size(); ++i) steps += std::fabs(trips[i] - trips[i - 1]);
    figures.jitterMs = steps / static_cast<double>(trips.size() - 1);
  }
  // Example: three answered pings and one overdue give 4 settled and 1 lost, so 25%.
  figures.lossPct = static_cast<double>(lost) * 100.0 / static_cast<double>(settled);
  return figures;
}

}  // namespace tvm::agent
