#pragma once
// Whether a room's stream destination is reachable or live, asked of its
// public web page: the page's status, and for a YouTube page the live marker
// in its body.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>

#include "records/live.h"
#include "records/room.h"

namespace tvm::net {
class HttpClient;
}  // namespace tvm::net

namespace tvm::engine {

inline constexpr std::chrono::milliseconds kDestinationTimeout{8000};
// A page larger than this is not read further; the marker sits in the first
// few hundred kilobytes of a real one.
inline constexpr std::size_t kDestinationBodyLimit = std::size_t{8} * 1024 * 1024;
inline constexpr std::string_view kDestinationUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) TarvoVondraMonitor";

// Finds either live marker of a YouTube page in a body read piece by piece,
// also when a marker is split between two pieces.
class LiveMarkerScanner {
 public:
  // True once a marker has been seen, in this piece or before.
  bool feed(std::string_view piece);
  bool found() const { return found_; }

 private:
  std::string tail_;  // the last bytes of what was fed, shorter than the longest marker
  bool found_ = false;
};

// One check; never fails: every failure is the result's state and detail.
// `checkedAt` is taken before the request goes out.
boost::asio::awaitable<records::DestinationState> check_destination_page(net::HttpClient& client,
                                                                         records::Destination destination,
                                                                         std::chrono::milliseconds timeout);
inline boost::asio::awaitable<records::DestinationState> check_destination_page(
    net::HttpClient& client, records::Destination destination) {
  return check_destination_page(client, std::move(destination), kDestinationTimeout);
}

}  // namespace tvm::engine
