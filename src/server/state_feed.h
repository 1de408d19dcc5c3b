#pragma once
// The read-only state routes: the latest snapshot on request (GET
// /api/state), the same texts as a live stream of server-sent events (GET
// /api/stream), and the health document a starting central asks to learn
// whether one already runs (GET /health). The ticker builds each snapshot
// once; these routes only hand out its shared text.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/ticker.h"
#include "net/router.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

// The event stream's timings; tests shorten them.
struct StreamTimings {
  StreamTimings() = default;

  // A comment line is written after this long without any write, so idle
  // connections and proxies stay open between snapshots.
  std::chrono::milliseconds keep_alive{10'000};
  // A write that has not finished after this long ends the stream: a client
  // that stopped reading is dropped rather than held for good.
  std::chrono::milliseconds write_stall{60'000};
  // A stream whose access can end (a remote session's) asks again this
  // often, and before every event: one engine tick.
  std::chrono::milliseconds access_check{engine::kTickPause};
};

// Whether a stream's request would still be let in now. Empty: the stream is
// never asked about again (a test's own guard).
using StillAdmitted = std::function<bool(const net::Request&)>;

// "event: state" and "data: " lines (one per line of the text), then the
// empty line that ends the event.
std::string format_state_event(std::string_view text);

boost::asio::awaitable<net::Response> handle_state(std::shared_ptr<hub::CentralState> state,
                                                   net::Request& request);
// Takes the connection over: the current snapshot at once, then every text
// published, until the client leaves or, for a stream whose access can end
// (access_can_end), until `still_admitted` says no: the session that opened
// it ended, or remote access was switched off. A stream of the machine
// itself is never cut.
boost::asio::awaitable<net::Response> handle_stream(std::shared_ptr<hub::CentralState> state,
                                                    StreamTimings timings, StillAdmitted still_admitted,
                                                    net::Request& request);
boost::asio::awaitable<net::Response> handle_health(net::Request& request);

}  // namespace tvm::server
