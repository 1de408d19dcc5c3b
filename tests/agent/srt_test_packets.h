#pragma once
// SRT packets as a sender and a receiver put them on the wire (the UDP
// payload), and an IPv4 UDP packet around a payload as a capture sees it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvm::agent::testing {

inline void put_be16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

inline void put_be32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  put_be16(bytes, at, value >> 16);
  put_be16(bytes, at + 2, value & 0xFFFF);
}

inline constexpr std::size_t kSrtLivePayload = 1316;

// A data packet: the 16-byte header (sequence number, flags with the
// retransmission bit, timestamp, socket id) and `size` bytes of media.
inline std::vector<std::uint8_t> srt_data(std::uint32_t sequence, bool retransmitted,
                                          std::size_t size = kSrtLivePayload) {
  std::vector<std::uint8_t> bytes(16 + size, 0x47);
  put_be32(bytes, 0, sequence & 0x7FFFFFFF);
  put_be32(bytes, 4, 0xC0000000u | (retransmitted ? 0x04000000u : 0u));
  put_be32(bytes, 8, 0);
  put_be32(bytes, 12, 0x1234);
  return bytes;
}

// A full ACK of the receiver: RTT and its variance in microseconds, the
// link capacity in packets per second.
inline std::vector<std::uint8_t> srt_ack(std::uint32_t rtt_us, std::uint32_t rtt_var_us,
                                         std::uint32_t capacity) {
  std::vector<std::uint8_t> bytes(44, 0);
  put_be32(bytes, 0, 0x80020000u);  // control, type 2
  put_be32(bytes, 16, 1);           // last acknowledged sequence
  put_be32(bytes, 20, rtt_us);
  put_be32(bytes, 24, rtt_var_us);
  put_be32(bytes, 28, 8192);  // available buffer
  put_be32(bytes, 32, 1000);  // packet receive rate
  put_be32(bytes, 36, capacity);
  return bytes;
}

// `payload` in a UDP packet in an IPv4 packet (addresses in host order).
inline std::vector<std::uint8_t> ipv4_udp(std::uint32_t source, std::uint16_t source_port,
                                          std::uint32_t destination, std::uint16_t destination_port,
                                          const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> bytes(28 + payload.size(), 0);
  bytes[0] = 0x45;
  put_be16(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
  bytes[8] = 64;
  bytes[9] = 17;
  put_be32(bytes, 12, source);
  put_be32(bytes, 16, destination);
  put_be16(bytes, 20, source_port);
  put_be16(bytes, 22, destination_port);
  put_be16(bytes, 24, static_cast<std::uint32_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), bytes.begin() + 28);
  return bytes;
}

}  // namespace tvm::agent::testing
