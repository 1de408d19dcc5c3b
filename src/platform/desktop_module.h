#pragma once
// Finding and loading the desktop module (libtvm_desktop.so) that is
// installed beside the executable.

#include <filesystem>

#include "base/result.h"
#include "platform/desktop.h"

namespace tvm::platform {

// Where the module of `executable` is: the file beside it.
std::filesystem::path desktop_module_path(const std::filesystem::path& executable);

// Loads the module beside the running executable (its real path, from
// /proc/self/exe: never the working folder or the library search path, so
// nothing else can stand in for it) and checks its version. The module stays
// loaded for the life of the process, and later calls return the first
// answer. The error says what failed, with the loader's own text.
Result<Desktop*> load_desktop_module();

// The same for the module at `path` (tests load a module of their own).
Result<Desktop*> load_desktop_module_at(const std::filesystem::path& path);

}  // namespace tvm::platform
