/*
 * Applies a settings change from a JSON body to an AgentConfig, member by member. Small readers
 * fetch a trimmed string, a boolean or a non-negative integer, and yield nothing for a member that
 * is missing or of the wrong type, so that member leaves its setting unchanged.
 * apply_agent_settings then bounds each value it takes (port range, poll period, room-name length,
 * folder count) before storing it.
 */
#include "agent/agent_settings.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/utf8.h"
#include "records/domain.h"

namespace tvm::agent {

namespace {

using records::json::Document;
using records::json::find_member;

// pollMs is clamped into this range: 100 becomes 500 and 60000 becomes 10000.
constexpr std::uint64_t kPollMsMin = 500;
constexpr std::uint64_t kPollMsMax = 10'000;

std::optional<std::string> trimmed_text(const Document& body, const char* name) {
  const Document* value = find_member(body, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(base::trim_unicode(value->get_ref<const std::string&>()));
}

std::optional<bool> flag(const Document& body, const char* name) {
  const Document* value = find_member(body, name);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// Integers only: a fraction or a negative number is not a port or a period.
std::optional<std::uint64_t> whole_number(const Document& body, const char* name) {
  const Document* value = find_member(body, name);
  if (value == nullptr) return std::nullopt;
  // An unsigned JSON number is taken as it is, and a signed one only when not negative, so -1 and
  // 2.5 yield nothing.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

void set_port(std::uint16_t& port, const Document& body, const char* name) {
  const auto value = whole_number(body, name);
  // A value above 65535 leaves the port unchanged: 70000 is ignored rather than wrapped.
  if (value && *value <= 65535) port = static_cast<std::uint16_t>(*value);
}

void set_secret(std::string& secret, const Document& body, const char* name) {
  const auto value = trimmed_text(body, name);
  // An empty or all-space value keeps the stored secret, so sending an empty field never erases
  // it.
  if (value && !value->empty()) secret = *value;
}

// Counts characters as UTF-8 sequences, so a cut never splits one.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    // A length of 0 still advances one byte, so the loop always progresses.
    end += std::max<std::size_t>(1, base::utf8_sequence_length(text, end));
  }
  // The min keeps the cut inside the text when the last sequence claims more bytes than remain.
  return std::string(text.substr(0, std::min(end, text.size())));
}

}  // namespace

std::optional<bool> apply_agent_settings(records::AgentConfig& config, const Document& body) {
  // A body that is not an object changes nothing and gives no autostart wish.
  if (!body.is_object()) return std::nullopt;
  if (auto central = trimmed_text(body, "central")) config.central = std::move(*central);
  if (auto room = trimmed_text(body, "roomName"))
    config.roomName = first_characters(*room, kRoomNameMaxChars);
  if (auto software = trimmed_text(body, "software")) {
    // A word outside the set leaves the setting as it was.
    if (auto chosen = records::parse_word<records::AgentSoftware>(*software)) config.software = *chosen;
  }
  set_secret(config.key, body, "key");
  // clearKey is applied after key, so a body carrying both leaves the key empty.
  if (flag(body, "clearKey") == true) config.key.clear();
  set_secret(config.obsPassword, body, "obsPassword");
  set_secret(config.vmixPass, body, "vmixPass");
  if (auto user = trimmed_text(body, "vmixUser")) config.vmixUser = std::move(*user);
  set_port(config.obsPort, body, "obsPort");
  set_port(config.vmixTcpPort, body, "vmixTcpPort");
  set_port(config.vmixHttpPort, body, "vmixHttpPort");
  if (const auto poll = whole_number(body, "pollMs"))
    config.pollMs = std::clamp(*poll, kPollMsMin, kPollMsMax);
  if (const auto preview = flag(body, "preview")) config.preview = *preview;
  if (const auto srt = flag(body, "srtCapture")) config.srtCapture = *srt;
  if (auto ports = trimmed_text(body, "srtPorts")) config.srtPorts = std::move(*ports);
  // A watch array replaces the whole list: non-string and blank items are skipped, and only the
  // first 10 kept items survive; an empty array clears the list.
  if (const Document* watch = find_member(body, "watch"); watch != nullptr && watch->is_array()) {
    std::vector<std::string> folders;
    for (const Document& item : *watch) {
      if (!item.is_string()) continue;
      std::string folder(base::trim_unicode(item.get_ref<const std::string&>()));
      if (!folder.empty() && folders.size() < kWatchMaxFolders) folders.push_back(std::move(folder));
    }
    config.watch = std::move(folders);
  }
  // The wish goes back to the caller and is not stored in config.
  return flag(body, "autostart");
}

}  // namespace tvm::agent
