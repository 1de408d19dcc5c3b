#include "hub/config_store.h"

#include <fmt/format.h>

#include <mutex>

#include "base/log.h"
#include "hub/config_file.h"

namespace tvm::hub {

ConfigStore::ConfigStore(std::filesystem::path path) : path_(std::move(path)) {}

Result<void> ConfigStore::save() {
  // The copy is taken inside the turn: the save that renames last also copied
  // last, so an older configuration can never replace a newer one.
  std::lock_guard<RankedMutex> turn(save_turn_);
  return write_config_file(path_, config_.copy());
}

bool ConfigStore::save_or_warn() {
  Result<void> saved = save();
  if (!saved.ok()) base::log_warn(fmt::format("falha ao salvar config: {}", saved.error()));
  return saved.ok();
}

}  // namespace tvm::hub
