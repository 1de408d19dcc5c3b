/*
 * Reads and writes the central's config.json, unsealing secrets on load and sealing them on save
 * through a SecretStore. read_config parses the file over the defaults, unseals each room's
 * password and agentToken and the settings' telegramToken, and returns the stored text of every
 * secret that failed to unseal. ConfigFile::load records that map under kept_mutex_, and
 * ConfigFile::write seals its own copy of the configuration, putting kept text back for secrets
 * still empty. Only after the file is replaced does it narrow the kept map to the places still
 * unresolved. public_config_json builds the outward view, with secret fields blanked and paired
 * with has-flags.
 */
#include "hub/config_file.h"

#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/secret_store.h"
#include "platform/settings_file.h"
#include "platform/stored_secret.h"
#include "records/json/json.h"

namespace tvm::hub {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// ---- secrets ---------------------------------------------------------------

using SecretPlace = ConfigFile::SecretPlace;
using StoredSecrets = ConfigFile::StoredSecrets;

// A secret that cannot be unsealed is emptied in memory and its stored text
// is kept; the warning tells the operator which one to enter again and never
// carries the stored value.
void open_secret(platform::SecretStore& secrets, std::string& value,
                 const std::function<std::string()>& owner, SecretPlace place, StoredSecrets& kept) {
  // On success the plain text replaces the sealed text in place, so memory only ever holds
  // unsealed secrets.
  Result<std::string> plain = platform::unprotect_secret_checked(secrets, value);
  if (plain.ok()) {
    value = std::move(*plain);
    return;
  }
  base::log_warn(
      fmt::format("segredo {} {} não pôde ser lido ({}); fica vazio até ser informado de novo "
                  "(o valor guardado no arquivo é mantido)",
                  place.member, owner(), plain.error()));
  // The value is moved into the map, which leaves it in an unspecified state, so the clear() that
  // follows is what guarantees it is empty in memory.
  kept[std::move(place)] = std::move(value);
  value.clear();
}

std::string room_owner(const records::Room& room) {
  return fmt::format("da sala {} ({})", room.id, room.name);
}

std::string settings_owner() {
  return "das configurações";
}

StoredSecrets open_secrets(platform::SecretStore& secrets, records::Config& config) {
  StoredSecrets kept;
  for (records::Room& room : config.rooms) {
    // The owner text is built lazily and is only formatted when a warning or an error needs it.
    const auto owner = [&] { return room_owner(room); };
    // A failure here does not stop the rest: each room's two secrets and then telegramToken are
    // each tried on their own.
    open_secret(secrets, room.password, owner, {room.id, "password"}, kept);
    open_secret(secrets, room.agentToken, owner, {room.id, "agentToken"}, kept);
  }
  open_secret(secrets, config.settings.telegramToken, settings_owner, {std::nullopt, "telegramToken"}, kept);
  return kept;
}

// ---- save ------------------------------------------------------------------

// An empty value whose stored text was kept goes back as that text, and the
// place stays kept (`still_kept`); any other value is sealed and ends it.
Result<void> seal_secret(platform::SecretStore& secrets, std::string& value,
                         const std::function<std::string()>& owner, const SecretPlace& place,
                         const StoredSecrets& kept, StoredSecrets& still_kept) {
  // An empty value is never sealed. Example: room 3's password failed to unseal at load and the
  // operator never retyped it, so it is written back as its stored text and stays kept. A new
  // value typed in is sealed instead, its place is left out of still_kept, and it is dropped from
  // the kept map.
  if (value.empty()) {
    if (const auto it = kept.find(place); it != kept.end()) {
      value = it->second;
      still_kept.insert(*it);
    }
    return {};
  }
  Result<std::string> sealed = platform::protect_secret_checked(secrets, value);
  if (!sealed.ok()) {
    return make_error(
        fmt::format("não foi possível proteger {} {}: {}", place.member, owner(), sealed.error()));
  }
  value = std::move(*sealed);
  return {};
}

// Stops at the first sealing failure. `config` is write's by-value copy, so partial sealing never
// touches the live configuration.
Result<void> seal_secrets(platform::SecretStore& secrets, records::Config& config, const StoredSecrets& kept,
                          StoredSecrets& still_kept) {
  for (records::Room& room : config.rooms) {
    const auto owner = [&] { return room_owner(room); };
    if (auto r = seal_secret(secrets, room.password, owner, {room.id, "password"}, kept, still_kept); !r.ok())
      return r;
    if (auto r = seal_secret(secrets, room.agentToken, owner, {room.id, "agentToken"}, kept, still_kept);
        !r.ok())
      return r;
  }
  return seal_secret(secrets, config.settings.telegramToken, settings_owner, {std::nullopt, "telegramToken"},
                     kept, still_kept);
}

// The configuration in `path` with its secrets unsealed, and the stored
// texts of those that could not be.
Result<std::pair<records::Config, StoredSecrets>> read_config(const std::filesystem::path& path,
                                                              platform::SecretStore& secrets) {
  // Fields the file lacks keep their defaults.
  records::Config config = records::config_defaults();
  const Result<bool> loaded =
      platform::load_settings_file(path, [&](std::string_view text) -> std::optional<std::string> {
        while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
        auto read = records::read_config_json(text);
        // A parse error goes back to load_settings_file as text, while nullopt reports success.
        if (!read.ok()) return read.error().text();
        config = std::move(*read);
        return std::nullopt;
      });
  if (!loaded.ok()) return Error{loaded.error()};
  // Unsealing runs before the fallback room is added, since that room has no secrets.
  StoredSecrets kept = open_secrets(secrets, config);
  // A file without `rooms` already took the default nine rooms when read.
  if (config.rooms.empty()) config.rooms.push_back(records::new_numbered_room(1));
  // Any mode other than Demo becomes Real.
  if (config.mode != records::Mode::Demo) config.mode = records::Mode::Real;
  return std::make_pair(std::move(config), std::move(kept));
}

}  // namespace

// The kept secrets are discarded here, so this read leaves nothing for later writes.
Result<records::Config> load_config(const std::filesystem::path& path, platform::SecretStore& secrets) {
  auto read = read_config(path, secrets);
  if (!read.ok()) return Error{read.error()};
  return std::move(read->first);
}

ConfigFile::ConfigFile(std::filesystem::path path, std::shared_ptr<platform::SecretStore> secrets)
    : path_(std::move(path)), secrets_(std::move(secrets)) {
  // Without a store, one over the user's default key folder is used.
  if (!secrets_) secrets_ = std::make_shared<platform::SecretStore>(platform::default_secret_key_dir());
}

void ConfigFile::keep(StoredSecrets stored) {
  // kept_ is replaced whole under the lock, and kept() hands out a copy, so sealing runs without
  // the lock held.
  std::lock_guard lock(kept_mutex_);
  kept_ = std::move(stored);
}

ConfigFile::StoredSecrets ConfigFile::kept() const {
  std::lock_guard lock(kept_mutex_);
  return kept_;
}

Result<records::Config> ConfigFile::load() {
  auto read = read_config(path_, *secrets_);
  if (!read.ok()) return Error{read.error()};
  keep(std::move(read->second));
  return std::move(read->first);
}

Result<void> ConfigFile::write(records::Config config) {
  StoredSecrets still_kept;
  // If sealing fails, nothing is written and kept_ is unchanged.
  if (auto sealed = seal_secrets(*secrets_, config, kept(), still_kept); !sealed.ok()) return sealed;
  const std::string text = records::write_config_json(config);

  // If the replace fails, kept_ keeps its old entries, because the old file still holds them.
  if (auto replaced = platform::replace_file_durably(path_, text); !replaced.ok()) return replaced;
  // Only now does the file no longer hold what was dropped.
  keep(std::move(still_kept));
  return {};
}

records::json::Document public_config_json(const records::Config& config) {
  // to_document serialises every field, secrets included. Rooms are matched by index, so the
  // "rooms" array is taken to follow config.rooms' order.
  records::json::Document doc = records::json::to_document(config);
  records::json::Document& rooms = doc["rooms"];
  for (std::size_t i = 0; i < config.rooms.size(); ++i) {
    const records::Room& room = config.rooms[i];
    records::json::Document& out = rooms[i];
    out["password"] = "";
    out["hasPassword"] = !room.password.empty();
    out["agentToken"] = "";
    out["hasAgentToken"] = !room.agentToken.empty();
  }
  records::json::Document& settings = doc["settings"];
  // The remote password digest is blanked like the other secrets.
  settings["remotePasswordHash"] = "";
  settings["hasRemotePassword"] = !config.settings.remotePasswordHash.empty();
  settings["telegramToken"] = "";
  settings["hasTelegram"] = !config.settings.telegramToken.empty();
  return doc;
}

}  // namespace tvm::hub
