#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "platform/config_home.h"

namespace tvm::platform {
namespace {

// Characters the desktop-entry rules reserve in an Exec argument: an argument
// holding one must be quoted.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Inside double quotes these four still need a backslash.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

std::string quote_argument(std::string_view arg, bool always) {
  std::string out;
  const bool quoted = always || arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quoted) out += '"';
  for (const char c : arg) {
    if (quoted && kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
    // A single "%" would start a field code that the launcher expands.
    if (c == '%') out += '%';
    out += c;
  }
  if (quoted) out += '"';
  return out;
}

// The string escapes of a desktop-entry value, applied to the whole line after
// the quoting: readers undo them first, so a backslash of the quoting must
// itself be doubled here.
std::string escape_string_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// mkdir that keeps an existing folder; a new one is private to the user, as
// the base-directory rules ask of the configuration folder.
bool make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Written under a hidden name that does not end in ".desktop" and renamed
// into place, so a session starting at this moment reads the old entry or the
// new one, never half of one.
void write_entry_atomically(const std::filesystem::path& path, std::string_view text) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  // Entries of the autostart folder are ordinary readable files; nothing
  // secret is in this one.
  const bool written = ::fchmod(fd, 0644) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  const int dir_fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

// Entry files allow spaces and tabs around keys, values and group names.
std::string_view trim_blanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Hidden=true in the [Desktop Entry] group.
bool entry_is_hidden(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  bool in_entry_group = false;
  while (std::getline(in, line)) {
    const std::string_view text = trim_blanks(line);
    if (text.starts_with('[')) {
      in_entry_group = text == "[Desktop Entry]";
      continue;
    }
    if (!in_entry_group || !text.starts_with("Hidden")) continue;
    const std::string_view rest = trim_blanks(text.substr(6));
    if (rest.starts_with('=')) return trim_blanks(rest.substr(1)) == "true";
  }
  return false;
}

// The system configuration folders, most important first.
std::vector<std::filesystem::path> system_config_dirs() {
  std::vector<std::filesystem::path> dirs;
  const char* env = std::getenv("XDG_CONFIG_DIRS");
  std::string_view list = env != nullptr ? env : "";
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view dir = list.substr(0, colon);
    if (dir.starts_with('/')) dirs.emplace_back(dir);
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  if (dirs.empty()) dirs.emplace_back("/etc/xdg");
  return dirs;
}

}  // namespace

std::string running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

std::filesystem::path user_autostart_dir() {
  return user_config_home() / "autostart";
}

std::vector<std::string> agent_autostart_arguments(const AgentAutostart& start) {
  std::vector<std::string> args{start.executable, "--agent", "--agent-port", std::to_string(start.agentPort)};
  if (start.bind) args.insert(args.end(), {"--bind", *start.bind});
  for (const auto& folder : start.watch) args.insert(args.end(), {"--watch", folder});
  if (start.dataDir) args.insert(args.end(), {"--data-dir", *start.dataDir});
  return args;
}

std::string desktop_exec_line(const std::vector<std::string>& arguments) {
  std::string line;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) line += ' ';
    line += quote_argument(arguments[i], i == 0);
  }
  return escape_string_value(line);
}

std::string agent_autostart_entry(const AgentAutostart& start) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=TARVO Vondra Agent\n"
         "Exec=" +
         desktop_exec_line(agent_autostart_arguments(start)) +
         "\n"
         "Terminal=false\n";
}

void set_agent_autostart(bool enable, const AgentAutostart& start) {
  const std::filesystem::path dir = user_autostart_dir();
  const std::filesystem::path path = dir / kAgentAutostartFile;
  if (!enable) {
    ::unlink(path.c_str());
    return;
  }
  std::error_code ec;
  const std::filesystem::path home = dir.parent_path();
  if (home.has_parent_path()) std::filesystem::create_directories(home.parent_path(), ec);
  if (!make_private_dir(home) || !make_private_dir(dir)) return;
  write_entry_atomically(path, agent_autostart_entry(start));
}

bool agent_autostart_enabled() {
  std::vector<std::filesystem::path> dirs{user_autostart_dir()};
  for (const auto& config : system_config_dirs()) dirs.push_back(config / "autostart");
  for (const auto& dir : dirs) {
    const std::filesystem::path path = dir / kAgentAutostartFile;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    return !entry_is_hidden(path);
  }
  return false;
}

}  // namespace tvm::platform
