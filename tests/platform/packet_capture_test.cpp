/*
 * Checks the kernel filter program the capture builds, the wake signal that ends its waits, and
 * its privilege check. The filter tests run the program through run_filter, a small classic-BPF
 * interpreter, over IPv4 datagrams built by bytes_of. A kept packet yields kCaptureSnapLength and
 * a dropped one 0. The privilege test needs CAP_NET_RAW and drops it inside a second thread.
 */
#include "platform/packet_capture.h"

#include <linux/filter.h>
#include <linux/if_ether.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capability_test_util.h"
#include "platform/privileges.h"

namespace tvm::platform {
namespace {

// The classic filter machine, for the instructions the capture's program may
// use, the frame's protocol (an ancillary load) included; a load past the
// packet's end ends the program with 0, as in the kernel. Any other
// instruction fails the test.
constexpr std::uint32_t kProtocolLoad = static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL);

// The packet starts at the IP header. `protocol` is what the frame-protocol load yields, ETH_P_IP
// unless a case passes another.
std::uint32_t run_filter(const std::vector<FilterInstruction>& program,
                         const std::vector<std::uint8_t>& packet, std::uint16_t protocol = ETH_P_IP) {
  std::uint32_t a = 0;
  std::uint32_t x = 0;
  auto load = [&](std::uint32_t at, int size) -> std::optional<std::uint32_t> {
    // A load must fit the packet: two bytes at 22 need 24 bytes, so a 23-byte packet fails and the
    // program returns 0.
    if (at + size > packet.size()) return std::nullopt;
    std::uint32_t value = 0;
    // Bytes are read most significant first, in network order.
    for (int i = 0; i < size; ++i) value = (value << 8) | packet[at + i];
    return value;
  };
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const FilterInstruction& op = program[pc];
    std::optional<std::uint32_t> loaded;
    switch (op.code) {
      case BPF_LD | BPF_B | BPF_ABS:
        loaded = load(op.k, 1);
        break;
      case BPF_LD | BPF_H | BPF_ABS:
        // Only the ancillary protocol offset is special; any other half-word load reads the
        // packet.
        loaded = op.k == kProtocolLoad ? std::optional<std::uint32_t>(protocol) : load(op.k, 2);
        break;
      case BPF_LD | BPF_W | BPF_ABS:
        loaded = load(op.k, 4);
        break;
      case BPF_LD | BPF_H | BPF_IND:
        loaded = load(x + op.k, 2);
        break;
      case BPF_LDX | BPF_B | BPF_MSH: {
        const std::optional<std::uint32_t> byte = load(op.k, 1);
        if (!byte) return 0;
        // The low nibble counts 32-bit words of IP header: 0x45 gives x = 20 and 0x48 gives 32,
        // which the indexed load adds to reach the ports.
        x = (*byte & 0xF) * 4;
        continue;
      }
      case BPF_ALU | BPF_AND | BPF_K:
        a &= op.k;
        continue;
      case BPF_JMP | BPF_JA:
        // Offsets count from the next instruction, because the loop's ++pc follows; an offset of 0
        // falls through.
        pc += op.k;
        continue;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += a == op.k ? op.jt : op.jf;
        continue;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (a & op.k) != 0 ? op.jt : op.jf;
        continue;
      case BPF_RET | BPF_K:
        return op.k;
      default:
        ADD_FAILURE() << "instruction " << op.code << " at " << pc;
        return 0;
    }
    // A failed load ends the program with 0, the same as a drop; a good one replaces the
    // accumulator.
    if (!loaded) return 0;
    a = *loaded;
  }
  // A classic program must end in a return, so reaching the end fails the test.
  ADD_FAILURE() << "the program ran off its end";
  return 0;
}

constexpr std::uint32_t kHere = 0x0A4D0002;   // 10.77.0.2
constexpr std::uint32_t kThere = 0x0A4D0001;  // 10.77.0.1
// An address that is neither kHere nor kThere.
constexpr std::uint32_t kOther = 0x0A4D0009;

// The defaults describe an unfragmented IPv4 UDP datagram without options from kThere:40000 to
// kHere:9000, with 100 payload bytes. Each case changes a few fields.
struct Packet {
  std::uint32_t source = kThere;
  std::uint32_t destination = kHere;
  std::uint16_t sourcePort = 40000;
  std::uint16_t destinationPort = 9000;
  std::uint8_t protocol = 17;
  std::uint8_t version = 4;
  std::uint8_t optionWords = 0;  // IP header words past the first five
  std::uint16_t fragment = 0;    // flags and offset
  std::size_t payload = 100;
};

// Big-endian store, matching the network order of the header fields.
void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  put16(bytes, at, static_cast<std::uint16_t>(value >> 16));
  put16(bytes, at + 2, static_cast<std::uint16_t>(value));
}

std::vector<std::uint8_t> bytes_of(const Packet& p) {
  // Twenty bytes plus four per option word, then the 8-byte UDP header. optionWords = 3 gives 32
  // bytes, so the ports sit at 32 and 34.
  const std::size_t header = 20 + 4 * std::size_t{p.optionWords};
  std::vector<std::uint8_t> bytes(header + 8 + p.payload, 0);
  // Version goes in the high nibble and header words in the low; the defaults give 0x45. Checksums
  // stay zero.
  bytes[0] = static_cast<std::uint8_t>((p.version << 4) | (5 + p.optionWords));
  put16(bytes, 2, static_cast<std::uint16_t>(bytes.size()));
  put16(bytes, 6, p.fragment);
  bytes[8] = 64;
  bytes[9] = p.protocol;
  put32(bytes, 12, p.source);
  put32(bytes, 16, p.destination);
  put16(bytes, header, p.sourcePort);
  put16(bytes, header + 2, p.destinationPort);
  return bytes;
}

TEST(CaptureFilter, KeepsTheAddressesUdpOfTheWatchedLocalPortsCutShort) {
  struct Case {
    const char* what;
    Packet packet;
    std::vector<std::uint16_t> ports;
    bool kept;
  };
  const std::vector<std::uint16_t> srt{9000, 9001};
  // Only kHere's port counts: the destination when received, the source when sent. An empty list
  // keeps every UDP port. 0x2000 sets only the more-fragments flag at offset 0, so that first
  // fragment with its ports is kept. 0x00B9 is a nonzero offset, a later fragment without a UDP
  // header.
  const Case cases[] = {
      {"received on a watched port", {}, srt, true},
      {"sent from a watched port",
       {.source = kHere, .destination = kThere, .sourcePort = 9001, .destinationPort = 40000},
       srt,
       true},
      {"received on another port", {.destinationPort = 7000}, srt, false},
      {"received on another port, no list", {.destinationPort = 7000}, {}, true},
      {"received from a watched remote port: the local one counts",
       {.sourcePort = 9000, .destinationPort = 7000},
       srt,
       false},
      {"sent to a watched remote port: the local one counts",
       {.source = kHere, .destination = kThere, .sourcePort = 40000, .destinationPort = 9000},
       srt,
       false},
      {"neither end is the address", {.source = kThere, .destination = kOther}, {}, false},
      {"TCP", {.protocol = 6}, {}, false},
      {"not IPv4", {.version = 6}, {}, false},
      {"a later fragment", {.fragment = 0x00B9}, {}, false},
      {"the first fragment", {.fragment = 0x2000}, srt, true},
      {"IP options before the ports", {.optionWords = 3}, srt, true},
      {"IP options, another port", {.destinationPort = 7000, .optionWords = 3}, srt, false},
      {"an empty datagram", {.payload = 0}, srt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = bytes_of(c.packet);
    EXPECT_EQ(run_filter(udp_capture_filter(kHere, c.ports), bytes), c.kept ? kCaptureSnapLength : 0u);
  }
  // The same bytes in a frame of another protocol.
  EXPECT_EQ(run_filter(udp_capture_filter(kHere, {}), bytes_of(Packet{}), ETH_P_IPV6), 0u);
  EXPECT_EQ(run_filter(udp_capture_filter(kHere, {}), bytes_of(Packet{}), ETH_P_ARP), 0u);

  // A packet that ends before its UDP ports is refused, with or without a
  // port list.
  for (const std::size_t length : {10, 20, 23}) {
    std::vector<std::uint8_t> headless = bytes_of(Packet{});
    headless.resize(length);
    EXPECT_EQ(run_filter(udp_capture_filter(kHere, srt), headless), 0u) << length;
    EXPECT_EQ(run_filter(udp_capture_filter(kHere, {}), headless), 0u) << length;
  }
}

TEST(CaptureFilter, LongPortListsStayWithinTheKernelsReach) {
  std::vector<std::uint16_t> ports;
  // Exactly kFilterMaxPorts distinct ports, the most the program takes while staying within
  // BPF_MAXINSNS, the kernel's instruction limit.
  for (std::uint16_t port = 10000; port < 10000 + kFilterMaxPorts; ++port) ports.push_back(port);
  ports.push_back(10000);  // a repeat takes no place
  const std::vector<FilterInstruction> program = udp_capture_filter(kHere, ports);
  EXPECT_LE(program.size(), std::size_t{BPF_MAXINSNS});
  for (const std::uint16_t port : {std::uint16_t{10000}, std::uint16_t{10000 + kFilterMaxPorts - 1}}) {
    EXPECT_EQ(run_filter(program, bytes_of(Packet{.destinationPort = port})), kCaptureSnapLength) << port;
  }
  // 9000 is absent, so the full list still filters by port.
  EXPECT_EQ(run_filter(program, bytes_of(Packet{.destinationPort = 9000})), 0u);

  // Past the limit the kernel keeps every port of the address; the caller's
  // own port test does the rest.
  ports.push_back(static_cast<std::uint16_t>(10000 + kFilterMaxPorts));
  const std::vector<FilterInstruction> unlimited = udp_capture_filter(kHere, ports);
  // One port over the limit drops the port test: 9000 is kept, while the address and protocol
  // checks still refuse TCP.
  EXPECT_EQ(run_filter(unlimited, bytes_of(Packet{.destinationPort = 9000})), kCaptureSnapLength);
  EXPECT_EQ(run_filter(unlimited, bytes_of(Packet{.protocol = 6})), 0u);
}

TEST(CaptureWake, ASignalEndsEveryWaitAtOnceAndStays) {
  // Once signalled, the wake stays set. wait_readable then returns false at once, and true only
  // when the watched descriptor has data.
  WakeSignal wake;
  ASSERT_GE(wake.fd(), 0);
  EXPECT_FALSE(wake.signalled());
  std::array<int, 2> pipe_ends{};
  // The pipe is empty until the test writes to it.
  ASSERT_EQ(::pipe(pipe_ends.data()), 0);
  wake.signal();
  EXPECT_TRUE(wake.signalled());
  // A wait of a minute returns at once, for every waiter, and says the
  // descriptor has nothing.
  EXPECT_FALSE(wait_readable(pipe_ends[0], wake, std::chrono::minutes(1)));
  EXPECT_FALSE(wait_readable(pipe_ends[0], wake, std::chrono::minutes(1)));
  ASSERT_EQ(::write(pipe_ends[1], "x", 1), 1);
  EXPECT_TRUE(wait_readable(pipe_ends[0], wake, std::chrono::minutes(1)));
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(CapturePrivileges, FollowTheRawCapabilityNotTheUser) {
  if (!has_capture_privileges()) GTEST_SKIP() << "needs CAP_NET_RAW";
  // With the capability, the open gets as far as bind, whose error starts with the address.
  CaptureAddress address{0x0A000001, "10.0.0.1", "nenhuma", 999999};
  // A socket on an interface that does not exist: the bind is refused.
  Result<PacketSocket> unbound = PacketSocket::open(address, {});
  ASSERT_FALSE(unbound.ok());
  EXPECT_EQ(unbound.error().rfind("bind 10.0.0.1: ", 0), 0u) << unbound.error();

  bool dropped = false;
  bool privileged = true;
  std::string refused;
  // Linux capabilities belong to each thread, so dropping here leaves the main thread privileged,
  // as the last check expects. join makes the results readable here.
  std::thread([&] {
    dropped = testing::drop_net_raw();
    privileged = has_capture_privileges();
    Result<PacketSocket> socket = PacketSocket::open(address, {});
    if (!socket.ok()) refused = socket.error();
  }).join();
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(privileged);
  // The refusal is checked as an exact message, not a prefix.
  EXPECT_EQ(refused, "análise SRT requer executar o agente como root ou com a capacidade CAP_NET_RAW");
  EXPECT_TRUE(has_capture_privileges());
}

}  // namespace
}  // namespace tvm::platform
