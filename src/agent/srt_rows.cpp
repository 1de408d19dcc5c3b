/*
 * Turns one captured SRT session into a row of the sample's SRT list: srt_row copies the label and
 * figures, srt_state picks the row's state from fixed thresholds, and srt_detail writes the
 * one-line summary.
 */
#include "agent/srt_rows.h"

#include <fmt/format.h>

#include "records/domain.h"

namespace tvm::agent {

namespace {

constexpr double kStaleAfterS = 5.0;
constexpr double kIdleBelowMbps = 0.05;
constexpr double kWarnLossPct = 2.0;
constexpr double kWarnRetransPct = 10.0;
constexpr double kWarnRttMs = 400.0;

// Off is tested before warn, so a session whose last packet is 6 s old shows off even with 5 %
// loss; a session with no finished interval has mbps 0 and also reads off.
records::OutputState srt_state(const CapturedSrtSession& session) {
  if (session.lastPacketAgeS > kStaleAfterS || session.mbps < kIdleBelowMbps) {
    return records::OutputState::Off;
  }
  // An unknown RTT (no usable ACK yet) never raises a warning by itself.
  if (session.lossPct > kWarnLossPct || session.retransPct > kWarnRetransPct ||
      (session.rttMs && *session.rttMs > kWarnRttMs)) {
    return records::OutputState::Warn;
  }
  return records::OutputState::On;
}

std::string srt_detail(const CapturedSrtSession& session) {
  std::string detail = fmt::format("{} {} · {:.1f} Mbps", session.direction, session.peer, session.mbps);
  if (session.rttMs) detail += fmt::format(" · RTT {:.0f} ms", *session.rttMs);
  detail += fmt::format(" · perda {:.2f}% · retrans {:.1f}%", session.lossPct, session.retransPct);
  if (session.nakPerS > 0.0) detail += fmt::format(" · NAK {:.1f}/s", session.nakPerS);
  return detail;
}

}  // namespace

records::SrtRt srt_row(const CapturedSrtSession& session) {
  records::SrtRt row;
  row.name = session.label;
  row.state = srt_state(session);
  row.detail = srt_detail(session);
  row.source = "captura";
  row.mbps = session.mbps;
  row.lossPct = session.lossPct;
  row.retransPct = session.retransPct;
  row.rttMs = session.rttMs;
  return row;
}

}  // namespace tvm::agent
