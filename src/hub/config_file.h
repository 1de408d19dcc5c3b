#pragma once
// config.json: loading (with recovery of an unreadable or invalid file),
// whole and atomic saving, the protected secrets and the public view of the
// configuration that pages, exports and reports may see.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "base/result.h"
#include "records/config.h"
#include "records/json/document.h"

namespace tvm::platform {
class SecretStore;
}  // namespace tvm::platform

namespace tvm::hub {

// The configuration in `path`, read by platform::load_settings_file: defaults
// for a missing file or one copied aside; an error (start-up stops) for a
// file that could be neither read nor copied aside. Secrets are unsealed with
// `secrets`; one that cannot be is empty, with a warning. A read for a look
// only: the file the central saves to is read through its ConfigFile.
Result<records::Config> load_config(const std::filesystem::path& path, platform::SecretStore& secrets);

// The central's config.json: read at start, written by every save, and what
// lies between the two. A secret that could not be unsealed when the file was
// read (key lost or not yet restored, data folder from another user) is empty
// in memory and its stored text is kept here: each write puts it back as it
// was, so the secret returns once the key does. A new value from the
// operator, or the room's removal, ends that.
class ConfigFile {
 public:
  // `secrets` seals and unseals the secrets; without one, the user's key
  // folder (platform::default_secret_key_dir) is used.
  explicit ConfigFile(std::filesystem::path path, std::shared_ptr<platform::SecretStore> secrets = {});
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  platform::SecretStore& secrets() const { return *secrets_; }

  // load_config of path(), which also takes note of the secrets kept as
  // stored for the writes that follow.
  Result<records::Config> load();

  // Writes `config` to path(): secrets sealed, temporary file written and
  // flushed to disk, then renamed over the old file. On failure the old file
  // stays and the error is the operator's message. Runs inside the save turn
  // of ConfigStore::save, which serialises the saves.
  Result<void> write(records::Config config);

  // Where a secret sits in config.json: a room's member, or the settings'
  // when `room` is empty.
  struct SecretPlace {
    std::optional<std::uint32_t> room;
    std::string member;
    bool operator<(const SecretPlace& other) const {
      return std::tie(room, member) < std::tie(other.room, other.member);
    }
  };
  using StoredSecrets = std::map<SecretPlace, std::string>;

 private:
  void keep(StoredSecrets stored);
  StoredSecrets kept() const;

  std::filesystem::path path_;
  std::shared_ptr<platform::SecretStore> secrets_;
  // Guards kept_ only; taken with nothing else held or inside the save turn.
  mutable std::mutex kept_mutex_;
  StoredSecrets kept_;
};

// The configuration without secrets: room passwords and agent tokens, the
// remote password digest and the Telegram token become empty texts beside
// hasPassword, hasAgentToken, hasRemotePassword and hasTelegram. The pairing
// key stays: it is the one credential the pages show.
records::json::Document public_config_json(const records::Config& config);

}  // namespace tvm::hub
