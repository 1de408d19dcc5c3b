#include "shell/data_folder.h"

#include <cstdlib>
#include <system_error>

#include "base/utf8.h"

namespace tvm::shell {

namespace {

bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// A variable counts when it is set, not empty and valid text (a folder name
// in another encoding would be written back wrongly into the log and pages).
std::optional<std::filesystem::path> folder_from(const DataFolderFacts& facts, const char* name) {
  if (!facts.environment) return std::nullopt;
  std::optional<std::string> value = facts.environment(name);
  if (!value || value->empty() || !base::is_valid_utf8(*value)) return std::nullopt;
  return std::filesystem::path(*value);
}

// The per-user data folder: APPDATA where it is set, otherwise the XDG
// data home of this desktop.
std::optional<std::filesystem::path> user_data_folder(const DataFolderFacts& facts) {
  if (auto appdata = folder_from(facts, "APPDATA")) return appdata;
  if (auto xdg = folder_from(facts, "XDG_DATA_HOME"); xdg && xdg->is_absolute()) return xdg;
  if (auto home = folder_from(facts, "HOME"); home && home->is_absolute()) return *home / ".local" / "share";
  return std::nullopt;
}

}  // namespace

std::filesystem::path choose_data_folder(const CommandLine& line, const DataFolderFacts& facts) {
  if (line.data_dir) return std::filesystem::path(*line.data_dir);
  std::filesystem::path exe_folder = ".";
  if (facts.executable && facts.executable->has_parent_path()) exe_folder = facts.executable->parent_path();
  if (line.portable || present(exe_folder / "portable") || present(exe_folder / "portable.txt")) {
    return exe_folder / "data";
  }
  if (auto user = user_data_folder(facts)) return *user / kDataFolderName;
  return exe_folder / "data";
}

DataFolderFacts process_data_folder_facts() {
  DataFolderFacts facts;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) facts.executable = std::move(exe);
  facts.environment = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before any thread starts
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  return facts;
}

}  // namespace tvm::shell
