// Fuzz target for the passive SRT capture: every packet of the machine's
// addresses reaches these readers, sent by anyone on the network. The input
// is a run of records, each one byte that moves the clock on (its square
// times 30 ms: small values step through the 2 s intervals, the largest jump
// past the 1800 s after which idle flows are dropped), one byte of length and that many bytes of a captured
// IPv4 packet. Each packet goes through read_captured_udp for a fixed address and, when it yields a UDP
// packet, into one flow table; the sessions are listed, pruned and turned into rows after every record.
// Invariants: the payload's head lies inside the captured bytes and never exceeds the payload's length, the
// table never holds more than 513 flows, and every figure is a finite number
// with percentages from 0 to 100.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "agent/srt_flows.h"
#include "agent/srt_rows.h"

using namespace tvm::agent;

namespace {

constexpr std::uint32_t kAddress = 0xC0A80A14;  // 192.168.10.20
constexpr std::chrono::milliseconds kClockStep{30};

bool sane_share(double pct) {
  return std::isfinite(pct) && pct >= 0.0 && pct <= 100.0;
}

bool sane_rate(double value) {
  return std::isfinite(value) && value >= 0.0;
}

void check(const CapturedSrtSession& session) {
  if (!sane_rate(session.mbps) || !sane_rate(session.packetsPerS) || !sane_rate(session.nakPerS) ||
      !sane_share(session.lossPct) || !sane_share(session.retransPct) || !sane_rate(session.lastPacketAgeS)) {
    __builtin_trap();
  }
  if (session.rttMs && !sane_rate(*session.rttMs)) __builtin_trap();
  if (session.capacityMbps && !(*session.capacityMbps > 0.0)) __builtin_trap();
  (void)srt_row(session);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // A port list when the first byte is odd, so both listing rules run.
  SrtFlowTable table(!input.empty() && (input[0] & 1) != 0 ? std::vector<std::uint16_t>{9000, 5000}
                                                           : std::vector<std::uint16_t>{});
  SrtClock::time_point now = SrtClock::time_point{} + std::chrono::hours(1);
  std::size_t at = input.empty() ? 0 : 1;
  while (at + 2 <= input.size()) {
    now += input[at] * input[at] * kClockStep;
    const std::size_t length = std::min<std::size_t>(input[at + 1], input.size() - at - 2);
    const std::span<const std::uint8_t> captured = input.subspan(at + 2, length);
    at += 2 + length;

    if (const auto packet = read_captured_udp(captured, kAddress)) {
      if (packet->head.size() > packet->length) __builtin_trap();
      if (!packet->head.empty() &&
          (packet->head.data() < captured.data() ||
           packet->head.data() + packet->head.size() > captured.data() + captured.size())) {
        __builtin_trap();
      }
      track_srt_packet(table, now, *packet);
    }
    {
      const std::lock_guard lock(table.mutex);
      if (table.flows.size() > kSrtMaxFlows + 1) __builtin_trap();
      for (const CapturedSrtSession& session : list_srt_sessions(table, now)) check(session);
    }
    for (const CapturedSrtSession& session : current_srt_sessions(table, now)) check(session);
  }
  return 0;
}
