#include "hub/config_store.h"

#include <fmt/format.h>

#include <mutex>

#include "base/log.h"

namespace tvm::hub {

ConfigStore::ConfigStore(std::filesystem::path path, std::shared_ptr<platform::SecretStore> secrets)
    : file_(std::move(path), std::move(secrets)) {}

Result<void> ConfigStore::save() {
  // The copy is taken inside the turn: the save that renames last also copied
  // last, so an older configuration can never replace a newer one.
  std::lock_guard<RankedMutex> turn(save_turn_);
  Result<void> written = file_.write(config_.copy());
  // Set inside the turn, so the status always tells the outcome of the save
  // that ran last.
  save_failure_.with([&](std::optional<std::string>& failure) {
    if (written.ok()) {
      failure.reset();
    } else {
      failure = written.error();
    }
  });
  return written;
}

Result<void> ConfigStore::save_or_warn() {
  Result<void> saved = save();
  if (!saved.ok()) base::log_warn(fmt::format("falha ao salvar config: {}", saved.error()));
  return saved;
}

bool ConfigStore::retry_failed_save() {
  if (!unsaved_reason()) return true;
  // Quiet while the disk still refuses: the first failure was logged and the
  // dashboard shows the warning until the file is current.
  if (!save().ok()) return false;
  base::log_info("config.json salvo: as alterações pendentes foram gravadas");
  return true;
}

}  // namespace tvm::hub
