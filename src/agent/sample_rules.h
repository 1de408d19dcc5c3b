#pragma once
// The small decisions of a central session, apart from its network: which
// software the agent reads, the status period it keeps, and how a text from
// the central is kept. Which recording file it checks is the room poller's
// rule too (sources/recording_file.h).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/agent.h"
#include "records/domain.h"
#include "records/json/document.h"
#include "records/live.h"

namespace tvm::agent {

// The status period is held within these bounds, whatever the central or a
// hand-edited agent.json says: 0 would make the timer a busy loop.
inline constexpr std::uint64_t kMinStatusPeriodMs = 500;
inline constexpr std::uint64_t kMaxStatusPeriodMs = 10'000;
// Texts from the central (room and event names, its pending message) are
// kept at most this long, in bytes.
inline constexpr std::size_t kCentralTextLimit = 256;

std::uint64_t clamp_status_period(std::uint64_t period_ms);

// The software the agent reads: the configured kind, or for "auto" (and a
// word outside the set) vMix when it runs, else OBS when it runs, else none.
records::SourceKind resolve_software(const records::KeptWord<records::AgentSoftware>& configured,
                                     const records::AgentStatus& machine);

// The member `key` of a message when it is an unsigned integer (a
// non-negative whole number, however the reader stored it); else nothing.
std::optional<std::uint64_t> unsigned_member(const records::json::Document& message, std::string_view key);

// A text of the central as the agent keeps and shows it: controls blanked,
// at most kCentralTextLimit bytes.
std::string clean_central_text(std::string_view text);

}  // namespace tvm::agent
