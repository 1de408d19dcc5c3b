// The command line: options, values and their fall-backs, the mode chosen,
// the help and version texts.

#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace tvm::shell {
namespace {

// Lets each case pass a brace list of words; the span views the vector only while
// parse_command_line runs.
CommandLine parse(std::vector<std::string_view> args) {
  return parse_command_line(std::span<const std::string_view>(args));
}

// Each text goes through both parsers: the 16-bit port parser and the 32-bit count parser share
// the digit rules (one optional leading plus, leading zeros allowed, no minus, spaces, hex or
// exponent) and differ only in the upper bound, so "65536" is a count but not a port and
// "4294967296" is neither.
TEST(CommandLineNumbers, AcceptOnlyUnsignedDecimalWithinRange) {
  struct Case {
    std::string_view text;
    std::optional<std::uint16_t> port;
    std::optional<std::uint32_t> count;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"8765", 8765, 8765},
      {"+8765", 8765, 8765},
      {"007", 7, 7},
      {"65535", 65535, 65535},
      {"65536", std::nullopt, 65536},
      {"4294967295", std::nullopt, 4294967295u},
      {"4294967296", std::nullopt, std::nullopt},
      {"99999999999999999999999", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"12a", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both expectations share one loop, so the trace is what names the failing text.
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_port_number(c.text), c.port);
    EXPECT_EQ(parse_count(c.text), c.count);
  }
}

// These defaults are the baseline every case below is compared against: agent port 8799, simulator
// base port 18088, no simulated vMix, no port, and the central mode.
TEST(CommandLine, NoArgumentsGiveTheDefaults) {
  const CommandLine line = parse({});
  EXPECT_EQ(line, CommandLine{});
  EXPECT_EQ(line.agent_port, 8799);
  EXPECT_EQ(line.mock_base_port, 18088);
  EXPECT_EQ(line.mock_vmix, 0u);
  EXPECT_FALSE(line.port.has_value());
  EXPECT_EQ(select_mode(line), Mode::kCentral);
}

TEST(CommandLine, OptionsAndTheirFallBacks) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    // An empty lambda means the arguments must leave every field at its default: unknown words are
    // skipped, options match only exactly and in this case, "--port=8765" is not split, and a
    // later invalid or missing value clears an earlier valid one for port, agent port, data dir,
    // bind and token.
    std::function<void(CommandLine&)> expect;  // applied to the defaults
  };
  // The word after a valued option is always taken as its value, even when it looks like an
  // option. A --mock-vmix with a missing, invalid or over-32-bit count becomes 9, while an
  // explicit 0 stays at the default.
  const std::vector<Case> cases = {
      {"help short", {"-h"}, [](CommandLine& l) { l.help = true; }},
      {"help slash", {"/?"}, [](CommandLine& l) { l.help = true; }},
      {"help long", {"--help"}, [](CommandLine& l) { l.help = true; }},
      {"version", {"-v", "--version"}, [](CommandLine& l) { l.version = true; }},
      {"headless and server", {"--server"}, [](CommandLine& l) { l.headless = true; }},
      {"flags",
       {"--no-window", "--portable", "--agent", "--mock-obs", "--headless"},
       [](CommandLine& l) { l.no_window = l.portable = l.agent = l.mock_obs = l.headless = true; }},
      {"wrong case and equals sign are ignored",
       {"--HELP", "--port=8765", "-V", "--Mock-Obs", "extra"},
       [](CommandLine&) {}},
      {"port", {"--port", "+8765"}, [](CommandLine& l) { l.port = 8765; }},
      {"port past range", {"--port", "65536"}, [](CommandLine&) {}},
      {"port negative", {"--port", "-1"}, [](CommandLine&) {}},
      {"port empty", {"--port", ""}, [](CommandLine&) {}},
      {"port last", {"--port"}, [](CommandLine&) {}},
      {"port replaced by an invalid one", {"--port", "8765", "--port", "x"}, [](CommandLine&) {}},
      {"port later wins", {"--port", "1", "--port", "2"}, [](CommandLine& l) { l.port = 2; }},
      {"agent port", {"--agent-port", "9000"}, [](CommandLine& l) { l.agent_port = 9000; }},
      {"agent port invalid", {"--agent-port", "9000", "--agent-port", "abc"}, [](CommandLine&) {}},
      {"mock vmix", {"--mock-vmix", "3"}, [](CommandLine& l) { l.mock_vmix = 3; }},
      {"mock vmix last", {"--mock-vmix"}, [](CommandLine& l) { l.mock_vmix = 9; }},
      {"mock vmix invalid", {"--mock-vmix", "tres"}, [](CommandLine& l) { l.mock_vmix = 9; }},
      {"mock vmix past 32 bits", {"--mock-vmix", "4294967296"}, [](CommandLine& l) { l.mock_vmix = 9; }},
      {"mock vmix zero", {"--mock-vmix", "0"}, [](CommandLine&) {}},
      {"mock base port", {"--mock-base-port", "20000"}, [](CommandLine& l) { l.mock_base_port = 20000; }},
      {"mock base port invalid", {"--mock-base-port", "70000"}, [](CommandLine&) {}},
      {"mock base port last", {"--mock-base-port"}, [](CommandLine&) {}},
      {"value taken whatever it is",
       {"--data-dir", "--portable"},
       [](CommandLine& l) { l.data_dir = "--portable"; }},
      {"mock count swallows the next option",
       {"--mock-vmix", "--mock-obs"},
       [](CommandLine& l) { l.mock_vmix = 9; }},
      {"data dir cleared by a missing value", {"--data-dir", "/x", "--data-dir"}, [](CommandLine&) {}},
      {"bind", {"--bind", "0.0.0.0"}, [](CommandLine& l) { l.bind = "0.0.0.0"; }},
      {"bind cleared", {"--bind", "0.0.0.0", "--bind"}, [](CommandLine&) {}},
      {"token", {"--token", "abc", "--token", "def"}, [](CommandLine& l) { l.token = "def"; }},
      {"token missing", {"--token", "abc", "--token"}, [](CommandLine&) {}},
      {"watch adds in order",
       {"--watch", "/a", "--watch", "/b", "--watch"},
       [](CommandLine& l) {
         // The trailing --watch without a value adds nothing and keeps the earlier entries in
         // order.
         l.watch = {"/a", "/b"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLine expected;
    // Each expectation starts from a fresh default, so no case depends on another.
    c.expect(expected);
    EXPECT_EQ(parse(c.args), expected);
  }
}

// The cases fix the order: help (-h, /? or --help) beats version, version beats agent, agent beats
// the simulators, the simulators need --mock-obs or a non-zero vMix count (a bare --mock-vmix
// counts 9), and anything else, including --headless and a lone --mock-base-port, is central.
TEST(CommandLine, ModeFollowsTheBranchOrder) {
  struct Case {
    std::vector<std::string_view> args;
    Mode mode;
  };
  const Case cases[] = {
      {{}, Mode::kCentral},
      {{"--headless"}, Mode::kCentral},
      {{"-h", "--version"}, Mode::kHelp},
      {{"--version", "/?"}, Mode::kHelp},
      {{"--version", "--agent"}, Mode::kVersion},
      {{"--help", "--mock-obs"}, Mode::kHelp},
      {{"--agent", "--mock-vmix", "3"}, Mode::kAgent},
      {{"--mock-obs", "--agent"}, Mode::kAgent},
      {{"--mock-vmix", "3"}, Mode::kSimulators},
      {{"--mock-vmix"}, Mode::kSimulators},
      {{"--mock-vmix", "0"}, Mode::kCentral},
      {{"--mock-obs", "--headless"}, Mode::kSimulators},
      {{"--mock-vmix", "0", "--mock-obs"}, Mode::kSimulators},
      {{"--mock-base-port", "20000"}, Mode::kCentral},
  };
  for (const Case& c : cases) {
    std::string joined;
    // The trailing space after each word keeps the label readable; an empty list gives an empty
    // label.
    for (auto a : c.args) joined.append(a).append(" ");
    SCOPED_TRACE(joined);
    EXPECT_EQ(select_mode(parse(c.args)), c.mode);
  }
}

TEST(CommandLineTexts, UsageKeepsItsColumnsAndEndsWithABlankLine) {
  const std::string text = usage_text();
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);

  ASSERT_GE(lines.size(), 14u);
  EXPECT_EQ(lines[0], "TARVO Vondra Monitor");
  EXPECT_EQ(lines[3].size(), 81u);
  EXPECT_EQ(lines[4].size(), 81u);
  EXPECT_EQ(lines[7].size(), 89u);
  for (int i : {3, 4, 5, 7}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].find_first_not_of(' ', lines[i].find("  ", 2) + 1), 41u);
  }
  for (int i : {10, 11, 12}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(lines[i].find_first_not_of(' ', lines[i].find("  ", 2) + 1), 19u);
  }
  EXPECT_EQ(lines[12], "  --portable       Guarda dados ao lado do executavel");
  // The Linux executable and a Linux folder: nothing a Linux operator cannot type.
  EXPECT_EQ(lines[3].rfind("  TarvoVondraMonitor ", 0), 0u);
  EXPECT_EQ(lines[6], "        [--agent-port 8799] [--watch /srv/gravacoes] [--token UKOZQFA]");
  EXPECT_EQ(text.find(".exe"), std::string::npos);
  // The simulators' password comes from the environment; the help says so.
  EXPECT_NE(text.find("TVM_MOCK_OBS_PASSWORD"), std::string::npos);
  // The final blank line is checked on the raw text, because getline yields no element for a
  // trailing empty line.
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
}

TEST(CommandLineTexts, VersionLine) {
  // The newline belongs to the version text, which the entry point prints unchanged.
  EXPECT_EQ(version_line(), "TARVO Vondra Monitor 1.1.0\n");
}

}  // namespace
}  // namespace tvm::shell
