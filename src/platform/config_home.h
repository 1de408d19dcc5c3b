#pragma once
// The user's configuration folder of the desktop's base-directory rules,
// where the secret key and the logon start entry live.

#include <filesystem>

namespace tvm::platform {

// $XDG_CONFIG_HOME when it holds an absolute path (a relative one is invalid
// under those rules and ignored), else ~/.config, with the home folder from
// $HOME or, when that is unset or empty, from the password database.
std::filesystem::path user_config_home();

}  // namespace tvm::platform
