/*
 * Holds the small rules of a central session. The status period is kept within fixed bounds,
 * "auto" resolves to the software that is running, a non-negative whole number is read from a
 * message whatever way the reader stored it, and texts from the central are cleaned to a byte
 * limit.
 */
#include "agent/sample_rules.h"

#include <algorithm>

#include "base/text.h"

namespace tvm::agent {

// For example, 0 becomes 500 and 60000 becomes 10000.
std::uint64_t clamp_status_period(std::uint64_t period_ms) {
  return std::clamp(period_ms, kMinStatusPeriodMs, kMaxStatusPeriodMs);
}

records::SourceKind resolve_software(const records::KeptWord<records::AgentSoftware>& configured,
                                     const records::AgentStatus& machine) {
  using records::SourceKind;
  // A word outside the known set has no known() value and is treated like Auto.
  switch (configured.known().value_or(records::AgentSoftware::Auto)) {
    case records::AgentSoftware::Vmix:
      return SourceKind::Vmix;
    case records::AgentSoftware::Obs:
      return SourceKind::Obs;
    case records::AgentSoftware::None:
      return SourceKind::None;
    case records::AgentSoftware::Auto:
      break;
  }
  // When both programs run, vMix wins.
  if (machine.vmixRunning) return SourceKind::Vmix;
  if (machine.obsRunning) return SourceKind::Obs;
  return SourceKind::None;
}

std::optional<std::uint64_t> unsigned_member(const records::json::Document& message, std::string_view key) {
  const records::json::Document* value = records::json::find_member(message, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A reader may store a non-negative number as signed, so 42 stored as int64 still gives 42. A
  // value of -1, or 3.5, gives nothing.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::string clean_central_text(std::string_view text) {
  return base::clean_peer_text(text, kCentralTextLimit);
}

}  // namespace tvm::agent
