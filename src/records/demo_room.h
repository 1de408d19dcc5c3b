#pragma once
// The staged state of one demonstration room: what its simulated source
// shows. The demo task reads it every cycle and advances the recording time;
// the scenario request changes it to stage failures and recoveries.

#include <cstdint>
#include <string>

namespace tvm::records {

struct DemoRoomState {
  std::string rec = "on";    // state words, as a real source reports them
  std::string multi = "on";  // ignored for OBS rooms, which report "na"
  std::string stream = "on";
  std::string srt = "on";  // "warn" shows an unstable link
  std::uint64_t recSeconds = 0;
  double diskPct = 0.0;  // free disk space in percent
  bool online = true;    // false: the source does not answer
  bool silent = false;   // both audio levels near silence
  bool destinationFailure = false;

  bool operator==(const DemoRoomState&) const = default;
};

}  // namespace tvm::records
