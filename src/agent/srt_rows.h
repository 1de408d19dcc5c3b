#pragma once
// What the SRT capture hands a sample: the captured sessions' figures, and
// the row each of them becomes in the sample's SRT list.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/live.h"

namespace tvm::agent {

// One SRT session seen by the capture.
struct CapturedSrtSession {
  std::string label;
  std::string direction;  // "recebendo" or "enviando"
  std::string peer;       // address:port
  std::uint16_t localPort = 0;
  double lastPacketAgeS = 0.0;  // 999 when no packet came
  // The last finished interval's figures (0 until one ends).
  double mbps = 0.0;
  double packetsPerS = 0.0;
  double lossPct = 0.0;
  double retransPct = 0.0;
  double nakPerS = 0.0;
  // From the last usable ACK the receiver sent.
  std::optional<double> rttMs;
  std::optional<double> rttVarMs;
  std::optional<double> capacityMbps;
};

// What the running capture gives one sample: its sessions, and its text for
// the machine status ("ativa em ...", its error, "iniciando").
struct SrtCaptureReading {
  std::vector<CapturedSrtSession> sessions;
  std::optional<std::string> text;
};

// The session as a row of the sample's SRT list (source "captura"): "off"
// when its last packet is more than 5 s old or it carries under 0.05 Mbps,
// "warn" past 2 % loss, 10 % retransmissions or a known RTT of 400 ms,
// else "on".
records::SrtRt srt_row(const CapturedSrtSession& session);

}  // namespace tvm::agent
