// The logon start of the agent: the Exec line's quoting read back by the
// desktop-entry rules, the entry's exact text, and enable, query and disable
// on a temporary configuration folder.
#include "platform/autostart.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace tvm::platform;

// Sets an environment variable for one test and puts the old value back.
class EnvOverride {
 public:
  // Reads the old value before setenv overwrites it (the 1 allows overwriting), so the destructor
  // can tell an unset variable from one that held a value.
  EnvOverride(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Puts back the saved value, or unsets the variable if it was unset before, so no test leaks its
  // environment into the next. Nested overrides of one name, as in
  // FolderFollowsTheBaseDirectoryRules, undo in reverse order and end on the original value.
  ~EnvOverride() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // Copying is deleted: two copies would each restore the variable, and the later restore could
  // undo a newer override.
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  // Keeps the caller's pointer, not a copy of the name; every caller here passes a string literal.
  const char* name_;
  // Empty when the variable was unset at construction.
  std::optional<std::string> saved_;
};

// Reads the whole file in binary mode, so entries are compared byte for byte with no newline
// translation.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent folders first, so a test can place an entry in a system or user folder that
// does not exist yet.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A launcher's reading of an Exec value, written from the desktop-entry
// rules rather than from the writer: string escapes first, then the quoting,
// then the "%%" field code of each argument.
std::vector<std::string> read_exec_line(const std::string& value) {
  // First pass: string escapes. A lone backslash at the very end is copied as it is.
  std::string line;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      line += value[i];
      continue;
    }
    // Example: the table's value "\\$HOME" becomes "\$HOME" here, and the quoting pass below turns
    // that into $HOME.
    const char next = value[++i];
    switch (next) {
      case 's':
        line += ' ';
        break;
      case 'n':
        line += '\n';
        break;
      case 't':
        line += '\t';
        break;
      case 'r':
        line += '\r';
        break;
      case '\\':
        line += '\\';
        break;
      default:
        // The backslash is kept so the quoting pass still sees the escape inside quotes.
        line += {'\\', next};  // not a string escape: left for the quoting
    }
  }
  std::vector<std::string> args;
  std::string arg;
  // Marks that an argument has begun even when no character was added, so a quoted "" gives an
  // empty argument instead of none.
  bool in_arg = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    // A space ends the argument; several spaces in a row add no empty arguments.
    if (c == ' ') {
      if (in_arg) args.push_back(arg);
      arg.clear();
      in_arg = false;
    } else if (c == '"') {
      in_arg = true;
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') ++i;
        arg += line[i];
      }
    } else {
      in_arg = true;
      arg += c;
    }
  }
  if (in_arg) args.push_back(arg);
  // Third pass, per argument and after the quoting: "%%" becomes "%". For example 100%% gives
  // 100%, and %%f gives %f, not a field code.
  for (auto& a : args) {
    std::string plain;
    for (std::size_t i = 0; i < a.size(); ++i) {
      plain += a[i];
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = plain;
  }
  return args;
}

// Matches "Exec=" only at the start of a line. The 6 skips the six characters of "\nExec=".
// Returns empty when there is no such line. Without a newline after it, substr takes the rest of
// the entry.
std::string exec_value_of(const std::string& entry) {
  const auto start = entry.find("\nExec=");
  if (start == std::string::npos) return {};
  const auto end = entry.find('\n', start + 1);
  return entry.substr(start + 6, end - start - 6);
}

// A space, a percent sign, a dollar sign and double quotes in one path, and each needs a different
// escape in the Exec line.
const std::string kAwkwardExe = "/opt/Tarvo Vondra/100% $HOME \"beta\"/TarvoVondraMonitor";

TEST(AgentAutostart, ExecLineQuotingTable) {
  struct Row {
    std::vector<std::string> args;
    const char* expected;
  };
  // Each row pairs an argument list with its exact Exec text. Only the executable is always
  // quoted. Plain arguments such as 100% or Gravações=1 stay bare with their % doubled. Spaces, $,
  // quotes, backslashes and backticks bring quotes and backslash escapes.
  const Row rows[] = {
      {{"/usr/bin/tvm", "--agent"}, R"~("/usr/bin/tvm" --agent)~"},
      {{"/usr/bin/tvm", "plain", ""}, R"~("/usr/bin/tvm" plain "")~"},
      {{"/a b", "c d"}, R"~("/a b" "c d")~"},
      {{"/x", "100%", "%f"}, R"~("/x" 100%% %%f)~"},
      {{"/x", "50% off"}, R"~("/x" "50%% off")~"},
      {{"/x", "$HOME"}, R"~("/x" "\\$HOME")~"},
      {{"/x", "say \"hi\""}, R"~("/x" "say \\"hi\\"")~"},
      {{"/x", "back\\slash"}, R"~("/x" "back\\\\slash")~"},
      {{"/x", "`cmd`"}, R"~("/x" "\\`cmd\\`")~"},
      {{"/x", "it's"}, R"~("/x" "it's")~"},
      {{"/x", "a;b|c&d<e>f~g*h?i#j(k)"}, R"~("/x" "a;b|c&d<e>f~g*h?i#j(k)")~"},
      {{"/x", "line\nbreak\ttab"}, R"~("/x" "line\nbreak\ttab")~"},
      {{"/x", "Gravações=1"}, R"~("/x" Gravações=1)~"},
  };
  // Checks both ways: the writer's exact text, and that the launcher-style reader gives back the
  // same arguments.
  for (const auto& row : rows) {
    const std::string line = desktop_exec_line(row.args);
    EXPECT_EQ(line, row.expected);
    EXPECT_EQ(read_exec_line(line), row.args) << line;
  }
}

TEST(AgentAutostart, EntryRepeatsTheStartOptionsExactly) {
  AgentAutostart start;
  start.executable = kAwkwardExe;
  start.agentPort = 18799;
  start.bind = "192.168.10.5";
  start.watch = {"/home/op/Vídeos", "/mnt/gravações/sala 1", "/srv/100% $PATH \"x\" \\ 'y'"};
  start.dataDir = "/home/op/dados do agente";
  // The entry carries only the options that were set, in the order executable, --agent, port,
  // bind, each watch, data dir.
  const std::string entry = agent_autostart_entry(start);
  EXPECT_EQ(
      entry,
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=TARVO Vondra Agent\n"
      R"~(Exec="/opt/Tarvo Vondra/100%% \\$HOME \\"beta\\"/TarvoVondraMonitor" --agent --agent-port 18799 )~"
      R"~(--bind 192.168.10.5 --watch /home/op/Vídeos --watch "/mnt/gravações/sala 1" )~"
      R"~(--watch "/srv/100%% \\$PATH \\"x\\" \\\\ 'y'" --data-dir "/home/op/dados do agente")~"
      "\n"
      "Terminal=false\n");
  EXPECT_EQ(
      read_exec_line(exec_value_of(entry)),
      (std::vector<std::string>{kAwkwardExe, "--agent", "--agent-port", "18799", "--bind", "192.168.10.5",
                                "--watch", "/home/op/Vídeos", "--watch", "/mnt/gravações/sala 1", "--watch",
                                "/srv/100% $PATH \"x\" \\ 'y'", "--data-dir", "/home/op/dados do agente"}));
}

// With only the executable set, the port falls back to 8799 and no bind, watch or data-dir options
// appear.
TEST(AgentAutostart, DefaultsGiveTheAgentAndItsPortOnly) {
  AgentAutostart start;
  start.executable = "/usr/bin/TarvoVondraMonitor";
  EXPECT_EQ(agent_autostart_arguments(start),
            (std::vector<std::string>{"/usr/bin/TarvoVondraMonitor", "--agent", "--agent-port", "8799"}));
}

// The token travels by TVM_AGENT_TOKEN, never through the entry: even with a
// token in the environment, the entry holds the listed options and nothing
// more.
TEST(AgentAutostart, TokenNeverWritten) {
  tvm::test_util::TempDir tmp("tvm-autostart");
  EnvOverride config("XDG_CONFIG_HOME", tmp.path().string());
  EnvOverride token("TVM_AGENT_TOKEN", "SEGREDO-do-agente");
  AgentAutostart start;
  start.executable = "/usr/bin/TarvoVondraMonitor";
  start.watch = {"/v"};
  set_agent_autostart(true, start);
  // The entry lands in XDG_CONFIG_HOME/autostart, which here is the temporary folder.
  const std::string entry = read_file(tmp.path() / "autostart" / kAgentAutostartFile);
  EXPECT_EQ(read_exec_line(exec_value_of(entry)),
            (std::vector<std::string>{"/usr/bin/TarvoVondraMonitor", "--agent", "--agent-port", "8799",
                                      "--watch", "/v"}));
  EXPECT_EQ(entry.find("--token"), std::string::npos);
  EXPECT_EQ(entry.find("SEGREDO"), std::string::npos);
}

TEST(AgentAutostart, EnableQueryDisableRoundTrip) {
  tvm::test_util::TempDir tmp("tvm-autostart");
  const std::filesystem::path config_home = tmp.path() / "nova config";
  EnvOverride config("XDG_CONFIG_HOME", config_home.string());
  // Points the system folders into the temporary folder, so an entry installed on this machine
  // cannot make the agent look enabled.
  EnvOverride system("XDG_CONFIG_DIRS", (tmp.path() / "sistema").string());
  const std::filesystem::path file = config_home / "autostart" / kAgentAutostartFile;

  AgentAutostart start;
  start.executable = kAwkwardExe;
  start.watch = {"/srv/100% $x \"q\""};
  // The user folder follows XDG_CONFIG_HOME even with a space in its name.
  EXPECT_EQ(user_autostart_dir(), config_home / "autostart");
  EXPECT_FALSE(agent_autostart_enabled());

  set_agent_autostart(true, start);
  EXPECT_TRUE(agent_autostart_enabled());
  EXPECT_EQ(read_file(file), agent_autostart_entry(start));
  // The entry is world-readable, while folders the code creates are owner-only.
  EXPECT_EQ(tvm::test_util::mode_of(file), 0644u);
  EXPECT_EQ(tvm::test_util::mode_of(config_home), 0700u) << "a configuration folder we create is private";
  EXPECT_EQ(tvm::test_util::mode_of(config_home / "autostart"), 0700u);

  // Enabling again replaces the entry: one file, the newest options, no
  // temporary file left beside it.
  start.agentPort = 9000;
  set_agent_autostart(true, start);
  EXPECT_EQ(read_file(file), agent_autostart_entry(start));
  // Lists the folder to show that a second enable leaves no temporary file beside the entry.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(config_home / "autostart"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{std::string(kAgentAutostartFile)});

  set_agent_autostart(false, start);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(agent_autostart_enabled());
  // Disabling with no file present must neither fail nor create anything.
  set_agent_autostart(false, start);  // nothing to delete: nothing happens
  EXPECT_FALSE(agent_autostart_enabled());
}

TEST(AgentAutostart, SystemEntryCountsAndIsNeverTouched) {
  tvm::test_util::TempDir tmp("tvm-autostart");
  EnvOverride config("XDG_CONFIG_HOME", (tmp.path() / "user").string());
  // A relative entry and an empty folder come first in the list; only the third folder holds the
  // entry, so the lookup must pass over both.
  EnvOverride system("XDG_CONFIG_DIRS",
                     "relativo:" + (tmp.path() / "vazio").string() + ":" + (tmp.path() / "sistema").string());
  const std::filesystem::path system_file = tmp.path() / "sistema" / "autostart" / kAgentAutostartFile;
  const std::filesystem::path user_file = tmp.path() / "user" / "autostart" / kAgentAutostartFile;
  write_file(system_file, "[Desktop Entry]\nType=Application\nExec=/usr/bin/TarvoVondraMonitor --agent\n");

  EXPECT_TRUE(agent_autostart_enabled());
  // Disabling with default options still leaves the system file in place.
  set_agent_autostart(false, AgentAutostart{});
  EXPECT_TRUE(std::filesystem::exists(system_file));
  EXPECT_TRUE(agent_autostart_enabled()) << "unticking cannot remove an entry of the system";

  // A user entry marked hidden masks the system one, as the session does.
  write_file(user_file, "[Desktop Entry]\nType=Application\nHidden = true\nExec=x\n");
  EXPECT_FALSE(agent_autostart_enabled());
  // Hidden in another group does not count.
  write_file(user_file, "[Desktop Entry]\nType=Application\nExec=x\n[Desktop Action a]\nHidden=true\n");
  EXPECT_TRUE(agent_autostart_enabled());
}

TEST(AgentAutostart, FolderFollowsTheBaseDirectoryRules) {
  // A fixed HOME makes the fallback folder predictable.
  EnvOverride home("HOME", "/home/operador");
  {
    EnvOverride config("XDG_CONFIG_HOME", "/srv/conf");
    EXPECT_EQ(user_autostart_dir(), "/srv/conf/autostart");
  }
  // A relative XDG_CONFIG_HOME is skipped, giving HOME/.config/autostart.
  EnvOverride relative("XDG_CONFIG_HOME", "relativo");  // not absolute: ignored
  EXPECT_EQ(user_autostart_dir(), "/home/operador/.config/autostart");
}

TEST(AgentAutostart, RunningExecutableIsThisTestProgram) {
  const std::string exe = running_executable();
  ASSERT_FALSE(exe.empty());
  // equivalent compares file identity rather than path text, so the link /proc/self/exe matches
  // the resolved path.
  EXPECT_TRUE(std::filesystem::equivalent(exe, "/proc/self/exe"));
}

}  // namespace
