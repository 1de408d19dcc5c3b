#include "sources/vmix_inputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/endpoint.h"
#include "base/text.h"
#include "records/domain.h"

namespace tvm::sources {

namespace {

// The duration attribute as whole seconds: vMix writes it as a decimal,
// sometimes with a fraction; anything below zero or not a number reads as 0,
// anything past the counter's range as its largest value.
std::optional<std::uint64_t> recording_seconds(std::string_view text) {
  text = base::trim_unicode(text);
  // from_chars takes a minus but not a plus; one plus is allowed before the digits.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars refuses what overflows a double; the sign says which way.
    return text.front() == '-' ? 0 : std::numeric_limits<std::uint64_t>::max();
  }
  if (ec != std::errc{}) return std::nullopt;
  if (std::isnan(value) || value <= 0) return std::uint64_t{0};
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Of the names that begin with "filename", the first in byte order; only
// when its value is not blank.
std::optional<std::string> recording_file(const XmlAttributes& attrs) {
  constexpr std::string_view kPrefix = "filename";
  const auto it = attrs.lower_bound(std::string(kPrefix));
  if (it == attrs.end() || !it->first.starts_with(kPrefix)) return std::nullopt;
  if (base::trim_unicode(it->second).empty()) return std::nullopt;
  return it->second;
}

// The preset's file name: vMix runs on Windows, so either separator ends a
// folder. A root, a drive ("C:") or a "." / ".." step is no file name.
std::optional<std::string> preset_file_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  const std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const bool drive = name.size() == 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (drive) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> title_of(const std::vector<VmixInput>& inputs,
                                    const std::optional<std::uint32_t>& number) {
  if (!number) return std::nullopt;
  const auto it = std::find_if(inputs.begin(), inputs.end(),
                               [&](const VmixInput& input) { return input.number == *number; });
  if (it == inputs.end()) return std::nullopt;
  return it->title;
}

records::SrtRt srt_row(std::string_view name, const std::vector<VmixInput>& inputs) {
  records::SrtRt row;
  row.name = std::string(name);
  row.source = "entrada";
  const auto it = std::find_if(inputs.begin(), inputs.end(), [&](const VmixInput& input) {
    if (base::ascii_iequals(input.title, name)) return true;
    std::string number;
    base::append_integer(number, input.number);
    return number == name;
  });
  if (it == inputs.end()) {
    row.state = records::OutputState::Unknown;
    row.detail = "entrada não encontrada no vMix";
    return row;
  }
  row.state =
      base::ascii_iequals(it->state, "running") ? records::OutputState::On : records::OutputState::Off;
  row.detail = fmt::format("entrada {} · {} · {}", it->number, it->type, it->state);
  return row;
}

}  // namespace

records::OutputState tri_state(const std::optional<bool>& flag) {
  if (!flag) return records::OutputState::Unknown;
  return *flag ? records::OutputState::On : records::OutputState::Off;
}

std::optional<std::pair<std::uint8_t, bool>> find_vmix_channel_flag(XmlAttributes::const_iterator& at,
                                                                    XmlAttributes::const_iterator end) {
  constexpr std::string_view kPrefix = "channel";
  for (; at != end; ++at) {
    const std::string& name = at->first;
    if (name.size() <= kPrefix.size() || !name.starts_with(kPrefix)) continue;
    const std::optional<std::uint32_t> number =
        base::parse_unsigned_decimal<std::uint32_t>(std::string_view(name).substr(kPrefix.size()));
    if (!number || *number > 255) continue;
    const std::optional<bool> flag = base::parse_bool_text(at->second);
    if (!flag) continue;
    ++at;
    return std::make_pair(static_cast<std::uint8_t>(*number), *flag);
  }
  return std::nullopt;
}

records::Sample check_vmix_inputs(VmixResult read, const std::vector<std::string>& srtInputs) {
  records::Sample s;
  s.software = "vMix";
  if (!read.ok()) {
    s.error = read.error().text;
    return s;
  }
  VmixState state = std::move(*read);
  s.ok = true;
  s.latencyMs = state.latencyMs;
  s.version = std::move(state.version);
  s.edition = std::move(state.edition);
  s.rec = tri_state(state.recording);
  s.multi = tri_state(state.multiCorder);
  s.stream = tri_state(state.streaming);
  if (const auto it = state.recordingAttrs.find("duration"); it != state.recordingAttrs.end())
    s.recDuration = recording_seconds(it->second);
  s.recFile = recording_file(state.recordingAttrs);
  auto at = state.streamingAttrs.cbegin();
  while (const auto pair = find_vmix_channel_flag(at, state.streamingAttrs.cend()))
    s.streamChannels.push_back(*pair);
  // Pairs compare by channel, then by flag: a strict weak ordering.
  std::sort(s.streamChannels.begin(), s.streamChannels.end());
  s.program = title_of(state.inputs, state.active);
  s.previewInput = title_of(state.inputs, state.preview);
  s.preset = preset_file_name(state.preset);
  s.inputsCount = state.inputs.size();
  if (state.master) {
    s.masterVolume = state.master->volume;
    s.audioL = state.master->meterF1;
    s.audioR = state.master->meterF2;
    s.audioMuted = state.master->muted;
  }
  for (const std::string& entry : srtInputs) {
    const std::string_view name = base::trim_unicode(entry);
    if (name.empty()) continue;
    s.srtDetail.push_back(srt_row(name, state.inputs));
  }
  return s;
}

}  // namespace tvm::sources
