#pragma once
// A vMix read turned into a reading: the state words, the recording and
// streaming details, program and preview, the preset's file name, the master
// audio and one row per SRT input the room names. Used by the room poller for
// every vMix room, and by the room agent for its local vMix.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/domain.h"
#include "records/live.h"
#include "sources/vmix_client.h"
#include "sources/vmix_xml.h"

namespace tvm::sources {

// On, Off, or Unknown when vMix did not say.
records::OutputState tri_state(const std::optional<bool>& flag);

// One step over the streaming element's attributes: from `at`, the next
// "channel{n}" attribute (n from 0 to 255, an optional "+") whose value is a
// flag, as (n, flag); `at` is left just past it. Nothing once `end` is
// reached. The map's order is kept; callers sort.
std::optional<std::pair<std::uint8_t, bool>> find_vmix_channel_flag(XmlAttributes::const_iterator& at,
                                                                    XmlAttributes::const_iterator end);

// The whole reading of a vMix room from its read; a failed read gives ok
// false with the read's text. `srtInputs`: the room's SRT input names, matched
// by title (any ASCII case) or by number.
records::Sample check_vmix_inputs(VmixResult read, const std::vector<std::string>& srtInputs);

}  // namespace tvm::sources
