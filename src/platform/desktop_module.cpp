#include "platform/desktop_module.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace tvm::platform {

std::filesystem::path desktop_module_path(const std::filesystem::path& executable) {
  return executable.parent_path() / kDesktopModuleFile;
}

Result<Desktop*> load_desktop_module_at(const std::filesystem::path& path) {
  // RTLD_NOW: a library of the toolkit that is missing or too old fails here,
  // at the load, not later in the middle of drawing a window. RTLD_LOCAL: the
  // module's symbols serve only the module.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return make_error(why != nullptr ? std::string(why) : fmt::format("{}: não carregou", path.string()));
  }
  // Never closed: the toolkit keeps threads and callbacks into the module
  // for as long as the process lives.
  auto entry = reinterpret_cast<DesktopModuleEntry>(::dlsym(handle, kDesktopModuleEntry));
  if (entry == nullptr) return make_error(fmt::format("{}: sem o ponto de entrada", path.string()));
  // A module of another build would read the interface's types otherwise
  // than this executable: nothing of it is used.
  const DesktopModule* module = entry();
  if (module == nullptr || module->version != kDesktopModuleVersion) {
    return make_error(fmt::format("{}: versão {} do módulo, esperada {}", path.string(),
                                  module != nullptr ? module->version : 0, kDesktopModuleVersion));
  }
  if (module->desktop == nullptr) return make_error(fmt::format("{}: módulo vazio", path.string()));
  return module->desktop;
}

Result<Desktop*> load_desktop_module() {
  static std::once_flag once;
  static std::optional<Result<Desktop*>> loaded;
  std::call_once(once, [] {
    std::error_code ec;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      loaded.emplace(make_error(fmt::format("/proc/self/exe: {}", ec.message())));
      return;
    }
    loaded.emplace(load_desktop_module_at(desktop_module_path(executable)));
  });
  return *loaded;
}

}  // namespace tvm::platform
