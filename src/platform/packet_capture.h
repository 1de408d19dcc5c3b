#pragma once
// The packets of one local IPv4 address, read passively for the agent's SRT
// capture: a packet socket on the interface that carries the address, with a
// kernel filter, so only UDP packets to or from the address (and, when ports
// are given, only those of the watched local ports) ever reach this process,
// and of those only their first bytes. Unrelated traffic costs the process
// nothing: a busy machine's video and file copies are dropped in the kernel.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace tvm::platform {

// One address a capture watches.
struct CaptureAddress {
  std::uint32_t address = 0;  // host order
  std::string text;           // dotted
  std::string interfaceName;  // without an address label (eth0, not eth0:1)
  unsigned interfaceIndex = 0;
};

// The machine's IPv4 addresses, in the order the system lists them, but
// 127.0.0.0/8 and 169.254.0.0/16; an address on an interface whose index
// cannot be found is left out. Empty when the list cannot be read.
std::vector<CaptureAddress> capture_addresses();

// The bytes of a packet copied to this process: its IP header (up to 60
// bytes), the UDP header and at least the first 60 bytes of the payload,
// which hold every SRT field the capture reads.
inline constexpr std::uint32_t kCaptureSnapLength = 128;

// The most ports the kernel filter tests; a longer list is left to the
// caller's own port test (the kernel then passes every UDP packet of the
// address). Two instructions per port within the kernel's 4,096.
inline constexpr std::size_t kFilterMaxPorts = 2000;

// One instruction of a classic packet filter program, as the kernel takes
// it (struct sock_filter).
struct FilterInstruction {
  std::uint16_t code = 0;
  std::uint8_t jt = 0;
  std::uint8_t jf = 0;
  std::uint32_t k = 0;
};

// The kernel program for `address` (host order): IPv4 UDP to or from the
// address, no fragment but the first, and with `ports` only packets whose
// local port (the destination's when the address receives, the source's
// when it sends) is in the list; each accepted packet is cut to
// kCaptureSnapLength bytes. The program reads the IP header at offset 0.
std::vector<FilterInstruction> udp_capture_filter(std::uint32_t address,
                                                  std::span<const std::uint16_t> ports);

// Wakes the threads waiting in PacketSocket::receive at once (an eventfd that
// stays signalled). Without one (no descriptor left) a wait ends at its time
// limit.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void signal();
  bool signalled() const;
  // -1 when no eventfd could be made.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// What one receive gave.
struct CaptureReceive {
  std::size_t length = 0;            // bytes copied; 0: nothing came (time-out, wake-up, signal)
  std::optional<std::string> error;  // the socket failed and is of no further use
  // When the kernel took the packet, on the monotonic clock; none when the
  // source cannot tell (the caller then takes its own reading).
  std::optional<std::chrono::steady_clock::time_point> at;
};

// Waits until `fd` can be read, `wake` is signalled or `limit` has passed.
// True when `fd` can be read.
bool wait_readable(int fd, const WakeSignal& wake, std::chrono::milliseconds limit);

// The packets reach the process through a ring shared with the kernel: the
// kernel writes their first bytes into blocks and hands a block over when it
// is full or 20 ms after its first packet, so a stream of a thousand
// packets a second costs some fifty wake-ups, not a thousand.
class PacketSocket {
 public:
  // Opens the socket of one address with its filter for `ports` (empty: every
  // port). Errors are the operator's texts: the rights, the socket, the
  // filter, the ring, the bind.
  static Result<PacketSocket> open(const CaptureAddress& address, std::span<const std::uint16_t> ports);

  PacketSocket(PacketSocket&& other) noexcept;
  PacketSocket& operator=(PacketSocket&& other) noexcept;
  PacketSocket(const PacketSocket&) = delete;
  PacketSocket& operator=(const PacketSocket&) = delete;
  ~PacketSocket();

  // Copies the next packet's first bytes into `buffer`; waits at most 1 s,
  // and returns at once when `wake` is signalled.
  CaptureReceive receive(std::span<std::uint8_t> buffer, const WakeSignal& wake);

 private:
  struct Ring;
  explicit PacketSocket(std::unique_ptr<Ring> ring);
  std::unique_ptr<Ring> ring_;
};

}  // namespace tvm::platform
