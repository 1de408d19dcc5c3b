/*
 * Captures SRT traffic with one thread per machine IPv4 address. Each thread opens a packet source
 * through the injected opener and reads into its own buffer until a stop is asked or the source
 * fails. It hands every UDP packet it can read to track_srt_packet on the shared port table. The
 * threads report under status_mutex_: an address is listed once its source opens and is dropped
 * when it fails, and the last failure is shown only while nothing is listed. reading() pairs the
 * table's current sessions with that status text.
 */
#include "agent/srt_capture.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace tvm::agent {

namespace {

// One buffer per thread, reused: room for any IPv4 packet, whatever a source
// copies.
constexpr std::size_t kCaptureBufferBytes = 65536;

// Wraps the platform packet socket behind SrtPacketSource. SrtCapture then sees only that
// interface, and the opener decides what actually reads the packets.
class PacketSocketSource final : public SrtPacketSource {
 public:
  explicit PacketSocketSource(platform::PacketSocket socket) : socket_(std::move(socket)) {}
  platform::CaptureReceive receive(std::span<std::uint8_t> buffer,
                                   const platform::WakeSignal& wake) override {
    return socket_.receive(buffer, wake);
  }

 private:
  platform::PacketSocket socket_;
};

}  // namespace

Result<std::unique_ptr<SrtPacketSource>> open_packet_socket_source(const platform::CaptureAddress& address,
                                                                   const std::vector<std::uint16_t>& ports) {
  Result<platform::PacketSocket> socket = platform::PacketSocket::open(address, ports);
  if (!socket.ok()) return make_error(socket.error());
  return std::unique_ptr<SrtPacketSource>(std::make_unique<PacketSocketSource>(std::move(*socket)));
}

std::string srt_capture_thread_name(std::string_view address) {
  std::string_view tail = address;
  const std::size_t last = address.rfind('.');
  // The last > 0 test keeps last - 1 from wrapping when the dot is the first character.
  if (last != std::string_view::npos && last > 0) {
    const std::size_t before = address.rfind('.', last - 1);
    if (before != std::string_view::npos) tail = address.substr(before + 1);
  }
  return fmt::format("srt-cap-{}", tail.substr(0, 7));
}

SrtCapture::SrtCapture(std::vector<std::uint16_t> ports, std::vector<platform::CaptureAddress> addresses,
                       SrtSourceOpener open)
    : table_(std::move(ports)), open_(std::move(open)) {
  // With no address no thread starts, and status reports this text as the error from the outset.
  if (addresses.empty()) {
    last_failure_ = "nenhuma interface IPv4";
    return;
  }
  threads_.reserve(addresses.size());
  for (platform::CaptureAddress& address : addresses) {
    // The name and text are copied here because address is moved into the thread's lambda below.
    const std::string name = srt_capture_thread_name(address.text);
    const std::string text = address.text;
    try {
      threads_.emplace_back([this, address = std::move(address)] { run_address(address); });
    } catch (const std::system_error& error) {
      set_failed(fmt::format("captura {}: {}", text, error.what()));
      continue;
    }
    // Named by its maker, so the name is in place before anyone can look.
    pthread_setname_np(threads_.back().native_handle(), name.c_str());
  }
}

SrtCapture::~SrtCapture() {
  stop();
}

// stopping_ is set before the wake, so a thread woken out of receive sees it at the loop test.
// Clearing threads_ means a second call, such as the destructor running after an explicit stop,
// joins nothing.
void SrtCapture::stop() {
  stopping_.store(true);
  wake_.signal();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

// The body of one capture thread. It ends when the capture stops or its
// source fails; a failure shows only while no other thread reads, so one good
// address hides the others' failures, and the last one to end says why
// nothing runs any more.
void SrtCapture::run_address(const platform::CaptureAddress& address) {
  Result<std::unique_ptr<SrtPacketSource>> opened = open_(address, table_.ports);
  if (!opened.ok()) {
    set_failed(opened.error());
    return;
  }
  std::unique_ptr<SrtPacketSource> source = std::move(*opened);
  set_started(address.text);
  std::vector<std::uint8_t> buffer(kCaptureBufferBytes);
  std::optional<std::string> failure;
  while (!stopping_.load()) {
    platform::CaptureReceive got = source->receive(buffer, wake_);
    if (got.error) {
      failure = std::move(got.error);
      break;
    }
    // A receive that gives no bytes and no error only loops back to test stopping_ again.
    if (got.length == 0) continue;
    delivered_.fetch_add(1, std::memory_order_relaxed);
    // The length is capped at the buffer's size, so the span never reaches past it, whatever
    // length the source reports.
    const std::span<const std::uint8_t> packet(buffer.data(), std::min(got.length, buffer.size()));
    if (std::optional<SrtPacket> udp = read_captured_udp(packet, address.address)) {
      // A packet that has no capture time is stamped with the current clock.
      track_srt_packet(table_, got.at.value_or(SrtClock::now()), *udp);
    }
  }
  source.reset();
  // Only a receive failure removes this address from reading_. A loop ended by stop leaves the
  // address listed.
  if (failure) set_failed(std::move(*failure), &address.text);
}

void SrtCapture::set_started(const std::string& address) {
  std::lock_guard<std::mutex> lock(status_mutex_);
  reading_.push_back(address);
}

// With no address (the open or the thread start failed), nothing was ever listed, so only the
// message is stored.
void SrtCapture::set_failed(std::string message, const std::string* address) {
  std::lock_guard<std::mutex> lock(status_mutex_);
  if (address != nullptr) {
    const auto it = std::find(reading_.begin(), reading_.end(), *address);
    if (it != reading_.end()) reading_.erase(it);
  }
  last_failure_ = std::move(message);
}

SrtCaptureStatus SrtCapture::status() const {
  std::lock_guard<std::mutex> lock(status_mutex_);
  SrtCaptureStatus now;
  now.running = !reading_.empty();
  now.addresses = reading_;
  if (!now.running) now.error = last_failure_;
  return now;
}

std::string SrtCapture::status_text() const {
  const SrtCaptureStatus now = status();
  if (now.running) return fmt::format("ativa em {}", fmt::join(now.addresses, ", "));
  if (now.error) return *now.error;
  // Neither running nor failed means the threads are still opening their sources.
  return "iniciando";
}

SrtCaptureReading SrtCapture::reading(SrtClock::time_point now) {
  SrtCaptureReading result;
  result.sessions = current_srt_sessions(table_, now);
  result.text = status_text();
  return result;
}

SrtCaptureStarter system_srt_capture_starter() {
  return [](std::vector<std::uint16_t> ports) {
    return std::make_unique<SrtCapture>(std::move(ports), platform::capture_addresses(),
                                        open_packet_socket_source);
  };
}

// Joins the ports with commas, so {9000, 9001} gives "9000,9001". Order counts: the same ports in
// another order give another key.
std::string srt_capture_key(const std::vector<std::uint16_t>& ports) {
  return fmt::format("{}", fmt::join(ports, ","));
}

}  // namespace tvm::agent
