#pragma once
// The staged state of one demonstration room: what its simulated source
// shows. The demo task reads it every cycle and advances the recording time;
// the scenario request changes it to stage failures and recoveries.

#include <cstdint>

#include "records/domain.h"

namespace tvm::records {

struct DemoRoomState {
  OutputState rec = OutputState::On;    // as a real source reports them
  OutputState multi = OutputState::On;  // ignored for OBS rooms, which report "na"
  OutputState stream = OutputState::On;
  OutputState srt = OutputState::On;  // Warn shows an unstable link
  std::uint64_t recSeconds = 0;
  double diskPct = 0.0;  // free disk space in percent
  bool online = true;    // false: the source does not answer
  bool silent = false;   // both audio levels near silence
  bool destinationFailure = false;

  bool operator==(const DemoRoomState&) const = default;
};

}  // namespace tvm::records
