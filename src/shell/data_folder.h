#pragma once
// Where the central and the agent keep their files. Chosen once from the
// command line, the executable's place and the environment; nothing here
// creates the folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/command_line.h"

namespace tvm::shell {

inline constexpr const char* kDataFolderName = "TARVO Vondra Monitor";

// What the choice depends on besides the command line, so tests can set it.
struct DataFolderFacts {
  // The running executable's full path, when it can be had.
  std::optional<std::filesystem::path> executable;
  // An environment variable's value, or nothing when unset.
  std::function<std::optional<std::string>(const char* name)> environment;
};

// The first rule that applies: --data-dir unchanged; "data" beside the
// executable with --portable, or when a file or folder "portable" or
// "portable.txt" is there; the user's data folder ($APPDATA, else
// $XDG_DATA_HOME, else $HOME/.local/share) with "TARVO Vondra Monitor" in
// it; "data" beside the executable. The executable's folder is "." when its
// path is unknown or has no parent.
std::filesystem::path choose_data_folder(const CommandLine& line, const DataFolderFacts& facts);

// The facts of this process: /proc/self/exe and the real environment.
DataFolderFacts process_data_folder_facts();

}  // namespace tvm::shell
