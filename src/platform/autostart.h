#pragma once
// Starting the agent at logon: a desktop autostart entry
// (<config home>/autostart/tarvo-vondra-agent.desktop) that the session
// manager reads when the user logs on. The entry repeats the agent's own
// start options, so the agent comes back on the same port, address, folders
// and data folder. The token is never part of it: an entry file is no place
// for a secret, and the agent reads its token from TVM_AGENT_TOKEN instead.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tvm::platform {

inline constexpr std::string_view kAgentAutostartFile = "tarvo-vondra-agent.desktop";

// What the logon start repeats of the agent's start. Deliberately no token.
struct AgentAutostart {
  std::string executable;  // full path of the program; empty when unknown
  std::uint16_t agentPort = 8799;
  std::optional<std::string> bind;
  std::vector<std::string> watch;  // in the order given
  std::optional<std::string> dataDir;

  bool operator==(const AgentAutostart&) const = default;
};

// The full path of the running program (/proc/self/exe); empty when it cannot
// be read.
std::string running_executable();

// <config home>/autostart (see user_config_home).
std::filesystem::path user_autostart_dir();

// The arguments of the Exec line: the executable, "--agent", then the options.
std::vector<std::string> agent_autostart_arguments(const AgentAutostart& start);

// The value of the Exec key for these arguments: each argument quoted when it
// holds a reserved character (the executable always), "%" doubled, and the
// line escaped as a desktop-entry string, so a path with spaces, quotes,
// dollars or backslashes reaches the program unchanged.
std::string desktop_exec_line(const std::vector<std::string>& arguments);

// The whole text of the entry file.
std::string agent_autostart_entry(const AgentAutostart& start);

// Enabling writes the entry in the user's autostart folder (creating the
// folders, mode 0700, when missing) through a temporary file, fsync and
// rename, mode 0644; disabling deletes it. Failures are silent: callers ask
// agent_autostart_enabled afterwards to show the real state. An entry in a
// system folder is never touched.
void set_agent_autostart(bool enable, const AgentAutostart& start);

// Whether the session will start the agent: the first entry of that name in
// the user's autostart folder, then in each folder of $XDG_CONFIG_DIRS
// (/etc/xdg when unset), decides; one marked Hidden=true counts as absent and
// hides the system ones behind it, as the session manager does.
bool agent_autostart_enabled();

}  // namespace tvm::platform
