#pragma once
// Which file to check while a room records: the one its software names, else
// the newest of the files the room's agent watches, when it changed lately.
// The room poller asks the agent for that file over the network; the agent of
// a linked room looks at it itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/agent.h"
#include "records/live.h"

namespace tvm::sources {

// A watched file that changed within this many seconds may be the recording.
inline constexpr std::uint64_t kRecentFileSeconds = 119;

// The newest of `files` changed within the last kRecentFileSeconds (the first
// listed on a tie); nothing when none did.
std::optional<records::AgentFile> recent_agent_file(const std::vector<records::AgentFile>& files);

// The file to check while `reading` records: the reading's own file; else the
// path of recent_agent_file; else nothing.
std::optional<std::string> recording_file_to_check(const records::Sample& reading,
                                                   const std::vector<records::AgentFile>& files);

}  // namespace tvm::sources
