/*
 * Picks the user's configuration folder: an absolute $XDG_CONFIG_HOME as given, otherwise
 * ".config" under the home folder from $HOME or the password database.
 */
#include "platform/config_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tvm::platform {

std::filesystem::path user_config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return xdg;
  std::filesystem::path home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
    home = env;
  } else {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
      home = pw.pw_dir;
  }
  // When no home folder was found, `home` is empty and the result is the relative path ".config".
  return home / ".config";
}

}  // namespace tvm::platform
