#include "agent/srt_flows.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "base/text.h"
#include "base/utf8.h"
#include "sources/local_networks.h"

namespace tvm::agent {

namespace {

// SRT's own header: every SRT packet carries at least these bytes.
constexpr std::size_t kSrtHeaderBytes = 16;
// The data packet's flags byte, right after the sequence word.
constexpr std::size_t kDataFlagsByte = 4;
constexpr std::uint8_t kRetransmittedFlag = 0x04;

constexpr std::uint32_t kControlBit = 0x8000'0000U;
constexpr std::uint32_t kSequenceMask = 0x7FFF'FFFFU;
constexpr std::uint32_t kControlTypeMask = 0x7FFF;
constexpr std::uint32_t kLastNumberedControlType = 7;
constexpr std::uint32_t kUserDefinedControlType = 0x7FFF;
constexpr std::uint32_t kHandshakeType = 0;
constexpr std::uint32_t kAckType = 2;
constexpr std::uint32_t kNakType = 3;

// A full ACK carries the receiver's RTT, its variance and the link capacity
// it estimates; a "light" ACK is shorter and carries none of them.
constexpr std::size_t kFullAckBytes = 44;
constexpr std::size_t kAckRttAt = 20;
constexpr std::size_t kAckRttVarAt = 24;
constexpr std::size_t kAckCapacityAt = 36;
// A handshake this long is an SRT (UDT version 4/5) handshake, not a stray
// datagram whose top bit happens to be set.
constexpr std::size_t kHandshakeBytes = 64;

// RTTs outside this range (µs) are a receiver that has not measured yet (0)
// or nonsense; the last sane value is kept instead.
constexpr std::uint32_t kMinRttUs = 1;
constexpr std::uint32_t kMaxRttUs = 9'999'999;
// The capacity comes in packets per second; SRT's payload is 1316 bytes.
constexpr double kSrtPayloadBytes = 1316.0;

// A jump of more than this many sequence numbers (or none) is a restarted
// sender or a reordering past any loss the receiver would report: it counts
// nothing and keeps the last sequence, so one stray packet does not throw
// the flow off its track.
constexpr std::uint32_t kLargestGap = 99'999;

// Confirmation without a handshake: enough packets in order, most of the
// data in order, and barely any datagrams that are not SRT at all.
constexpr std::uint64_t kConfirmInOrder = 50;

// Listing an unconfirmed flow of a watched port takes this many SRT packets.
constexpr std::uint64_t kListedUnconfirmedPackets = 20;

constexpr std::size_t kIpv4HeaderBytes = 20;
constexpr std::size_t kUdpHeaderBytes = 8;
constexpr std::uint8_t kUdpProtocol = 17;
constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kFragmentOffsetMask = 0x1FFF;

std::uint16_t read_be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

std::uint32_t read_be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

bool known_control_type(std::uint32_t type) {
  return type <= kLastNumberedControlType || type == kUserDefinedControlType;
}

// An ACK's figures; false when the captured bytes stop before them.
bool take_ack(SrtFlow& flow, std::span<const std::uint8_t> head) {
  if (head.size() < kAckCapacityAt + 4) return false;
  const std::uint32_t rtt = read_be32(head, kAckRttAt);
  const std::uint32_t variance = read_be32(head, kAckRttVarAt);
  const std::uint32_t capacity = read_be32(head, kAckCapacityAt);
  if (rtt >= kMinRttUs && rtt <= kMaxRttUs) {
    flow.rttMs = rtt / 1000.0;
    flow.rttVarMs = variance / 1000.0;
  }
  if (capacity != 0) flow.capacityMbps = capacity * kSrtPayloadBytes * 8.0 / 1e6;
  return true;
}

void take_data(SrtFlow& flow, const SrtPacket& packet, std::uint32_t word, bool retransmitted) {
  flow.intervalBytes += packet.length;
  flow.srtPackets += 1;
  flow.direction = packet.direction;
  flow.dataPackets += 1;
  flow.intervalData += 1;
  if (retransmitted) {
    flow.intervalRetrans += 1;
  } else {
    const std::uint32_t sequence = word & kSequenceMask;
    bool advance = true;
    if (flow.lastSequence) {
      const std::uint32_t gap = (sequence - *flow.lastSequence) & kSequenceMask;
      if (gap == 1) {
        flow.inOrderPackets += 1;
      } else if (gap >= 2 && gap <= kLargestGap) {
        flow.intervalLost += gap - 1;
      } else {
        advance = false;
      }
    }
    if (advance) flow.lastSequence = sequence;
  }
  if (!flow.confirmed && flow.inOrderPackets >= kConfirmInOrder &&
      flow.inOrderPackets * 10 >= flow.dataPackets * 8 && flow.notSrtPackets * 50 < flow.srtPackets) {
    flow.confirmed = true;
  }
}

// Ends the interval once kSrtInterval has run out: the figures are those of
// the packets seen since its start, over the time really elapsed (a flow
// that paused longer than the interval shows the pause as a lower rate).
void close_interval(SrtFlow& flow, SrtClock::time_point now) {
  if (!flow.intervalStart) flow.intervalStart = now;
  if (now - *flow.intervalStart < kSrtInterval) return;
  const double elapsed = std::chrono::duration<double>(now - *flow.intervalStart).count();
  SrtFlow::Figures figures;
  figures.mbps = static_cast<double>(flow.intervalBytes) * 8.0 / 1e6 / elapsed;
  figures.packetsPerS = static_cast<double>(flow.intervalData) / elapsed;
  // Retransmissions are counted within the data packets, so never more.
  const std::uint64_t expected = flow.intervalData - flow.intervalRetrans + flow.intervalLost;
  figures.lossPct =
      expected == 0 ? 0.0 : static_cast<double>(flow.intervalLost) * 100.0 / static_cast<double>(expected);
  figures.retransPct = flow.intervalData == 0 ? 0.0
                                              : static_cast<double>(flow.intervalRetrans) * 100.0 /
                                                    static_cast<double>(flow.intervalData);
  figures.nakPerS = static_cast<double>(flow.intervalNaks) / elapsed;
  flow.figures = figures;
  flow.intervalStart = now;
  flow.intervalData = 0;
  flow.intervalBytes = 0;
  flow.intervalRetrans = 0;
  flow.intervalLost = 0;
  flow.intervalNaks = 0;
}

// One packet's effect on its flow. Returns false for a packet that is not
// SRT (too short, an unknown control type, or the bytes to read were not
// captured): such packets leave the interval alone.
bool take_packet(SrtFlow& flow, const SrtPacket& packet) {
  // Bytes past the payload's length (padding of a short frame) are not part
  // of it.
  const std::span<const std::uint8_t> head = packet.head.first(std::min(packet.head.size(), packet.length));
  if (packet.length < kSrtHeaderBytes || head.size() < 4) return false;
  const std::uint32_t word = read_be32(head, 0);
  if ((word & kControlBit) == 0) {
    if (head.size() <= kDataFlagsByte) return false;
    take_data(flow, packet, word, (head[kDataFlagsByte] & kRetransmittedFlag) != 0);
    return true;
  }
  const std::uint32_t type = (word >> 16) & kControlTypeMask;
  if (!known_control_type(type)) return false;
  if (type == kAckType && packet.length >= kFullAckBytes) {
    if (!take_ack(flow, head)) return false;
  } else if (type == kNakType) {
    flow.intervalNaks += 1;
  } else if (type == kHandshakeType && packet.length >= kHandshakeBytes) {
    flow.confirmed = true;
  }
  flow.srtPackets += 1;
  return true;
}

CapturedSrtSession session_of(const SrtFlowKey& key, const SrtFlow& flow, SrtClock::time_point now) {
  const bool sent = flow.direction == SrtDirection::kSent;
  const std::string remote = sources::dotted_ipv4(key.remoteAddress);
  CapturedSrtSession session;
  session.label = fmt::format("SRT :{} {} {}", key.localPort, sent ? "⇒" : "⇐", remote);
  session.direction = sent ? "enviando" : "recebendo";
  session.peer = fmt::format("{}:{}", remote, key.remotePort);
  session.localPort = key.localPort;
  session.lastPacketAgeS = std::chrono::duration<double>(now - flow.lastPacket).count();
  if (flow.figures) {
    session.mbps = flow.figures->mbps;
    session.packetsPerS = flow.figures->packetsPerS;
    session.lossPct = flow.figures->lossPct;
    session.retransPct = flow.figures->retransPct;
    session.nakPerS = flow.figures->nakPerS;
  }
  session.rttMs = flow.rttMs;
  session.rttVarMs = flow.rttVarMs;
  session.capacityMbps = flow.capacityMbps;
  return session;
}

}  // namespace

std::size_t SrtFlowKeyHash::operator()(const SrtFlowKey& key) const noexcept {
  const std::uint64_t packed = (std::uint64_t{key.remoteAddress} << 32) |
                               (std::uint64_t{key.localPort} << 16) | std::uint64_t{key.remotePort};
  return std::hash<std::uint64_t>{}(packed);
}

std::optional<SrtPacket> read_captured_udp(std::span<const std::uint8_t> packet, std::uint32_t address) {
  if (packet.size() < kIpv4HeaderBytes || (packet[0] >> 4) != 4 || packet[9] != kUdpProtocol) {
    return std::nullopt;
  }
  const std::size_t header = std::size_t{packet[0] & 0x0FU} * 4;
  if (header < kIpv4HeaderBytes || packet.size() < header + kUdpHeaderBytes) return std::nullopt;
  // Only the first fragment carries the UDP header; the others would be
  // read as garbage ports and payloads.
  const std::uint16_t fragment = read_be16(packet, 6);
  if ((fragment & kFragmentOffsetMask) != 0) return std::nullopt;
  const std::size_t total = read_be16(packet, 2);
  const std::size_t udp_length = read_be16(packet, header + 4);
  if (total < header + kUdpHeaderBytes || udp_length < kUdpHeaderBytes) return std::nullopt;

  SrtPacket out;
  // A first fragment holds only part of the datagram; the UDP header still
  // tells the whole payload's length.
  out.length = (fragment & kMoreFragments) != 0 ? udp_length - kUdpHeaderBytes
                                                : std::min(udp_length, total - header) - kUdpHeaderBytes;
  const std::span<const std::uint8_t> after = packet.subspan(header + kUdpHeaderBytes);
  out.head = after.first(std::min(after.size(), out.length));

  const std::uint32_t source = read_be32(packet, 12);
  const std::uint32_t destination = read_be32(packet, 16);
  const std::uint16_t source_port = read_be16(packet, header);
  const std::uint16_t destination_port = read_be16(packet, header + 2);
  if (destination == address) {
    out.direction = SrtDirection::kReceived;
    out.localPort = destination_port;
    out.remoteAddress = source;
    out.remotePort = source_port;
  } else if (source == address) {
    out.direction = SrtDirection::kSent;
    out.localPort = source_port;
    out.remoteAddress = destination;
    out.remotePort = destination_port;
  } else {
    return std::nullopt;
  }
  return out;
}

void track_srt_packet(SrtFlowTable& table, SrtClock::time_point now, const SrtPacket& packet) {
  if (!table.ports.empty() &&
      std::find(table.ports.begin(), table.ports.end(), packet.localPort) == table.ports.end()) {
    return;
  }
  const std::lock_guard lock(table.mutex);
  const SrtFlowKey key{packet.localPort, packet.remoteAddress, packet.remotePort};
  auto found = table.flows.find(key);
  if (found == table.flows.end()) {
    if (table.flows.size() > kSrtMaxFlows) return;
    found = table.flows.emplace(key, SrtFlow{}).first;
  }
  SrtFlow& flow = found->second;
  flow.lastPacket = now;
  if (!take_packet(flow, packet)) {
    flow.notSrtPackets += 1;
    return;
  }
  close_interval(flow, now);
}

std::vector<CapturedSrtSession> list_srt_sessions(const SrtFlowTable& table, SrtClock::time_point now) {
  std::vector<CapturedSrtSession> sessions;
  for (const auto& [key, flow] : table.flows) {
    if (flow.confirmed || (!table.ports.empty() && flow.srtPackets > kListedUnconfirmedPackets)) {
      sessions.push_back(session_of(key, flow, now));
    }
  }
  return sessions;
}

std::vector<CapturedSrtSession> current_srt_sessions(SrtFlowTable& table, SrtClock::time_point now) {
  std::vector<CapturedSrtSession> sessions;
  {
    const std::lock_guard lock(table.mutex);
    std::erase_if(table.flows,
                  [now](const auto& entry) { return now - entry.second.lastPacket >= kSrtIdleFlow; });
    sessions = list_srt_sessions(table, now);
  }
  std::sort(sessions.begin(), sessions.end(), [](const CapturedSrtSession& a, const CapturedSrtSession& b) {
    return std::tie(a.localPort, a.peer) < std::tie(b.localPort, b.peer);
  });
  return sessions;
}

std::vector<std::uint16_t> split_list_tokens(std::string_view text) {
  std::vector<std::uint16_t> ports;
  const auto take = [&](std::string_view piece) {
    if (const auto port = base::parse_unsigned_decimal<std::uint16_t>(base::trim_unicode(piece))) {
      ports.push_back(*port);
    }
  };
  std::size_t begin = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const base::DecodedUtf8 d = base::decode_utf8(text, at);
    const std::size_t length = d.length == 0 ? 1 : d.length;
    if (d.length != 0 && (d.code_point == ',' || base::is_unicode_space(d.code_point))) {
      take(text.substr(begin, at - begin));
      begin = at + length;
    }
    at += length;
  }
  take(text.substr(begin));
  return ports;
}

}  // namespace tvm::agent
