#pragma once
// The live configuration: the one Config under its reader-writer lock, the
// save turn that writes config.json, and the change notice the reconciler
// waits on.
//
// A change is update() (writer side, taken alone), then save_or_warn() for
// the handlers, then announce_change(): the notice goes out only after the
// writer side is released, so a woken reconciler reads the new values.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "hub/config_file.h"
#include "hub/guarded.h"
#include "records/config.h"
#include "runtime/watch.h"

namespace tvm::hub {

class ConfigStore {
 public:
  // `secrets` seals the secrets of config.json (ConfigFile); tests give one
  // in a folder of their own.
  explicit ConfigStore(std::filesystem::path path = {}, std::shared_ptr<platform::SecretStore> secrets = {});
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // config.json; fixed when the store is built.
  const std::filesystem::path& path() const { return file_.path(); }
  // The file itself: start-up reads the configuration through it, so its
  // saves keep what the read could not unseal.
  ConfigFile& file() { return file_; }

  // Runs f(const Config&) under the reader side. May be nested inside the
  // room locks; nothing but the inner locks may be taken inside f.
  template <class F>
  decltype(auto) read(F&& f) const {
    return config_.read(std::forward<F>(f));
  }
  records::Config copy() const { return config_.copy(); }

  // Runs f(Config&) under the writer side, taken with no other lock held and
  // with nothing taken inside f. Call announce_change() afterwards.
  template <class F>
  decltype(auto) update(F&& f) {
    return config_.write(std::forward<F>(f));
  }

  // Writes the configuration to path(): secrets sealed, temporary file
  // written and flushed to disk, then renamed over the old file. Saves run one
  // at a time and each copies the configuration inside its turn, so the last
  // save to finish holds the newest configuration. Taken with no other lock
  // held. On failure the old file stays and the error is the operator's
  // message; the failure is kept (unsaved_reason) until a save succeeds.
  Result<void> save();
  // save() for the callers that carry on after a failure: logs WARN
  // "falha ao salvar config: {}" and returns the outcome.
  Result<void> save_or_warn();
  // While the latest save failed, its error: the live configuration then
  // holds changes config.json lacks, and a restart would lose them.
  std::optional<std::string> unsaved_reason() const { return save_failure_.copy(); }
  // Saves again after a failed save, so what the operator changed reaches the
  // file once the disk takes writes again; nothing when the file is current.
  // Logs INFO once the file is current again. True when nothing is left
  // unsaved.
  bool retry_failed_save();

  // Wakes every waiter once for any number of announcements since it last
  // looked. Never fails; needs no lock.
  void announce_change() const { changed_.notify(); }
  runtime::ChangeNotice::Receiver subscribe_changes() const { return changed_.subscribe(); }
  // How many changes were announced so far.
  std::uint64_t change_count() const { return changed_.count(); }

 private:
  ConfigFile file_;
  RankedMutex save_turn_{kConfigSaveLock};
  SharedGuarded<records::Config> config_{kConfigReadLock, kConfigWriteLock};
  Guarded<std::optional<std::string>> save_failure_{kConfigSaveStatusLock};
  runtime::ChangeNotice changed_;
};

}  // namespace tvm::hub
