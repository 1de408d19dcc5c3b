#pragma once
// The command line of the one executable: which mode runs and with what.
// Parsing never fails: an unknown argument is ignored, a missing or invalid
// value falls back to the option's default, and help and version are acted on
// only after the whole line has been read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tvm::shell {

inline constexpr std::uint16_t kDefaultAgentPort = 8799;
inline constexpr std::uint16_t kDefaultSimulatorBasePort = 18088;
// `--mock-vmix` with a missing or unusable count.
inline constexpr std::uint32_t kDefaultSimulatorCount = 9;

struct CommandLine {
  bool help = false;      // -h, /?, --help
  bool version = false;   // -v, --version
  bool headless = false;  // --headless, --server
  bool no_window = false;
  bool agent = false;
  bool portable = false;
  bool mock_obs = false;
  std::uint32_t mock_vmix = 0;
  std::uint16_t agent_port = kDefaultAgentPort;
  std::uint16_t mock_base_port = kDefaultSimulatorBasePort;
  std::optional<std::uint16_t> port;  // absent: the configured port applies
  std::optional<std::string> bind;
  std::string token;
  std::vector<std::string> watch;  // in the order given
  std::optional<std::string> data_dir;

  bool operator==(const CommandLine&) const = default;
};

// The arguments after the program's own path.
CommandLine parse_command_line(std::span<const std::string_view> args);
CommandLine parse_command_line(int argc, const char* const* argv);

// Unsigned decimal: an optional "+", then digits only, within the type's range.
std::optional<std::uint16_t> parse_port_number(std::string_view text);
std::optional<std::uint32_t> parse_count(std::string_view text);

// Tested in this order; help wins over version.
enum class Mode { kHelp, kVersion, kAgent, kSimulators, kCentral };
Mode select_mode(const CommandLine& line);

// The usage text, the blank line that follows it included.
std::string usage_text();
// "TARVO Vondra Monitor 1.1.0\n"
std::string version_line();

}  // namespace tvm::shell
