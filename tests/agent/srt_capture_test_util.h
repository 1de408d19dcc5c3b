#pragma once
// Scripted packet sources for the SRT capture's threads, and the counts that
// show what a capture leaves behind: the process's threads named "srt-cap-"
// and its open descriptors.

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/srt_capture.h"

namespace tvm::agent::testing {

// The sources of every address: an address may refuse to open, give its
// scripted packets and then wait for the capture's wake-up, or fail once its
// packets are read. Each source holds a descriptor of its own, so a source
// left open shows in the process's count.
class FakeNetwork : public std::enable_shared_from_this<FakeNetwork> {
 public:
  std::map<std::string, std::string> refused;  // address -> the open's error
  std::map<std::string, std::deque<std::vector<std::uint8_t>>> packets;
  std::map<std::string, std::string> failing;  // address -> the receive's error after its packets
  bool hold_opening = false;                   // opens wait for release_opening()

  SrtSourceOpener opener() {
    return [self = shared_from_this()](const platform::CaptureAddress& address,
                                       const std::vector<std::uint16_t>& /*ports*/) {
      return self->open(address);
    };
  }

  // A starter of captures on these sources for `addresses` (10.0.0.2 alone
  // when none are given); the keys of the captures it started are kept.
  SrtCaptureStarter starter(std::vector<platform::CaptureAddress> addresses = {
                                platform::CaptureAddress{0x0A000002, "10.0.0.2", "fake0", 1}}) {
    return [self = shared_from_this(), addresses = std::move(addresses)](std::vector<std::uint16_t> ports) {
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->started_.push_back(srt_capture_key(ports));
      }
      return std::make_unique<SrtCapture>(std::move(ports), addresses, self->opener());
    };
  }
  std::vector<std::string> started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

  void release_opening() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_opening = false;
    changed_.notify_all();
  }

  // Waits until `count` sources, all told, have given all their packets.
  bool wait_idle(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return idle_ >= count; });
  }

  std::size_t opened() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }
  std::size_t closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

 private:
  class Source final : public SrtPacketSource {
   public:
    Source(std::shared_ptr<FakeNetwork> network, std::deque<std::vector<std::uint8_t>> packets,
           std::optional<std::string> failure)
        : network_(std::move(network)), packets_(std::move(packets)), failure_(std::move(failure)) {}
    ~Source() override {
      ::close(fd_);
      network_->count_closed();
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    platform::CaptureReceive receive(std::span<std::uint8_t> buffer,
                                     const platform::WakeSignal& wake) override {
      if (!packets_.empty()) {
        const std::vector<std::uint8_t> packet = std::move(packets_.front());
        packets_.pop_front();
        const std::size_t length = std::min(packet.size(), buffer.size());
        std::memcpy(buffer.data(), packet.data(), length);
        return platform::CaptureReceive{length, std::nullopt, std::nullopt};
      }
      if (!told_) {
        told_ = true;
        network_->count_idle();
        if (failure_) return platform::CaptureReceive{0, failure_, std::nullopt};
      }
      // Never readable: only the wake-up or the time limit ends the wait.
      platform::wait_readable(fd_, wake, std::chrono::seconds(1));
      return platform::CaptureReceive{};
    }

   private:
    std::shared_ptr<FakeNetwork> network_;
    std::deque<std::vector<std::uint8_t>> packets_;
    std::optional<std::string> failure_;
    bool told_ = false;
    int fd_ = ::eventfd(0, EFD_CLOEXEC);
  };

  Result<std::unique_ptr<SrtPacketSource>> open(const platform::CaptureAddress& address) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !hold_opening; });
    if (auto refusal = refused.find(address.text); refusal != refused.end())
      return make_error(refusal->second);
    ++opened_;
    std::optional<std::string> failure;
    if (auto fails = failing.find(address.text); fails != failing.end()) failure = fails->second;
    return std::unique_ptr<SrtPacketSource>(
        std::make_unique<Source>(shared_from_this(), packets[address.text], std::move(failure)));
  }
  void count_idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++idle_;
    changed_.notify_all();
  }
  void count_closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++closed_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t idle_ = 0;
  std::size_t opened_ = 0;
  std::size_t closed_ = 0;
  std::vector<std::string> started_;
};

// The process's threads whose name starts with "srt-cap-".
inline std::size_t capture_threads() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("srt-cap-", 0) == 0) ++count;
  }
  return count;
}

// The count of capture threads once it is `expected`, or after a generous
// bound. A joined thread has ended, but the kernel still lists it under
// /proc/self/task until it has released it, which a loaded machine (or
// ThreadSanitizer's slower thread exit) can stretch past the join: a thread
// never joined stays listed and still fails the caller's check.
inline std::size_t capture_threads_once(std::size_t expected) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const std::size_t count = capture_threads();
    if (count == expected || std::chrono::steady_clock::now() >= deadline) return count;
    std::this_thread::sleep_for(5ms);
  }
}

inline std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace tvm::agent::testing
