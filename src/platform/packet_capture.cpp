#include "platform/packet_capture.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/interface_addresses.h"

namespace tvm::platform {

namespace {

constexpr std::chrono::milliseconds kReceiveWait{1000};

std::string capture_error_text(int err) {
  std::array<char, 256> buffer{};
  // The GNU form: returns the text, in `buffer` or in static storage.
  return ::strerror_r(err, buffer.data(), buffer.size());
}

FilterInstruction filter_statement(std::uint16_t code, std::uint32_t k) {
  return FilterInstruction{code, 0, 0, k};
}

FilterInstruction filter_jump(std::uint16_t code, std::uint32_t k, std::uint8_t if_true,
                              std::uint8_t if_false) {
  return FilterInstruction{code, if_true, if_false, k};
}

}  // namespace

std::vector<CaptureAddress> capture_addresses() {
  std::vector<CaptureAddress> found;
  for (const Ipv4InterfaceAddress& entry : ipv4_interface_addresses()) {
    if (is_loopback_or_link_local(entry.address)) continue;
    CaptureAddress address;
    address.address = entry.address;
    const in_addr in{htonl(entry.address)};
    std::array<char, INET_ADDRSTRLEN> dotted{};
    if (::inet_ntop(AF_INET, &in, dotted.data(), dotted.size()) == nullptr) continue;
    address.text = dotted.data();
    // An address label ("eth0:1") names no interface of its own.
    address.interfaceName = entry.name.substr(0, entry.name.find(':'));
    address.interfaceIndex = ::if_nametoindex(address.interfaceName.c_str());
    if (address.interfaceIndex == 0) continue;
    found.push_back(std::move(address));
  }
  return found;
}

// The program, with the IP header at offset 0 in both directions (a packet
// socket of the datagram kind sees outgoing packets from their network
// header too):
//   a frame of another protocol, not IPv4, not UDP, or a fragment other than the first: drop;
//   destination is the address: the destination port is the local one;
//   else source is the address: the source port is the local one;
//   else drop;
//   a packet that ends before its ports: drop (a load past the end ends
//   the program with 0);
//   the local port in the list (a jeq and a return per port): keep the
//   first kCaptureSnapLength bytes; else drop.
// Jumps of the classic form reach at most 255 instructions ahead, so every
// drop is a return of its own right after its test, and the port table is
// reached by `ja`, which has a full 32-bit reach.
std::vector<FilterInstruction> udp_capture_filter(std::uint32_t address,
                                                  std::span<const std::uint16_t> ports) {
  std::vector<std::uint16_t> table(ports.begin(), ports.end());
  std::sort(table.begin(), table.end());
  table.erase(std::unique(table.begin(), table.end()), table.end());
  const bool by_port = !table.empty() && table.size() <= kFilterMaxPorts;

  std::vector<FilterInstruction> program{
      filter_statement(BPF_LD | BPF_H | BPF_ABS,
                       static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL)),  // the frame's protocol
      filter_jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 1, 0),
      filter_statement(BPF_RET | BPF_K, 0),
      filter_statement(BPF_LD | BPF_B | BPF_ABS, 0),  // version and header length
      filter_statement(BPF_ALU | BPF_AND | BPF_K, 0xF0),
      filter_jump(BPF_JMP | BPF_JEQ | BPF_K, 0x40, 1, 0),
      filter_statement(BPF_RET | BPF_K, 0),
      filter_statement(BPF_LD | BPF_B | BPF_ABS, 9),  // protocol
      filter_jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 1, 0),
      filter_statement(BPF_RET | BPF_K, 0),
      filter_statement(BPF_LD | BPF_H | BPF_ABS, 6),  // flags and fragment offset
      filter_jump(BPF_JMP | BPF_JSET | BPF_K, 0x1FFF, 0, 1),
      filter_statement(BPF_RET | BPF_K, 0),
      filter_statement(BPF_LD | BPF_W | BPF_ABS, 16),  // destination
      filter_jump(BPF_JMP | BPF_JEQ | BPF_K, address, 0, 3),
      filter_statement(BPF_LDX | BPF_B | BPF_MSH, 0),  // X := the IP header's length
      filter_statement(BPF_LD | BPF_H | BPF_IND, 2),   // destination port
      filter_statement(BPF_JMP | BPF_JA, 5),           // to the port table
      filter_statement(BPF_LD | BPF_W | BPF_ABS, 12),  // source
      filter_jump(BPF_JMP | BPF_JEQ | BPF_K, address, 1, 0),
      filter_statement(BPF_RET | BPF_K, 0),
      filter_statement(BPF_LDX | BPF_B | BPF_MSH, 0),
      filter_statement(BPF_LD | BPF_H | BPF_IND, 0),  // source port
  };
  if (by_port) {
    for (const std::uint16_t port : table) {
      program.push_back(filter_jump(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 1));
      program.push_back(filter_statement(BPF_RET | BPF_K, kCaptureSnapLength));
    }
    program.push_back(filter_statement(BPF_RET | BPF_K, 0));
  } else {
    program.push_back(filter_statement(BPF_RET | BPF_K, kCaptureSnapLength));
  }
  return program;
}

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::signal() {
  if (fd_ < 0) return;
  // Never read back: the descriptor stays readable, so every waiter, now or
  // later, returns at once.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
}

bool WakeSignal::signalled() const {
  if (fd_ < 0) return false;
  pollfd entry{fd_, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

bool wait_readable(int fd, const WakeSignal& wake, std::chrono::milliseconds limit) {
  std::array<pollfd, 2> entries{pollfd{fd, POLLIN, 0}, pollfd{wake.fd(), POLLIN, 0}};
  const nfds_t count = wake.fd() >= 0 ? 2 : 1;
  if (::poll(entries.data(), count, static_cast<int>(limit.count())) <= 0) return false;
  // An error or a hang-up is for the receive to report.
  return entries[0].revents != 0;
}

// The ring: 8 blocks of 64 KiB, about 290 packets each at the snap length
// (header, address and 128 bytes), so some 2,300 packets wait for a thread
// that fell behind before the kernel drops any.
constexpr std::uint32_t kRingBlockBytes = 1U << 16;
constexpr std::uint32_t kRingBlocks = 8;
constexpr std::uint32_t kRingFrameBytes = 1U << 11;  // only checked by the kernel in this ring version
constexpr std::uint32_t kRingBlockTimeoutMs = 20;

struct PacketSocket::Ring {
  Ring(int descriptor, std::string text) : fd(descriptor), address(std::move(text)) {}
  ~Ring() {
    if (map != nullptr) ::munmap(map, std::size_t{kRingBlockBytes} * kRingBlocks);
    ::close(fd);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  tpacket_block_desc* block() const {
    return reinterpret_cast<tpacket_block_desc*>(static_cast<std::uint8_t*>(map) +
                                                 std::size_t{current} * kRingBlockBytes);
  }
  std::optional<CaptureReceive> next(std::span<std::uint8_t> buffer);

  int fd;
  std::string address;
  void* map = nullptr;
  std::uint32_t current = 0;  // the block read next
  bool holding = false;       // the current block is handed to us
  std::uint32_t left = 0;     // its packets not read yet
  std::uint32_t offset = 0;   // the next one's place in it
  // The two clocks read when the block was taken: the kernel stamps
  // packets on the wall clock, the flow table counts on the monotonic one.
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady;
};

// The next packet of the blocks the kernel has handed over; nothing when the
// current block is still the kernel's. A block read to its end goes back.
std::optional<CaptureReceive> PacketSocket::Ring::next(std::span<std::uint8_t> buffer) {
  for (;;) {
    tpacket_block_desc* desc = block();
    if (holding && left == 0) {
      __atomic_store_n(&desc->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
      holding = false;
      current = (current + 1) % kRingBlocks;
      continue;
    }
    if (!holding) {
      if ((__atomic_load_n(&desc->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) {
        return std::nullopt;
      }
      holding = true;
      left = desc->hdr.bh1.num_pkts;
      offset = desc->hdr.bh1.offset_to_first_pkt;
      wall = std::chrono::system_clock::now();
      steady = std::chrono::steady_clock::now();
      continue;
    }
    --left;
    const auto* base = reinterpret_cast<const std::uint8_t*>(desc);
    if (offset + sizeof(tpacket3_hdr) > kRingBlockBytes) {
      left = 0;  // a block the kernel wrote otherwise: given back
      continue;
    }
    tpacket3_hdr header{};
    std::memcpy(&header, base + offset, sizeof header);
    const std::size_t start = std::size_t{offset} + header.tp_mac;
    const std::size_t length =
        start < kRingBlockBytes
            ? std::min<std::size_t>({header.tp_snaplen, kRingBlockBytes - start, buffer.size()})
            : 0;
    std::memcpy(buffer.data(), base + start, length);
    offset = header.tp_next_offset == 0 ? kRingBlockBytes : offset + header.tp_next_offset;
    CaptureReceive got{length, std::nullopt, steady};
    const auto stamped =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(header.tp_sec) + std::chrono::nanoseconds(header.tp_nsec)));
    // A stamp in the future or from long ago (the wall clock was set) says
    // nothing: the packet counts as taken now.
    const auto age = wall - stamped;
    if (age >= std::chrono::seconds(0) && age < std::chrono::seconds(5)) {
      got.at = steady - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
    }
    if (length == 0) continue;
    return got;
  }
}

PacketSocket::PacketSocket(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}
PacketSocket::PacketSocket(PacketSocket&& other) noexcept = default;
PacketSocket& PacketSocket::operator=(PacketSocket&& other) noexcept = default;
PacketSocket::~PacketSocket() = default;

Result<PacketSocket> PacketSocket::open(const CaptureAddress& address, std::span<const std::uint16_t> ports) {
  // Protocol 0: the socket takes no packet until the bind below names the
  // address's interface, and by then the filter is attached, so no packet
  // the filter refuses is ever queued for this process. The bind takes
  // every protocol, because the kernel hands a machine's own outgoing
  // packets only to such sockets; the filter keeps IPv4 alone.
  const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    if (err == EPERM || err == EACCES)
      return make_error("análise SRT requer executar o agente como root ou com a capacidade CAP_NET_RAW");
    return make_error(fmt::format("raw socket: {}", capture_error_text(err)));
  }
  auto ring = std::make_unique<Ring>(fd, address.text);
  const std::vector<FilterInstruction> ops = udp_capture_filter(address.address, ports);
  std::vector<sock_filter> program;
  program.reserve(ops.size());
  for (const FilterInstruction& op : ops) program.push_back(sock_filter{op.code, op.jt, op.jf, op.k});
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
    return make_error(fmt::format("filtro de captura {}: {}", address.text, capture_error_text(errno)));
  }
  const int version = TPACKET_V3;
  tpacket_req3 request{};
  request.tp_block_size = kRingBlockBytes;
  request.tp_block_nr = kRingBlocks;
  request.tp_frame_size = kRingFrameBytes;
  request.tp_frame_nr = kRingBlockBytes / kRingFrameBytes * kRingBlocks;
  request.tp_retire_blk_tov = kRingBlockTimeoutMs;
  if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0 ||
      ::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &request, sizeof request) != 0) {
    return make_error(fmt::format("anel de captura {}: {}", address.text, capture_error_text(errno)));
  }
  void* map =
      ::mmap(nullptr, std::size_t{kRingBlockBytes} * kRingBlocks, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    return make_error(fmt::format("anel de captura {}: {}", address.text, capture_error_text(errno)));
  }
  ring->map = map;
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(ETH_P_ALL);
  link.sll_ifindex = static_cast<int>(address.interfaceIndex);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&link), sizeof link) != 0) {
    return make_error(fmt::format("bind {}: {}", address.text, capture_error_text(errno)));
  }
  return PacketSocket(std::move(ring));
}

CaptureReceive PacketSocket::receive(std::span<std::uint8_t> buffer, const WakeSignal& wake) {
  if (std::optional<CaptureReceive> got = ring_->next(buffer)) return std::move(*got);
  if (!wait_readable(ring_->fd, wake, kReceiveWait)) return CaptureReceive{};
  if (std::optional<CaptureReceive> got = ring_->next(buffer)) return std::move(*got);
  // Readable without a block: an error on the socket (its interface went
  // down or away), read and cleared here.
  int err = 0;
  socklen_t size = sizeof err;
  if (::getsockopt(ring_->fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
  if (err != 0)
    return CaptureReceive{0, fmt::format("captura {}: {}", ring_->address, capture_error_text(err)), {}};
  return CaptureReceive{};
}

}  // namespace tvm::platform
