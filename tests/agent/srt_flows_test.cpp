// The passive SRT capture's flow table without a socket: synthesised SRT
// payloads (data, ACK, NAK, handshake) fed to track_srt_packet on an injected
// clock, captured IPv4/UDP packets read by read_captured_udp, the sessions a
// sample lists and the port list the operator types.

#include "agent/srt_flows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvm::agent {
namespace {

using namespace std::chrono_literals;

using SrtBytes = std::vector<std::uint8_t>;

// The capture's own address in these tests: read_captured_udp takes it to tell direction, a packet
// to it being received and one from it sent, with the far end's address and port kept as the
// flow's remote side.
constexpr std::uint32_t kSrtLocalAddress = 0x0A000002;  // 10.0.0.2
constexpr std::uint32_t kSrtPeerAddress = 0x0A000007;   // 10.0.0.7
constexpr std::uint16_t kSrtLocalPort = 9000;
constexpr std::uint16_t kSrtPeerPort = 5000;
// A full data packet's payload length as the capture sees it: 1316 bytes after the 16-byte SRT
// header, 1332 in all, the size IntervalFiguresOnTheClock counts toward the rate.
constexpr std::size_t kSrtFullData = 1316 + 16;
// The 31 bits a data packet's sequence may use; srt_data masks with it so the first word's top bit
// stays clear, which marks data, and the sequence steps wrap from this value to 0.
constexpr std::uint32_t kSrtTopSequence = 0x7FFF'FFFF;
// Every time in these tests is an offset from this fixed point an hour past the clock's epoch, so
// no result depends on the running clock.
const SrtClock::time_point kSrtT0 = SrtClock::time_point{} + 1h;

// Writes most significant byte first, the network order the parser reads: 0x80020000 at 0 gives 80
// 02 00 00.
void put_be32(SrtBytes& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

void put_be16(SrtBytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// A data packet: sequence in the first word, flags in byte 4, the rest filled with 0xAB. The size
// is the payload's length; 15 makes a datagram too short to be SRT, while
// TruncatedHeadsAreNeverReadPast shows a parser needs 5 bytes to see the flags.
SrtBytes srt_data(std::uint32_t sequence, bool retransmitted = false, std::size_t size = kSrtFullData) {
  SrtBytes bytes(size, 0xAB);
  put_be32(bytes, 0, sequence & kSrtTopSequence);
  bytes[4] = retransmitted ? 0xC4 : 0xC0;  // first and last of a message, and the flag
  return bytes;
}

// A control packet: top bit set and the type in bits 16 to 30, so type 2 gives the word
// 0x80020000; every other byte is zero. The tests take types 0 to 7 and 0x7FFF as SRT, 8 and
// 0x7FFE not.
SrtBytes srt_control(std::uint32_t type, std::size_t size = 16) {
  SrtBytes bytes(size, 0);
  put_be32(bytes, 0, 0x8000'0000U | (type << 16));
  return bytes;
}

// An ACK with RTT and its variance in microseconds at bytes 20 and 24 and the capacity in packets
// a second at 36. The 44-byte default is a full ACK; the tests expect a 43-byte ACK to carry no
// figures, and a capture cut before byte 40 to make it not SRT at all.
SrtBytes srt_ack(std::uint32_t rtt_us, std::uint32_t variance_us, std::uint32_t capacity_pps,
                 std::size_t size = 44) {
  SrtBytes bytes = srt_control(2, size);
  put_be32(bytes, 20, rtt_us);
  put_be32(bytes, 24, variance_us);
  put_be32(bytes, 36, capacity_pps);
  return bytes;
}

// One table and its clock; packets go to one flow unless told otherwise.
struct SrtFeed {
  // The port list the table filters by; empty lets every port in (PortListFiltersBeforeTheLock),
  // while only ports named in it list unconfirmed flows
  // (WatchedPortsListUnconfirmedFlowsPastTwentyPackets).
  explicit SrtFeed(std::vector<std::uint16_t> ports = {}) : table(std::move(ports)) {}

  // The payload as the capture hands it: `captured` bytes kept of it (all by
  // default), in a block of exactly that size, so a read past them is caught.
  void send(const SrtBytes& payload, std::size_t captured = std::numeric_limits<std::size_t>::max(),
            std::uint16_t local_port = kSrtLocalPort, std::uint16_t remote_port = kSrtPeerPort,
            SrtDirection direction = SrtDirection::kReceived) {
    const SrtBytes head(payload.begin(),
                        payload.begin() + static_cast<std::ptrdiff_t>(std::min(captured, payload.size())));
    SrtPacket packet;
    packet.localPort = local_port;
    packet.remoteAddress = kSrtPeerAddress;
    packet.remotePort = remote_port;
    packet.direction = direction;
    packet.head = head;
    // The length stays the whole payload's even when fewer bytes were kept: rates count it, while
    // parsing reads only head.
    packet.length = payload.size();
    // The feed takes no lock around this call; PortListFiltersBeforeTheLock relies on a packet of
    // an unlisted port being dropped before any lock is taken.
    track_srt_packet(table, now, packet);
  }

  // Consecutive full data packets first, first + 1, … first + count − 1, all at the same instant.
  void send_sequences(std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) send(srt_data(first + i));
  }

  // at() throws when the key has no flow, so a test that expected one fails instead of reading an
  // entry made on the spot; the key is local port, peer address and remote port.
  SrtFlow& flow(std::uint16_t local_port = kSrtLocalPort, std::uint16_t remote_port = kSrtPeerPort) {
    return table.flows.at(SrtFlowKey{local_port, kSrtPeerAddress, remote_port});
  }

  // list_srt_sessions runs here under the table's lock, while current_srt_sessions in
  // CurrentSessionsPruneIdleFlowsAndSort is called with none held.
  std::vector<CapturedSrtSession> listed() {
    const std::lock_guard lock(table.mutex);
    return list_srt_sessions(table, now);
  }

  SrtFlowTable table;
  SrtClock::time_point now = kSrtT0;
};

// The rule the cases trace: the step is (new − last) modulo 2^31; 1 is in order, 2 to 99,999
// counts step − 1 lost and moves on, 0 or 100,000 and above (going back included) counts nothing
// and keeps the last sequence. Retransmitted packets count only as retransmissions. At the wrap, 5
// after 2^31 − 1 steps 6 and loses 5.
TEST(SrtFlows, SequenceGapsRetransmissionsAndTheWrap) {
  struct Step {
    std::uint32_t sequence;
    bool retransmitted = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t inOrder;
    std::uint64_t lost;
    std::uint64_t retrans;
    std::uint32_t last;
  };
  // 200,000 after 90 steps 199,910, past the bound, so the flow stays at 90 and 91 then steps 1
  // again.
  const Case cases[] = {
      {"first packet only sets the sequence", {{7}}, 0, 0, 0, 7},
      {"in order", {{1}, {2}, {3}}, 2, 0, 0, 3},
      {"100 after 90 loses 9", {{90}, {100}}, 0, 9, 0, 100},
      {"200000 after 90 counts nothing and keeps 90", {{90}, {200'000}}, 0, 0, 0, 90},
      {"then 91 is in order again", {{90}, {200'000}, {91}}, 1, 0, 0, 91},
      {"gap 99999 is still loss", {{1}, {100'000}}, 0, 99'998, 0, 100'000},
      {"gap 100000 is not", {{1}, {100'001}}, 0, 0, 0, 1},
      {"a repeat (gap 0) counts nothing", {{5}, {5}, {6}}, 1, 0, 0, 6},
      {"going back is a huge gap", {{10}, {9}}, 0, 0, 0, 10},
      {"2^31-1 then 0 is in order", {{kSrtTopSequence}, {0}}, 1, 0, 0, 0},
      {"2^31-1 then 5 loses 5", {{kSrtTopSequence}, {5}}, 0, 5, 0, 5},
      {"a retransmission skips the sequence step", {{1}, {50, true}, {2}}, 1, 0, 1, 2},
      {"a retransmission first leaves no sequence", {{50, true}, {2}, {3}}, 1, 0, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SrtFeed feed;
    for (const Step& step : c.steps) feed.send(srt_data(step.sequence, step.retransmitted));
    const SrtFlow& flow = feed.flow();
    EXPECT_EQ(flow.dataPackets, c.steps.size());
    EXPECT_EQ(flow.srtPackets, c.steps.size());
    EXPECT_EQ(flow.inOrderPackets, c.inOrder);
    EXPECT_EQ(flow.intervalLost, c.lost);
    EXPECT_EQ(flow.intervalRetrans, c.retrans);
    ASSERT_TRUE(flow.lastSequence.has_value());
    EXPECT_EQ(*flow.lastSequence, c.last);
    // Data packets take the direction they came with, here the feed's default.
    EXPECT_EQ(flow.direction, SrtDirection::kReceived);
  }
}

// Rules the cases trace: an RTT is taken only from 1 to 9,999,999 µs and its variance only with
// it, so a refused RTT of 0 keeps 2 ms despite 9000 µs; a capacity of 0 keeps the last. Capacity
// turns packets a second into Mbps at 1316 bytes each: 1000 × 1316 × 8 / 1e6 gives 10.528, 500
// gives 5.264.
TEST(SrtFlows, AckRoundTripBoundsAndCapacity) {
  struct Case {
    const char* name;
    SrtBytes ack;
    std::optional<double> rtt;  // after a first ACK of 20 ms (variance 2 ms)
    std::optional<double> variance;
    std::optional<double> capacity;  // after a first ACK of 1000 packets/s
  };
  const Case cases[] = {
      {"RTT 0 leaves it", srt_ack(0, 9000, 0), 20.0, 2.0, 10.528},
      {"RTT 10,000,000 leaves it", srt_ack(10'000'000, 9000, 0), 20.0, 2.0, 10.528},
      {"RTT 1 is taken", srt_ack(1, 3, 0), 0.001, 0.003, 10.528},
      {"RTT 9,999,999 is taken", srt_ack(9'999'999, 4000, 0), 9999.999, 4.0, 10.528},
      {"a new capacity", srt_ack(0, 0, 500), 20.0, 2.0, 5.264},
      {"a light ACK carries no figures", srt_ack(30'000, 1000, 500, 43), 20.0, 2.0, 10.528},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SrtFeed feed;
    // The first ACK sets 20 ms, 2 ms and 1000 packets a second, the figures each case starts from.
    feed.send(srt_ack(20'000, 2000, 1000));
    feed.send(c.ack);
    const SrtFlow& flow = feed.flow();
    EXPECT_EQ(flow.srtPackets, 2U);
    EXPECT_EQ(flow.notSrtPackets, 0U);
    ASSERT_TRUE(flow.rttMs && flow.rttVarMs && flow.capacityMbps);
    EXPECT_DOUBLE_EQ(*flow.rttMs, *c.rtt);
    EXPECT_DOUBLE_EQ(*flow.rttVarMs, *c.variance);
    EXPECT_DOUBLE_EQ(*flow.capacityMbps, *c.capacity);
  }

  // Nothing usable yet: both stay absent.
  SrtFeed feed;
  // An RTT of 0 and a capacity of 0 give nothing, and the 500 µs variance is not taken without an
  // RTT.
  feed.send(srt_ack(0, 500, 0));
  EXPECT_FALSE(feed.flow().rttMs.has_value());
  EXPECT_FALSE(feed.flow().rttVarMs.has_value());
  EXPECT_FALSE(feed.flow().capacityMbps.has_value());
}

// Every datagram sets lastPacket, SRT or not; a handshake confirms the flow only at 64 bytes or
// more, a NAK adds to the interval's NAK count, and a payload under 16 bytes or of another control
// type counts as not SRT.
TEST(SrtFlows, ControlTypesAndShortPayloads) {
  struct Case {
    const char* name;
    SrtBytes payload;
    bool srt;
    bool confirmed;
    std::uint64_t naks;
  };
  const Case cases[] = {
      {"handshake of 64 bytes confirms", srt_control(0, 64), true, true, 0},
      {"handshake of 63 bytes does not", srt_control(0, 63), true, false, 0},
      {"keepalive", srt_control(1), true, false, 0},
      {"NAK", srt_control(3, 20), true, false, 1},
      {"shutdown", srt_control(5), true, false, 0},
      {"type 7", srt_control(7), true, false, 0},
      {"user-defined 0x7FFF", srt_control(0x7FFF), true, false, 0},
      {"type 8 is not SRT", srt_control(8), false, false, 0},
      {"type 0x7FFE is not SRT", srt_control(0x7FFE), false, false, 0},
      {"15 bytes are not SRT", srt_data(1, false, 15), false, false, 0},
      {"an empty datagram is not SRT", SrtBytes{}, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SrtFeed feed;
    feed.send(c.payload);
    const SrtFlow& flow = feed.flow();
    EXPECT_EQ(flow.srtPackets, c.srt ? 1U : 0U);
    EXPECT_EQ(flow.notSrtPackets, c.srt ? 0U : 1U);
    EXPECT_EQ(flow.confirmed, c.confirmed);
    EXPECT_EQ(flow.intervalNaks, c.naks);
    EXPECT_EQ(flow.lastPacket, kSrtT0);
    // Only SRT packets start the interval.
    EXPECT_EQ(flow.intervalStart.has_value(), c.srt);
    EXPECT_EQ(flow.dataPackets, 0U);
    // With no data packet the direction stays kNone although the feed marks each packet received.
    EXPECT_EQ(flow.direction, SrtDirection::kNone);
  }
}

TEST(SrtFlows, TruncatedHeadsAreNeverReadPast) {
  // The capture keeps only the start of each payload: what needs a byte
  // that was not kept is not SRT; what needs none is counted as usual.
  struct Case {
    const char* name;
    SrtBytes payload;
    std::size_t captured;
    bool srt;
    bool confirmed;
  };
  // Thresholds the cases pin: data needs its 5th byte, the flags; a full ACK needs 40 bytes, to
  // the end of the capacity word at 36; a control packet needs its first 4 bytes. Confirming a
  // handshake goes by the payload's length, 64, not by what was kept.
  const Case cases[] = {
      {"nothing captured", srt_data(1), 0, false, false},
      {"three bytes of the first word", srt_data(1), 3, false, false},
      {"data without its flags byte", srt_data(1), 4, false, false},
      {"data with its flags byte", srt_data(1), 5, true, false},
      {"a full ACK cut before its capacity", srt_ack(20'000, 0, 10), 39, false, false},
      {"a full ACK with its capacity", srt_ack(20'000, 0, 10), 40, true, false},
      {"a handshake needs only its first word", srt_control(0, 64), 4, true, true},
      {"a control word cut short", srt_control(0, 64), 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SrtFeed feed;
    feed.send(c.payload, c.captured);
    EXPECT_EQ(feed.flow().srtPackets, c.srt ? 1U : 0U);
    EXPECT_EQ(feed.flow().notSrtPackets, c.srt ? 0U : 1U);
    EXPECT_EQ(feed.flow().confirmed, c.confirmed);
  }

  // Captured bytes past the payload's length (a short frame's fill) are not
  // the payload's: a 20-byte ACK is a light one whatever follows it.
  SrtFeed feed;
  // A full 44-byte ACK whose length says 20: only the first 20 bytes are read, so no RTT is taken
  // though the kept bytes hold one.
  const SrtBytes padded = srt_ack(20'000, 0, 10);
  SrtPacket packet;
  packet.localPort = kSrtLocalPort;
  packet.remoteAddress = kSrtPeerAddress;
  packet.remotePort = kSrtPeerPort;
  packet.head = padded;
  packet.length = 20;
  track_srt_packet(feed.table, feed.now, packet);
  EXPECT_EQ(feed.flow().srtPackets, 1U);
  EXPECT_FALSE(feed.flow().rttMs.has_value());
}

TEST(SrtFlows, ConfirmationThresholds) {
  // 50 packets in order take 51 data packets.
  {
    SrtFeed feed;
    feed.send_sequences(1, 50);
    EXPECT_FALSE(feed.flow().confirmed);
    // The 51st packet is the 50th in-order step, since the first only sets the sequence.
    feed.send(srt_data(51));
    EXPECT_TRUE(feed.flow().confirmed);
  }
  // In order at least 80 % of the data: 50 of 62 is, 50 of 63 is not.
  for (const std::uint32_t retransmissions : {11U, 12U}) {
    SCOPED_TRACE(retransmissions);
    SrtFeed feed;
    feed.send(srt_data(1));
    // Retransmissions of sequence 1 add data packets but no in-order steps: with 11, 50 of 1 + 11
    // + 50 = 62 is 80.6 %; with 12, 50 of 63 is 79.4 %.
    for (std::uint32_t i = 0; i < retransmissions; ++i) feed.send(srt_data(1, true));
    feed.send_sequences(2, 50);
    EXPECT_EQ(feed.flow().inOrderPackets, 50U);
    EXPECT_EQ(feed.flow().confirmed, retransmissions == 11U);
  }
  // Datagrams that are not SRT must stay under 2 % of the SRT ones: one
  // against 51 passes, two do not.
  for (const int foreign : {1, 2}) {
    SCOPED_TRACE(foreign);
    SrtFeed feed;
    // Eight zero bytes are under the 16 an SRT packet needs, so each counts as not SRT: 1 against
    // 51 is 1.96 %, 2 is 3.9 %.
    for (int i = 0; i < foreign; ++i) feed.send(SrtBytes(8, 0));
    feed.send_sequences(1, 51);
    EXPECT_EQ(feed.flow().confirmed, foreign == 1);
  }
}

TEST(SrtFlows, TheFiveHundredFourteenthFlowIsRefused) {
  SrtFeed feed;
  // Remote ports 0 to kSrtMaxFlows make kSrtMaxFlows + 1 flows, all held; a new key past that is
  // refused outright, while a flow already held still counts its packets.
  for (std::uint16_t i = 0; i < kSrtMaxFlows + 1; ++i) feed.send(srt_control(1), 16, kSrtLocalPort, i);
  ASSERT_EQ(feed.table.flows.size(), 513U);

  feed.send(srt_control(1), 16, kSrtLocalPort, 40'000);
  EXPECT_EQ(feed.table.flows.size(), 513U);
  EXPECT_EQ(feed.table.flows.count(SrtFlowKey{kSrtLocalPort, kSrtPeerAddress, 40'000}), 0U);

  feed.send(srt_control(1), 16, kSrtLocalPort, 512);
  EXPECT_EQ(feed.flow(kSrtLocalPort, 512).srtPackets, 2U);
}

TEST(SrtFlows, PortListFiltersBeforeTheLock) {
  SrtFeed feed({9000, 9001});
  {
    // A packet of another port must not even wait for the table's lock (the
    // capture threads drop them before it): with the lock held here, taking
    // it would never return.
    const std::lock_guard lock(feed.table.mutex);
    feed.send(srt_data(1), 16, 9002);
  }
  feed.send(srt_data(1), 16, 9001);
  // Only the 9001 packet made a flow; the 9002 one was dropped unseen.
  EXPECT_EQ(feed.table.flows.size(), 1U);
  EXPECT_EQ(feed.table.flows.count(SrtFlowKey{9001, kSrtPeerAddress, kSrtPeerPort}), 1U);

  SrtFeed every;
  // With no list every port is tracked, so 9002 makes a flow here.
  every.send(srt_data(1), 16, 9002);
  EXPECT_EQ(every.table.flows.size(), 1U);
}

// The rule the steps trace: the first SRT packet starts an interval, and its figures are made on
// the first SRT packet at least 2 s after that start, the packet included, over the time from
// start to it; the counters then reset and that packet's time is the next start.
TEST(SrtFlows, IntervalFiguresOnTheClock) {
  SrtFeed feed;
  // Only the first 60 bytes of each 1,332-byte payload are captured: the
  // rate counts the payload's length, not what was kept.
  const auto data = [&](std::uint32_t sequence, bool retransmitted, std::chrono::milliseconds at) {
    feed.now = kSrtT0 + at;
    feed.send(srt_data(sequence, retransmitted), 60);
  };
  data(1, false, 0ms);
  data(2, false, 500ms);
  data(5, false, 1000ms);  // 3 and 4 lost
  data(3, true, 1200ms);
  feed.now = kSrtT0 + 1500ms;
  feed.send(srt_control(3, 20));
  feed.now = kSrtT0 + 1600ms;
  feed.send(srt_control(3, 20));
  feed.now = kSrtT0 + 1999ms;
  // At 1999 ms the interval is still 1 ms short of 2 s.
  feed.send(srt_control(2, 16));
  EXPECT_FALSE(feed.flow().figures.has_value());

  // Nothing arrives: the interval has run out but its figures wait for the
  // next packet.
  feed.now = kSrtT0 + 2400ms;
  feed.send(srt_control(0x7FFE));  // not SRT: no interval check
  EXPECT_FALSE(feed.flow().figures.has_value());

  // At 2500 ms the interval has run 2.5 s, so this packet closes it and is counted in it.
  data(6, false, 2500ms);
  const SrtFlow& flow = feed.flow();
  ASSERT_TRUE(flow.figures.has_value());
  // Five data packets of 1,332 bytes over 2.5 s, one retransmitted, two lost
  // of six expected, two NAKs.
  EXPECT_DOUBLE_EQ(flow.figures->mbps, 5 * 1332 * 8 / 1e6 / 2.5);
  EXPECT_DOUBLE_EQ(flow.figures->packetsPerS, 2.0);
  // Lost over lost plus fresh data: 2 of 4 + 2 = 6; retransmissions over all data, 1 of 5; NAKs, 2
  // over 2.5 s.
  EXPECT_DOUBLE_EQ(flow.figures->lossPct, 200.0 / 6.0);
  EXPECT_DOUBLE_EQ(flow.figures->retransPct, 20.0);
  EXPECT_DOUBLE_EQ(flow.figures->nakPerS, 0.8);
  EXPECT_EQ(flow.intervalStart, kSrtT0 + 2500ms);
  EXPECT_EQ(
      flow.intervalData + flow.intervalBytes + flow.intervalRetrans + flow.intervalLost + flow.intervalNaks,
      0U);

  // The next interval: control packets alone make no data, so no loss or
  // retransmission either, and the figures stay until a packet comes late
  // enough.
  feed.now = kSrtT0 + 4400ms;
  // 1.9 s into the new interval: too early, so the last figures stay.
  feed.send(srt_control(1));
  EXPECT_DOUBLE_EQ(feed.flow().figures->packetsPerS, 2.0);
  feed.now = kSrtT0 + 4500ms;
  // Exactly 2 s after 2500 ms the interval closes with no data, and every figure, the loss and
  // retransmission shares included, is 0.
  feed.send(srt_control(1));
  EXPECT_DOUBLE_EQ(feed.flow().figures->mbps, 0.0);
  EXPECT_DOUBLE_EQ(feed.flow().figures->packetsPerS, 0.0);
  EXPECT_DOUBLE_EQ(feed.flow().figures->lossPct, 0.0);
  EXPECT_DOUBLE_EQ(feed.flow().figures->retransPct, 0.0);
  EXPECT_DOUBLE_EQ(feed.flow().figures->nakPerS, 0.0);
}

TEST(SrtFlows, ListedSessions) {
  SrtFeed feed;
  feed.send(srt_control(0, 64), 64, 9000, 5000);  // confirmed, no data yet
  feed.send(srt_control(0, 64), 64, 9001, 5001, SrtDirection::kSent);
  feed.send(srt_data(1), 60, 9001, 5001, SrtDirection::kSent);
  feed.send(srt_control(0, 64), 64, 9002, 5002, SrtDirection::kSent);
  // 9002's handshake went out as sent but its data came in as received, and the listing shows it
  // receiving: the data's direction is the one kept.
  feed.send(srt_data(1), 60, 9002, 5002, SrtDirection::kReceived);
  // Thirty keepalives never confirm a flow, and with no port named an unconfirmed flow is not
  // listed, so 9003 is left out.
  for (int i = 0; i < 30; ++i) feed.send(srt_control(1), 16, 9003, 5003);  // not confirmed
  feed.send(srt_ack(48'000, 6'000, 2'000), 44, 9000, 5000);

  feed.now = kSrtT0 + 3500ms;
  std::vector<CapturedSrtSession> sessions = feed.listed();
  ASSERT_EQ(sessions.size(), 3U);
  std::sort(sessions.begin(), sessions.end(),
            [](const auto& a, const auto& b) { return a.localPort < b.localPort; });

  struct Row {
    const char* label;
    const char* direction;
    const char* peer;
  };
  const Row rows[] = {
      {"SRT :9000 ⇐ 10.0.0.7", "recebendo", "10.0.0.7:5000"},
      {"SRT :9001 ⇒ 10.0.0.7", "enviando", "10.0.0.7:5001"},
      {"SRT :9002 ⇐ 10.0.0.7", "recebendo", "10.0.0.7:5002"},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].label);
    EXPECT_EQ(sessions[i].label, rows[i].label);
    EXPECT_EQ(sessions[i].direction, rows[i].direction);
    EXPECT_EQ(sessions[i].peer, rows[i].peer);
    EXPECT_EQ(sessions[i].localPort, 9000 + i);
    EXPECT_DOUBLE_EQ(sessions[i].lastPacketAgeS, 3.5);
    // No interval has ended (the packets came within the first 2 s).
    EXPECT_DOUBLE_EQ(sessions[i].mbps + sessions[i].packetsPerS + sessions[i].lossPct +
                         sessions[i].retransPct + sessions[i].nakPerS,
                     0.0);
  }
  ASSERT_TRUE(sessions[0].rttMs && sessions[0].rttVarMs && sessions[0].capacityMbps);
  // RTT and variance of 48,000 and 6,000 µs read as 48 and 6 ms; 2000 packets a second at 1316
  // bytes is 21.056 Mbps.
  EXPECT_DOUBLE_EQ(*sessions[0].rttMs, 48.0);
  EXPECT_DOUBLE_EQ(*sessions[0].rttVarMs, 6.0);
  EXPECT_DOUBLE_EQ(*sessions[0].capacityMbps, 21.056);
  EXPECT_FALSE(sessions[1].rttMs.has_value());
  EXPECT_FALSE(sessions[1].capacityMbps.has_value());
}

// An unconfirmed flow is listed only on a named port and only past 20 packets: the 21st keepalive
// brings it in.
TEST(SrtFlows, WatchedPortsListUnconfirmedFlowsPastTwentyPackets) {
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched);
    SrtFeed feed(watched ? std::vector<std::uint16_t>{9000} : std::vector<std::uint16_t>{});
    for (int i = 0; i < 20; ++i) feed.send(srt_control(1));
    EXPECT_TRUE(feed.listed().empty());
    feed.send(srt_control(1));
    EXPECT_EQ(feed.listed().size(), watched ? 1U : 0U);
  }
}

TEST(SrtFlows, CurrentSessionsPruneIdleFlowsAndSort) {
  SrtFeed feed;
  // A 64-byte handshake confirms each flow, so only age and key decide what is kept and in what
  // order.
  const auto handshake = [&](std::uint16_t local_port, std::uint32_t address, std::uint16_t remote_port,
                             SrtClock::time_point at) {
    const SrtBytes payload = srt_control(0, 64);
    SrtPacket packet;
    packet.localPort = local_port;
    packet.remoteAddress = address;
    packet.remotePort = remote_port;
    packet.head = payload;
    packet.length = payload.size();
    track_srt_packet(feed.table, at, packet);
  };
  const SrtClock::time_point now = kSrtT0 + 2h;
  handshake(9001, 0x0A000001, 1000, now - 1s);
  handshake(9000, 0x0A000009, 7000, now - 1799s);    // 10.0.0.9
  handshake(9000, 0x0A00000A, 7000, now - 10s);      // 10.0.0.10: before 10.0.0.9 byte by byte
  handshake(9000, 0x0A000009, 600, now - 1800s);     // idle 1800 s: dropped
  handshake(9002, 0x0A000001, 1000, now - 5000s);    // dropped
  handshake(9000, 0x0A00000A, 60'000, now - 1200s);  // 10.0.0.10:60000 after 10.0.0.10:7000

  // Idle flows are removed from the table, not just left out (4 of 6 remain); the rest come sorted
  // by local port, then by the peer text.
  const std::vector<CapturedSrtSession> sessions = current_srt_sessions(feed.table, now);
  std::vector<std::string> order;
  order.reserve(sessions.size());
  for (const CapturedSrtSession& s : sessions) order.push_back(std::to_string(s.localPort) + " " + s.peer);
  EXPECT_EQ(order, (std::vector<std::string>{"9000 10.0.0.10:60000", "9000 10.0.0.10:7000",
                                             "9000 10.0.0.9:7000", "9001 10.0.0.1:1000"}));
  EXPECT_EQ(feed.table.flows.size(), 4U);
  EXPECT_DOUBLE_EQ(sessions[2].lastPacketAgeS, 1799.0);
}

// One captured IPv4/UDP packet, as a packet socket hands it over.
struct SrtIpPacket {
  std::uint8_t version = 4;
  // Header length in 4-byte words: 5 is the plain 20-byte header, 7 adds 8 bytes of options.
  std::uint8_t headerWords = 5;
  std::uint8_t protocol = 17;
  std::uint16_t fragment = 0;  // flags and offset
  std::uint32_t source = kSrtPeerAddress;
  std::uint32_t destination = kSrtLocalAddress;
  std::uint16_t sourcePort = kSrtPeerPort;
  std::uint16_t destinationPort = kSrtLocalPort;
  // Payload bytes, numbered 1, 2, 3 …, so the first is 1.
  std::size_t payload = 100;
  std::optional<std::size_t> totalLength;  // else header + 8 + payload
  std::optional<std::size_t> udpLength;    // else 8 + payload
  std::size_t padding = 0;                 // fill after the datagram
  std::optional<std::size_t> captured;     // the capture cut it to this many bytes

  // Lays out version and header words in byte 0, total length at 2, the fragment field at 6, TTL
  // 64, protocol at 9, source and destination at 12 and 16, then the UDP ports and length;
  // checksums stay zero. At least 20 bytes come before UDP even when headerWords says fewer, so
  // the UDP fields always have room.
  SrtBytes bytes() const {
    const std::size_t header = std::size_t{headerWords} * 4;
    // By default 20 + 8 + 100 = 128 bytes.
    SrtBytes out(std::max<std::size_t>(header, 20) + 8 + payload + padding, 0);
    out[0] = static_cast<std::uint8_t>((version << 4) | headerWords);
    put_be16(out, 2, static_cast<std::uint16_t>(totalLength.value_or(header + 8 + payload)));
    put_be16(out, 6, fragment);
    out[8] = 64;
    out[9] = protocol;
    put_be32(out, 12, source);
    put_be32(out, 16, destination);
    const std::size_t udp = std::max<std::size_t>(header, 20);
    put_be16(out, udp, sourcePort);
    put_be16(out, udp + 2, destinationPort);
    put_be16(out, udp + 4, static_cast<std::uint16_t>(udpLength.value_or(8 + payload)));
    for (std::size_t i = 0; i < payload; ++i) out[udp + 8 + i] = static_cast<std::uint8_t>(i + 1);
    // Cutting drops the tail as the capture would, leaving the length fields as they were.
    if (captured) out.resize(*captured);
    return out;
  }
};

// Rules the cases trace: IPv4 UDP only; a packet to our address is received even when also from
// it, one only from it is sent with the source port as local; a nonzero offset drops it, a first
// fragment takes its length from the UDP header; otherwise the length is the smaller of total
// length less headers and UDP length less 8, fill ignored. head holds only what is both payload
// and captured.
TEST(SrtFlows, ReadCapturedUdp) {
  struct Expected {
    SrtDirection direction;
    std::uint16_t localPort;
    std::uint32_t remoteAddress;
    std::uint16_t remotePort;
    std::size_t length;
    std::size_t head;
  };
  const Expected received{SrtDirection::kReceived, kSrtLocalPort, kSrtPeerAddress, kSrtPeerPort, 100, 100};
  struct Case {
    const char* name;
    // A captureless lambda converts to this function pointer.
    void (*edit)(SrtIpPacket&);  // from a received datagram of 100 bytes
    std::optional<Expected> expected;
  };
  const Case cases[] = {
      {"received", [](SrtIpPacket&) {}, received},
      {"sent",
       [](SrtIpPacket& p) {
         p.source = kSrtLocalAddress;
         p.destination = kSrtPeerAddress;
         p.sourcePort = 9000;
         p.destinationPort = 5000;
       },
       Expected{SrtDirection::kSent, 9000, kSrtPeerAddress, 5000, 100, 100}},
      {"to and from the address counts as received",
       [](SrtIpPacket& p) {
         p.source = kSrtLocalAddress;
         p.sourcePort = 7;
       },
       Expected{SrtDirection::kReceived, kSrtLocalPort, kSrtLocalAddress, 7, 100, 100}},
      {"neither end is the address", [](SrtIpPacket& p) { p.destination = 0x0A000003; }, std::nullopt},
      {"IPv6", [](SrtIpPacket& p) { p.version = 6; }, std::nullopt},
      {"TCP", [](SrtIpPacket& p) { p.protocol = 6; }, std::nullopt},
      {"header under 20 bytes", [](SrtIpPacket& p) { p.headerWords = 4; }, std::nullopt},
      {"header with options", [](SrtIpPacket& p) { p.headerWords = 7; }, received},
      {"options cut before the UDP header",
       [](SrtIpPacket& p) {
         // A 60-byte header puts UDP at bytes 60 to 67; keeping 66 cuts it.
         p.headerWords = 15;
         p.payload = 0;
         p.captured = 66;
       },
       std::nullopt},
      {"UDP header cut short",
       [](SrtIpPacket& p) {
         p.payload = 0;
         // One byte short of 20 + 8.
         p.captured = 27;
       },
       std::nullopt},
      {"empty payload", [](SrtIpPacket& p) { p.payload = 0; },
       Expected{SrtDirection::kReceived, kSrtLocalPort, kSrtPeerAddress, kSrtPeerPort, 0, 0}},
      {"not the first fragment", [](SrtIpPacket& p) { p.fragment = 185; }, std::nullopt},
      {"a middle fragment", [](SrtIpPacket& p) { p.fragment = 0x2000 | 185; }, std::nullopt},
      {"first fragment: the UDP length counts",
       [](SrtIpPacket& p) {
         // 0x2000 is the more-fragments flag with offset 0: the first of several, whose UDP length
         // names 3000 bytes while 100 arrived.
         p.fragment = 0x2000;
         p.udpLength = 8 + 3000;
       },
       Expected{SrtDirection::kReceived, kSrtLocalPort, kSrtPeerAddress, kSrtPeerPort, 3000, 100}},
      {"don't-fragment flag is no fragment", [](SrtIpPacket& p) { p.fragment = 0x4000; }, received},
      {"fill after the datagram is not payload", [](SrtIpPacket& p) { p.padding = 6; }, received},
      {"total length under the UDP length", [](SrtIpPacket& p) { p.totalLength = 20 + 8 + 60; },
       Expected{SrtDirection::kReceived, kSrtLocalPort, kSrtPeerAddress, kSrtPeerPort, 60, 60}},
      {"UDP length under the total length", [](SrtIpPacket& p) { p.udpLength = 8 + 40; },
       Expected{SrtDirection::kReceived, kSrtLocalPort, kSrtPeerAddress, kSrtPeerPort, 40, 40}},
      {"cut by the capture",
       [](SrtIpPacket& p) {
         p.payload = 1332;
         // A 1332-byte payload with 60 kept: length 1332, head 60.
         p.captured = 20 + 8 + 60;
       },
       Expected{SrtDirection::kReceived, kSrtLocalPort, kSrtPeerAddress, kSrtPeerPort, 1332, 60}},
      {"UDP length under 8", [](SrtIpPacket& p) { p.udpLength = 7; }, std::nullopt},
      {"total length under the headers", [](SrtIpPacket& p) { p.totalLength = 27; }, std::nullopt},
      {"first fragment with a UDP length under 8",
       [](SrtIpPacket& p) {
         p.fragment = 0x2000;
         p.udpLength = 4;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SrtIpPacket ip;
    c.edit(ip);
    const SrtBytes bytes = ip.bytes();
    // The parser gets only the captured bytes and our address.
    const std::optional<SrtPacket> packet = read_captured_udp(bytes, kSrtLocalAddress);
    ASSERT_EQ(packet.has_value(), c.expected.has_value());
    if (!packet) continue;
    EXPECT_EQ(packet->direction, c.expected->direction);
    EXPECT_EQ(packet->localPort, c.expected->localPort);
    EXPECT_EQ(packet->remoteAddress, c.expected->remoteAddress);
    EXPECT_EQ(packet->remotePort, c.expected->remotePort);
    EXPECT_EQ(packet->length, c.expected->length);
    ASSERT_EQ(packet->head.size(), c.expected->head);
    if (!packet->head.empty()) {
      // head points into the captured buffer rather than holding a copy, so it is valid only while
      // that buffer lives; its first byte is payload byte 1.
      EXPECT_EQ(packet->head.data(), bytes.data() + std::size_t{ip.headerWords} * 4 + 8);
      EXPECT_EQ(packet->head.front(), 1);
    }
  }
}

// Rules the cases trace: tokens split at commas and whitespace, Unicode spaces such as U+00A0,
// U+2003 and U+3000 included, but not at semicolons; a token is a port only if it is decimal
// digits with at most one leading '+' and a value up to 65535, leading zeros allowed. Any other
// token is skipped without ending the list, so "9000;9001" gives none and a stray byte loses only
// its own token.
TEST(SrtFlows, SplitListTokens) {
  struct Case {
    const char* text;
    std::vector<std::uint16_t> ports;
  };
  const Case cases[] = {
      {"9000, 9001 x 70000 +8765", {9000, 9001, 8765}},
      {"", {}},
      {" ,, ", {}},
      {"0,65535,65536", {0, 65535}},
      {"9000;9001", {}},
      {"9000 ;9001", {9000}},
      {"9000\u00A09001\u20039002\t9003\n9004", {9000, 9001, 9002, 9003, 9004}},
      {"\u3000+9000\u3000", {9000}},
      {"++9000 -9000 9000x 9.0 0x10 1e3", {}},
      {"00080", {80}},
      {"9000\xFF 9001", {9001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_list_tokens(c.text), c.ports);
  }
}

}  // namespace
}  // namespace tvm::agent
