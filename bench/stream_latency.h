#pragma once
// What the agent-link drivers measure the central with from outside: its
// processor time from /proc, the send instants of marked samples matched
// against the first snapshot of the event stream that shows each marker,
// and the percentiles of the result.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "records/json/document.h"

namespace tvm::bench {

using SteadyClock = std::chrono::steady_clock;

// utime + stime of the process, in seconds.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  for (int index = 3; rest >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The value at fraction `p` of the sorted values (0 when there are none).
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Send instants of the samples, by room (or agent) and marker; the first
// snapshot that shows a marker turns it into a latency, and the older
// markers of the same group count as overtaken.
template <class Group, class Marker>
class Latencies {
 public:
  void sent(const Group& group, const Marker& marker, SteadyClock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_[group][marker] = at;
    if (counting_) ++sent_;
  }
  void seen(const Group& group, const Marker& marker, SteadyClock::time_point at) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& markers = pending_[group];
    const auto it = markers.find(marker);
    if (it == markers.end()) return;
    if (counting_ && it->second >= from_) {
      latencies_ms_.push_back(std::chrono::duration<double, std::milli>(at - it->second).count());
    }
    markers.erase(markers.begin(), std::next(it));
  }
  // Starts (or stops) counting: what was sent before does not count.
  void count(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    counting_ = on;
    if (on) {
      sent_ = 0;
      latencies_ms_.clear();
      from_ = SteadyClock::now();
    }
  }
  std::vector<double> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latencies_ms_;
  }
  std::uint64_t sent_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::map<Group, std::map<Marker, SteadyClock::time_point>> pending_;
  std::vector<double> latencies_ms_;
  std::uint64_t sent_ = 0;
  bool counting_ = false;
  SteadyClock::time_point from_{};
};

// Reads GET /api/stream of the central on 127.0.0.1:`port` over a plain
// socket until `stop`, handing every room of every "state" event to
// `on_room` with the instant its bytes arrived. A refused or ended stream is
// opened again (the central may be restarting).
inline void watch_state_stream(
    std::uint16_t port, const std::atomic<bool>& stop,
    const std::function<void(const records::json::Document& room, SteadyClock::time_point at)>& on_room) {
  while (!stop.load()) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const std::string request = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    (void)::write(fd, request.data(), request.size());
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string buffer;
    std::vector<char> chunk(1 << 16);
    while (!stop.load()) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n == 0) break;
      if (n < 0) continue;
      const SteadyClock::time_point now = SteadyClock::now();
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos; buffer.erase(0, end + 2)) {
        const std::string event = buffer.substr(0, end);
        const auto data = event.find("data: ");
        if (event.find("event: state") == std::string::npos || data == std::string::npos) continue;
        auto doc = records::json::parse_document(std::string_view(event).substr(data + 6));
        if (!doc.ok() || !doc->contains("rooms")) continue;
        for (const records::json::Document& room : (*doc)["rooms"]) on_room(room, now);
      }
    }
    ::close(fd);
  }
}

}  // namespace tvm::bench
