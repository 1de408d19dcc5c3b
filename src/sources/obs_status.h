#pragma once
// One reading of an OBS instance: record, stream, machine figures, program
// scene, audio peaks, the room's SRT inputs and, when due, a screenshot of the
// program, through one OBS client kept open between readings.
//
// A reading never fails: whatever goes wrong ends up in the Sample (ok false
// with the operator's text, or "unknown" or an absent figure). Used by the
// room polling task for OBS rooms and by the agent for its own OBS.

#include "records/live.h"
#include "records/room.h"
#include "sources/obs_client.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace tvm::sources {

// What the caller keeps per room between readings, and passes to one reading
// at a time. Dropping it drops the connection.
struct ObsLinkState {
  std::optional<sources::ObsClient> client;  // reused while alive
  // No new connection before it: set after a failed attempt.
  std::chrono::steady_clock::time_point retryAt{};
  std::optional<std::string> lastError;  // of the last failed attempt
  // When the last screenshot became due.
  std::chrono::steady_clock::time_point lastShotAt{};
};

// What a reading waits on; tests shorten the waits and drive the clock.
struct ObsReaderHooks {
  // Monotonic now: connection pacing, latency, screenshot interval and the
  // age of the audio levels (which the client stamps with the steady clock).
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
  // Pause after a failed connection attempt.
  std::chrono::milliseconds retry_delay{3'000};
  sources::ObsTimings timings;
};

// Shortest interval between two screenshots, whatever the preview interval.
inline constexpr std::uint64_t kMinScreenshotMs = 500;
// Audio levels older than this (whole seconds) are not reported.
inline constexpr std::int64_t kFreshMetersSeconds = 3;

// Reads the OBS of `room` (host, port, https, password, srtInputs,
// preview.kind; the name only for the log line of a new connection).
// `previewMs`: the interval between two screenshots (at least 500 ms), taken
// only when the room's preview kind is "auto".
boost::asio::awaitable<records::Sample> read_obs_status(records::Room room, ObsLinkState& state,
                                                        std::uint64_t previewMs, ObsReaderHooks hooks);

// Without hooks (an overload: g++ 12 destroys a coroutine's defaulted class
// argument twice).
inline boost::asio::awaitable<records::Sample> read_obs_status(records::Room room, ObsLinkState& state,
                                                               std::uint64_t previewMs) {
  return read_obs_status(std::move(room), state, previewMs, ObsReaderHooks());
}

}  // namespace tvm::sources
