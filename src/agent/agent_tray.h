#pragma once
// The agent on the desktop: an icon in the notification area whose colour,
// tooltip and menu lines follow the link to the central, the menu's actions,
// and the small configuration window with the agent's page. Runs the
// toolkit's loop on the main thread (the toolkit must have started there)
// until the operator quits or end_agent_tray() is called.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_state.h"
#include "platform/desktop.h"

namespace tvm::agent {

// What a test may see and do of a running tray (toolkit thread only).
class AgentTrayProbe {
 public:
  virtual ~AgentTrayProbe() = default;
  virtual bool has_tray() const = 0;
  // The menu's labels in order (separators empty); empty without an icon.
  virtual std::vector<std::string> labels() const = 0;
  // The check item's mark; nothing without an icon or such an item.
  virtual std::optional<bool> checked(std::string_view label) const = 0;
  // Chooses the menu item, as the desktop's menu does; false without an icon
  // or such an item. Its action runs from the loop afterwards.
  virtual bool choose(std::string_view label) = 0;
  // The tooltip last built (also without an icon).
  virtual std::string tooltip() const = 0;
  virtual void open_window() = 0;
  virtual bool window_open() const = 0;
  virtual std::string window_uri() const = 0;
  virtual void request_window_close() = 0;
  // Ends the configuration window's page process, as a crash would.
  virtual void end_page_process() = 0;
  virtual void evaluate(const std::string& script, std::function<void(std::string)> done) = 0;
  virtual void quit() = 0;
  std::function<void(std::string_view uri)> on_page_loaded;
  // After every refresh of the tray.
  std::function<void()> on_refresh;
};

struct AgentTrayOptions {
  std::chrono::milliseconds refresh{800};
  // The clock of the automatic opening; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Tests watch the tray; empty in the program.
  std::function<void(AgentTrayProbe&)> on_open;
};

// Runs the tray on the desktop of `services` until it ends (the confirmed
// quit item or end_agent_tray()). Nothing runs when the toolkit has not
// started.
void run_agent_tray(AgentState& state, const platform::DesktopServices& services, AgentTrayOptions options);

// Ends a running tray's loop from any thread (Ctrl+C, SIGTERM), dismissing a
// quit question still open; false when no loop runs any more.
bool end_agent_tray(platform::Desktop& desktop);

}  // namespace tvm::agent
