#pragma once
// The program's settings files (config.json in the central, agent.json in the
// agent): the start-up read that never loses a file of the operator's, and
// the durable writing of their replacement.

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tvm::platform {

// What the reader of a settings file says of the file's text: nothing when
// it took it, else why the text is invalid (shown in the warning).
using SettingsTextReader = std::function<std::optional<std::string>(std::string_view text)>;

// Start-up's read of one of the program's settings files, written so that
// nothing of the operator's is lost:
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

// Replaces the file at `path` with `text` so that a crash or power cut
// leaves the old or the new file whole: config_temp_path written by
// write_file_synced, renamed over `path`, the folder flushed. On failure the
// old file stays (a temporary file that could not be renamed stays too) and
// the error names the file.
Result<void> replace_file_durably(const std::filesystem::path& path, std::string_view text);

// Writes `text` to `path` created 0600 (the files hold sealed secrets and
// the remote password's digest), whole and flushed to disk, so that it may
// then be renamed over the file it replaces. The error names the path.
Result<void> write_file_synced(const std::filesystem::path& path, std::string_view text);

// Flushes the folder that holds `path`, so a rename into it survives a power
// cut. Best effort: a folder that cannot be opened is left alone.
void sync_folder_of(const std::filesystem::path& path);

// config.json.tmp beside config.json (agent.json.tmp likewise).
std::filesystem::path config_temp_path(const std::filesystem::path& config_path);
// config.json.invalido-%Y%m%d-%H%M%S (local time) beside config.json (any
// other .json file likewise). A second bad file copied aside within the same
// second gets "-2" after that name, a third "-3", and so on.
std::filesystem::path config_invalid_copy_path(const std::filesystem::path& config_path,
                                               const std::tm& local_time);

}  // namespace tvm::platform
