// Not a Google Benchmark: the agent's SRT capture (its real starter: the
// namespace's addresses, packet sockets with their kernel filter, one thread
// per address) in a process of its own, and the traffic it watches made by
// two other processes of this same program, each in its network namespace
// (bench/srt_capture.sh). The capture process prints its CPU share from
// getrusage and what reached it; the sender prints what it sent.
//
//   srt_capture_harness capture PORTS          until SIGINT or SIGTERM
//   srt_capture_harness sink PORT...           binds and drains, until a signal
//   srt_capture_harness send SECONDS ADDRESS SRT_MBPS NOISE_MBPS

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/srt_capture.h"

namespace {

// SRT port the sender aims at; run_capture counts data packets only for flows whose local port
// equals it.
constexpr std::uint16_t kSrtPort = 9000;
constexpr std::uint16_t kNoisePort = 7000;
// 1316 is seven 188-byte TS packets, and the 16 bytes are the header, giving 1332 bytes per
// datagram; run_send derives its packet rate from this size.
constexpr std::size_t kSrtPayload = 1316 + 16;  // seven TS packets and the SRT header
constexpr std::size_t kNoisePayload = 1400;

// Shared by the signal handler, wait_for_signal's polling loop and every sink drain thread; once
// set it is never cleared.
std::atomic<bool> g_stop{false};

void on_signal(int /*signal*/) {
  g_stop.store(true);
}

// Installs the handlers, then polls the flag every 50 ms, so it returns up to 50 ms after SIGINT
// or SIGTERM.
void wait_for_signal() {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// User plus system time of the whole process, capture threads included; for example 1 s and 500000
// µs of user time with no system time gives 1.5.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int run_capture(const std::string& ports_text) {
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<tvm::agent::SrtCapture> capture =
      tvm::agent::system_srt_capture_starter()(tvm::agent::split_list_tokens(ports_text));
  // The starter may return before its threads run, so this polls every 10 ms for up to 10 s and
  // gives up with exit 1.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!capture->status().running && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!capture->status().running) {
    std::fprintf(stderr, "captura não iniciou: %s\n", capture->status_text().c_str());
    return 1;
  }
  // Both baselines are taken only after the capture is running, so setup time is left out of the
  // CPU share.
  const double cpu_start = cpu_seconds();
  const auto wall_start = Clock::now();
  // Flushed at once so a process reading this through a pipe learns the capture is ready.
  std::printf("pronto\n");
  std::fflush(stdout);
  wait_for_signal();
  const double cpu = cpu_seconds() - cpu_start;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();

  std::uint64_t tracked = 0;
  std::uint64_t srt_data = 0;
  {
    // The capture threads update the flow table concurrently, so the totals are read under its
    // mutex.
    std::lock_guard<std::mutex> lock(capture->flows().mutex);
    for (const auto& [key, flow] : capture->flows().flows) {
      tracked += flow.srtPackets + flow.notSrtPackets;
      if (key.localPort == kSrtPort) srt_data += flow.dataPackets;
    }
  }
  const std::vector<tvm::agent::CapturedSrtSession> sessions =
      capture->reading(tvm::agent::SrtClock::now()).sessions;
  std::printf("capture: %s\n", capture->status_text().c_str());
  // Share of one core: for example 0.6 s of CPU over 30 s of wall time prints 2.00 %.
  std::printf("capture cpu: %.3f s in %.1f s = %.2f %% of one core\n", cpu, wall, cpu * 100.0 / wall);
  // The last figure is delivered minus tracked: packets that reached user space but were not
  // counted in the flow table.
  std::printf(
      "capture delivered to user space: %llu packets (%llu in the flow table, %llu SRT data on :%u, %llu "
      "other)\n",
      static_cast<unsigned long long>(capture->delivered()), static_cast<unsigned long long>(tracked),
      static_cast<unsigned long long>(srt_data), kSrtPort,
      static_cast<unsigned long long>(capture->delivered() - tracked));
  for (const tvm::agent::CapturedSrtSession& session : sessions) {
    std::printf("capture session: %s %s %.2f Mbps loss %.2f %%\n", session.label.c_str(),
                session.peer.c_str(), session.mbps, session.lossPct);
  }
  return 0;
}

sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &out.sin_addr);
  return out;
}

// argc and argv here hold only the port arguments; if any port cannot be bound, the command fails
// with exit 1 before any thread starts.
int run_sink(int argc, char** argv) {
  std::vector<int> sockets;
  for (int i = 0; i < argc; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = ipv4("0.0.0.0", static_cast<std::uint16_t>(std::atoi(argv[i])));
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      std::fprintf(stderr, "porta %s indisponível\n", argv[i]);
      return 1;
    }
    // A 200 ms receive timeout makes each blocking recv return, so its drain thread notices g_stop
    // within that time.
    timeval limit{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockets.push_back(fd);
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::vector<std::thread> drains;
  for (const int fd : sockets) {
    drains.emplace_back([fd] {
      std::vector<char> buffer(65536);
      while (!g_stop.load()) (void)::recv(fd, buffer.data(), buffer.size(), 0);
    });
  }
  for (std::thread& drain : drains) drain.join();
  return 0;
}

// Writes value big-endian at bytes at to at+3.
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// Sends both streams, paced per millisecond, for `seconds`.
int run_send(double seconds, const char* address, double srt_mbps, double noise_mbps) {
  const int srt = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int noise = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in srt_to = ipv4(address, kSrtPort);
  const sockaddr_in noise_to = ipv4(address, kNoisePort);
  std::vector<std::uint8_t> srt_packet(kSrtPayload, 0x47);
  std::vector<std::uint8_t> noise_packet(kNoisePayload, 0x11);
  // The word at offset 4 is fixed once; only the first word changes per packet.
  put32(srt_packet, 4, 0xC0000000u);
  // Megabits per second become packets per second: 10 Mbps gives 10e6 / 8 / 1332 ≈ 938.4 SRT
  // packets each second.
  const double srt_per_s = srt_mbps * 1e6 / 8 / kSrtPayload;
  const double noise_per_s = noise_mbps * 1e6 / 8 / kNoisePayload;
  std::uint64_t srt_sent = 0;
  std::uint64_t noise_sent = 0;
  std::uint32_t sequence = 1;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // Each pass sends until the sent count catches up with elapsed time times rate, so a late wakeup
  // produces a burst rather than a lower rate.
  for (auto now = start; now - start < std::chrono::duration<double>(seconds); now = Clock::now()) {
    const double elapsed = std::chrono::duration<double>(now - start).count();
    // A failed SRT send is retried at once, so this stream is not dropped by the sender, whereas
    // the noise loop below gives up until the next pass.
    while (static_cast<double>(srt_sent) < elapsed * srt_per_s) {
      // Masking to 31 bits keeps the top bit of the first word clear, so the word reads as an SRT
      // data packet's sequence number.
      put32(srt_packet, 0, sequence++ & 0x7FFFFFFF);
      if (::sendto(srt, srt_packet.data(), srt_packet.size(), 0, reinterpret_cast<const sockaddr*>(&srt_to),
                   sizeof srt_to) > 0) {
        ++srt_sent;
      }
    }
    while (static_cast<double>(noise_sent) < elapsed * noise_per_s) {
      if (::sendto(noise, noise_packet.data(), noise_packet.size(), 0,
                   reinterpret_cast<const sockaddr*>(&noise_to), sizeof noise_to) > 0) {
        ++noise_sent;
      } else {
        break;  // a full queue: the next millisecond tries again
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Rates are computed over the measured duration, which can exceed the requested seconds by the
  // last sleep.
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("sent: SRT %llu packets (%.1f Mbit/s), other UDP %llu packets (%.1f Mbit/s) in %.1f s\n",
              static_cast<unsigned long long>(srt_sent),
              static_cast<double>(srt_sent) * kSrtPayload * 8 / 1e6 / wall,
              static_cast<unsigned long long>(noise_sent),
              static_cast<double>(noise_sent) * kNoisePayload * 8 / 1e6 / wall, wall);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each mode needs its exact argument count (sink needs at least one port); anything else prints
  // usage and exits 2.
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "capture" && argc == 3) return run_capture(argv[2]);
  if (mode == "sink" && argc >= 3) return run_sink(argc - 2, argv + 2);
  if (mode == "send" && argc == 6) {
    return run_send(std::atof(argv[2]), argv[3], std::atof(argv[4]), std::atof(argv[5]));
  }
  std::fprintf(stderr,
               "uso: srt_capture_harness capture PORTAS | sink PORTA... | send SEGUNDOS ENDERECO SRT_MBPS "
               "OUTRO_MBPS\n");
  return 2;
}
