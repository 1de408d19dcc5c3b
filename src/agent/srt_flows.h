#pragma once
// What the passive SRT capture learns from the packets it sees: one flow per
// (local port, remote address, remote port), the figures the SRT packets
// themselves reveal, and the sessions a sample lists. No socket here: the
// capture threads hand every UDP packet of their address to
// track_srt_packet; the central session lists the table at every sample.
// Everything read from a packet is hostile network data: every read is
// bounds-checked against the bytes actually captured.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/srt_rows.h"

namespace tvm::agent {

using SrtClock = std::chrono::steady_clock;

// A new flow is accepted only while the table holds this many or fewer, so
// it never holds more than kSrtMaxFlows + 1.
inline constexpr std::size_t kSrtMaxFlows = 512;
inline constexpr std::chrono::seconds kSrtInterval{2};
// The central session drops flows idle this long.
inline constexpr std::chrono::seconds kSrtIdleFlow{1800};

enum class SrtDirection : std::uint8_t { kNone, kReceived, kSent };

struct SrtFlowKey {
  std::uint16_t localPort = 0;
  std::uint32_t remoteAddress = 0;  // IPv4, host order
  std::uint16_t remotePort = 0;
  bool operator==(const SrtFlowKey&) const = default;
};

struct SrtFlowKeyHash {
  std::size_t operator()(const SrtFlowKey& key) const noexcept;
};

struct SrtFlow {
  // Totals.
  std::uint64_t srtPackets = 0;  // data and control
  std::uint64_t notSrtPackets = 0;
  std::uint64_t dataPackets = 0;
  std::uint64_t inOrderPackets = 0;
  // The current interval's counters.
  std::uint64_t intervalData = 0;
  std::uint64_t intervalBytes = 0;  // UDP payload, SRT header included
  std::uint64_t intervalRetrans = 0;
  std::uint64_t intervalLost = 0;
  std::uint64_t intervalNaks = 0;

  bool confirmed = false;
  SrtDirection direction = SrtDirection::kNone;  // of the last data packet
  std::optional<std::uint32_t> lastSequence;     // 31 bits
  std::optional<double> rttMs;                   // from the last usable ACK
  std::optional<double> rttVarMs;
  std::optional<double> capacityMbps;
  SrtClock::time_point lastPacket{};
  std::optional<SrtClock::time_point> intervalStart;

  // The figures of the last finished interval (none until one ends).
  struct Figures {
    double mbps = 0.0;
    double packetsPerS = 0.0;
    double lossPct = 0.0;
    double retransPct = 0.0;
    double nakPerS = 0.0;
  };
  std::optional<Figures> figures;
};

// Shared by the threads of one capture and the central session. The port
// list never changes after creation (it is read without the lock).
struct SrtFlowTable {
  explicit SrtFlowTable(std::vector<std::uint16_t> watched_ports) : ports(std::move(watched_ports)) {}
  const std::vector<std::uint16_t> ports;  // empty: every port
  std::mutex mutex;
  std::unordered_map<SrtFlowKey, SrtFlow, SrtFlowKeyHash> flows;  // under `mutex`
};

// One UDP packet of the watched address, as the capture hands it over.
struct SrtPacket {
  std::uint16_t localPort = 0;
  std::uint32_t remoteAddress = 0;  // host order
  std::uint16_t remotePort = 0;
  SrtDirection direction = SrtDirection::kReceived;  // kReceived or kSent
  // The start of the UDP payload as captured (the capture keeps only the
  // first bytes of each packet).
  std::span<const std::uint8_t> head;
  // The payload's real length, from the IP and UDP headers.
  std::size_t length = 0;
};

// Reads one captured IPv4 packet (from its IP header on) seen on an
// interface that carries `address` (host order): the UDP packet to or from
// that address, or nothing (not IPv4, not UDP, a fragment other than the
// first, headers cut short or inconsistent, neither end is the address).
std::optional<SrtPacket> read_captured_udp(std::span<const std::uint8_t> packet, std::uint32_t address);

// Updates the table with one packet seen at `now`. Packets of ports outside
// a non-empty port list are dropped before the lock is taken.
void track_srt_packet(SrtFlowTable& table, SrtClock::time_point now, const SrtPacket& packet);

// The sessions worth showing (confirmed flows; with a port list, also flows
// of more than 20 SRT packets), in the map's order. The caller holds the
// table's mutex.
std::vector<CapturedSrtSession> list_srt_sessions(const SrtFlowTable& table, SrtClock::time_point now);

// Takes the table's mutex, drops the flows idle for kSrtIdleFlow or longer
// and lists the rest ordered by local port, then by peer text byte by byte.
std::vector<CapturedSrtSession> current_srt_sessions(SrtFlowTable& table, SrtClock::time_point now);

// The port numbers in a list typed by the operator: pieces separated by
// white space or commas, each a decimal 0..65535 (a leading "+" allowed);
// every other piece is skipped silently.
std::vector<std::uint16_t> split_list_tokens(std::string_view text);

}  // namespace tvm::agent
