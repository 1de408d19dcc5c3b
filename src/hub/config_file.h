#pragma once
// config.json: loading (with recovery of an unreadable or invalid file),
// whole and atomic saving, the protected secrets and the public view of the
// configuration that pages, exports and reports may see.

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "records/config.h"
#include "records/json/document.h"

namespace tvm::platform {
class SecretStore;
}  // namespace tvm::platform

namespace tvm::hub {

// A stored secret that starts with this is sealed; anything else is a secret
// written in plain text (by hand, for instance) and is used unchanged.
inline constexpr std::string_view kProtectedPrefix = "dpapi:";

// What the reader of a settings file says of the file's text: nothing when
// it took it, else why the text is invalid (shown in the warning).
using SettingsTextReader = std::function<std::optional<std::string>(std::string_view text)>;

// Start-up's read of one of the program's settings files (config.json here,
// agent.json in the agent), written so that nothing of the operator's is lost:
//  - a missing file gives false, silently: the caller goes on with defaults;
//  - a file that `take` accepted gives true;
//  - a file that is not UTF-8, or that `take` refused, is copied aside
//    (config_invalid_copy_path) with WARN "{file name} inválido ({reason});
//    cópia salva em {copy} e padrões carregados", and gives false;
//  - a file that exists but cannot be read is copied aside the same way when
//    that works. When the copy fails too, the result is an error naming the
//    file and both reasons: the caller must stop its start without writing
//    the file, which stays as it was.
Result<bool> load_settings_file(const std::filesystem::path& path, const SettingsTextReader& take);

// The configuration in `path`, read by load_settings_file: defaults for a
// missing file or one copied aside; an error (start-up stops) for a file that
// could be neither read nor copied aside. Secrets are unsealed; one that
// cannot be is empty in memory with a warning, and save_config writes its
// stored text back unchanged until the operator gives the member a value (or
// the room goes).
Result<records::Config> load_config(const std::filesystem::path& path);

// Writes `config` to `path`: secrets sealed, temporary file written and
// flushed to disk, then renamed over the old file. On failure the old file
// stays and the error is the operator's message. Runs inside the save turn of
// ConfigStore::save, which serialises the saves.
Result<void> write_config_file(const std::filesystem::path& path, records::Config config);

// The configuration without secrets: room passwords and agent tokens, the
// remote password digest and the Telegram token become empty texts beside
// hasPassword, hasAgentToken, hasRemotePassword and hasTelegram. The pairing
// key stays: it is the one credential the pages show.
records::json::Document public_config_json(const records::Config& config);

// kProtectedPrefix + Base64 of the sealed secret; "" for "". Never fails: a
// secret that cannot be sealed gives "" (the save uses the checked form
// and fails instead).
std::string protect_secret(std::string_view text);
// The plain secret of a stored value: "" for "", a value without the prefix
// unchanged, "" when the value cannot be decoded or unsealed.
std::string unprotect_secret(std::string_view text);

// The same, with the reason of a failure (never containing the secret).
Result<std::string> protect_secret_checked(std::string_view text);
Result<std::string> unprotect_secret_checked(std::string_view text);

// The store that seals secrets: the user's key folder
// (platform::default_secret_key_dir) unless replaced; tests point it at a
// temporary folder. Returns the store that was in place.
std::shared_ptr<platform::SecretStore> set_secret_store(std::shared_ptr<platform::SecretStore> store);

// config.json.tmp beside config.json.
std::filesystem::path config_temp_path(const std::filesystem::path& config_path);
// config.json.invalido-%Y%m%d-%H%M%S (local time) beside config.json (any
// other .json file likewise). A second bad file copied aside within the same
// second gets "-2" after that name, a third "-3", and so on.
std::filesystem::path config_invalid_copy_path(const std::filesystem::path& config_path,
                                               const std::tm& local_time);

}  // namespace tvm::hub
