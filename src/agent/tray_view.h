#pragma once
// What the agent's tray shows of the link to the central, and when it opens
// the configuration window by itself, kept apart from the toolkit so it is
// tested without a display.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_state.h"
#include "platform/message_box.h"

namespace tvm::agent {

// The agent's name on the desktop: the tray's first menu line and tooltip,
// and the title of its boxes.
inline constexpr std::string_view kAgentDisplayName = "TARVO Vondra Agent";
// The tooltip's length limit, in characters.
inline constexpr std::size_t kTrayTooltipMaxChars = 120;

// The link state as the tray words it: the title, the icon's colour ("green",
// "amber", "red" or "gray") and the second line.
struct TrayLinkView {
  std::string title;
  std::string colour;
  std::string detail;
  bool operator==(const TrayLinkView&) const = default;
};

TrayLinkView tray_link_view(const AgentLinkStatus& link);

// " · RTT {} ms" with the round trip in whole milliseconds when the link has
// figures; else empty.
std::string rtt_suffix(const AgentLinkStatus& link);

// "TARVO Vondra Agent — {room}" with the room the central assigned, else the
// plain name.
std::string tray_title_line(std::string_view room_name);

// The menu's status line: the title followed by the RTT suffix.
std::string tray_status_line(const AgentLinkStatus& link);

// Three lines: the title line, the status line, the second line; cut to its
// first 120 characters (never inside a character).
std::string tray_tooltip(const AgentLinkStatus& link);

// The address "Abrir a central no navegador" opens for the configured
// central: "{scheme}://{host}:{port}/" (https when the address says so, port
// 8765 unless given); nothing when the address names no host.
std::optional<std::string> central_page_address(std::string_view central);

// The confirmation of the menu's "Sair do agente" (No preselected).
platform::MessageBoxRequest agent_quit_question();

// The one automatic opening of the configuration window in a run: an agent
// that found no central (link "idle", no central configured) asks the
// operator for one, once more than 3 s have passed since the start.
class AutoOpenRule {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AutoOpenRule(Clock::time_point start) : start_(start) {}

  // True the first time it holds; never again afterwards.
  bool due(Clock::time_point now, AgentLinkState link_state, std::string_view central);
  bool spent() const { return spent_; }

 private:
  Clock::time_point start_;
  bool spent_ = false;
};

}  // namespace tvm::agent
