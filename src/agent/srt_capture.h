#pragma once
// The running passive SRT capture: one flow table, its status, and one
// operating-system thread per local IPv4 address that reads the address's
// packets and hands each UDP packet to the table. The packet source is
// injected per address, so tests run the threads on scripted packets
// without any rights.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/srt_flows.h"
#include "agent/srt_rows.h"
#include "base/result.h"
#include "platform/packet_capture.h"

namespace tvm::agent {

// The packets of one address, opened on its capture thread.
class SrtPacketSource {
 public:
  virtual ~SrtPacketSource() = default;
  // Copies the next packet (from its IP header on, perhaps cut short) into
  // `buffer`; waits at most about a second, and returns at once once `wake`
  // is signalled.
  virtual platform::CaptureReceive receive(std::span<std::uint8_t> buffer,
                                           const platform::WakeSignal& wake) = 0;
};

// Opens the source of one address for a port list; the error is the
// operator's text.
using SrtSourceOpener = std::function<Result<std::unique_ptr<SrtPacketSource>>(
    const platform::CaptureAddress& address, const std::vector<std::uint16_t>& ports)>;

// The real source: the address's packet socket with its kernel filter.
Result<std::unique_ptr<SrtPacketSource>> open_packet_socket_source(const platform::CaptureAddress& address,
                                                                   const std::vector<std::uint16_t>& ports);

// The capture's state as its threads stand: running while a thread reads its
// source, the addresses of the threads that do, and, while none does, the
// error of the last failure (a source that would not open, or one that
// failed later: its interface went down or away).
struct SrtCaptureStatus {
  bool running = false;
  std::vector<std::string> addresses;
  std::optional<std::string> error;
};

// The thread name of an address: "srt-cap-" and its last two octets, so it
// fits the system's 15 bytes ("srt-cap-100.200").
std::string srt_capture_thread_name(std::string_view address);

class SrtCapture {
 public:
  // Starts one thread per address; with no address the status error is
  // "nenhuma interface IPv4".
  SrtCapture(std::vector<std::uint16_t> ports, std::vector<platform::CaptureAddress> addresses,
             SrtSourceOpener open);
  // Stops and joins the threads; their sources are closed by then.
  ~SrtCapture();
  SrtCapture(const SrtCapture&) = delete;
  SrtCapture& operator=(const SrtCapture&) = delete;

  // Wakes every thread, waits for its end and closes its source. The status
  // and the flows stay as they were: a stop is no failure.
  void stop();

  SrtCaptureStatus status() const;
  // "ativa em {}" with the addresses while running, else the error, else
  // "iniciando".
  std::string status_text() const;
  // The sample's part: the current sessions (idle flows dropped) and the
  // status text.
  SrtCaptureReading reading(SrtClock::time_point now);

  SrtFlowTable& flows() { return table_; }
  // Packets handed to this process by the sources, every thread together.
  std::uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }

 private:
  void run_address(const platform::CaptureAddress& address);
  void set_started(const std::string& address);
  // `address`: the thread of that address had started and now ends.
  void set_failed(std::string message, const std::string* address = nullptr);

  SrtFlowTable table_;
  SrtSourceOpener open_;
  mutable std::mutex status_mutex_;
  // Under status_mutex_: the addresses whose threads read now, and the last
  // failure of any thread.
  std::vector<std::string> reading_;
  std::optional<std::string> last_failure_;
  platform::WakeSignal wake_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> delivered_{0};
  std::vector<std::thread> threads_;
};

// Builds the capture of a port list (the agent's starter): the shell's reads
// the machine's addresses and opens packet sockets.
using SrtCaptureStarter = std::function<std::unique_ptr<SrtCapture>(std::vector<std::uint16_t> ports)>;

// The starter of the running machine.
SrtCaptureStarter system_srt_capture_starter();

// The key a capture is kept by: the port list's text ("9000,9001").
std::string srt_capture_key(const std::vector<std::uint16_t>& ports);

}  // namespace tvm::agent
