#include "hub/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <compare>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "net/base64.h"
#include "platform/secret_store.h"
#include "records/json/json.h"

namespace tvm::hub {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// ---- the secret store ------------------------------------------------------

struct StoreSlot {
  std::mutex mutex;  // guards `store` only; sealing runs outside it
  std::shared_ptr<platform::SecretStore> store;
};

StoreSlot& store_slot() {
  static StoreSlot slot;
  return slot;
}

std::shared_ptr<platform::SecretStore> secret_store() {
  StoreSlot& slot = store_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.store) slot.store = std::make_shared<platform::SecretStore>(platform::default_secret_key_dir());
  return slot.store;
}

// ---- files -----------------------------------------------------------------

std::string errno_text(int err) {
  return std::strerror(err);
}

// The whole file, or the reason it could not be read; `missing` is set only
// for a file that does not exist (the one case that stays silent).
Result<std::string> read_whole_file(const std::filesystem::path& path, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return make_error(fmt::format("não foi possível ler o arquivo: {}", errno_text(errno)));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return make_error(fmt::format("não foi possível ler o arquivo: {}", errno_text(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Created 0600 (the file holds sealed secrets and the remote password's
// digest), written whole and flushed to disk before it may replace
// config.json, so a crash or power cut leaves the old or the new file.
// `create` is O_TRUNC or O_EXCL; returns 0 or the errno of the failure.
int write_synced_errno(const std::filesystem::path& path, std::string_view text, int create) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | create | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // A temporary file left by an earlier failed rename keeps its mode under
  // O_TRUNC.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int err = errno;
  if (::close(fd) != 0 && ok) return errno;
  return ok ? 0 : err;
}

Result<void> write_synced(const std::filesystem::path& path, std::string_view text) {
  if (const int err = write_synced_errno(path, text, O_TRUNC); err != 0) {
    return make_error(fmt::format("não foi possível gravar {}: {}", path.string(), errno_text(err)));
  }
  return {};
}

void sync_folder_of(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// ---- load ------------------------------------------------------------------

// An operator may copy aside more than one bad file within a second (two
// edits, two starts); each copy keeps its own name rather than replacing the
// other. The stamp is followed by -2, -3, ... up to this many names.
constexpr int kCopyNamesPerSecond = 100;

std::filesystem::path numbered_copy_path(const std::filesystem::path& first, int n) {
  if (n == 1) return first;
  std::filesystem::path numbered = first;
  numbered += fmt::format("-{}", n);
  return numbered;
}

struct CopyAside {
  std::filesystem::path path;  // where the copy is, or where it was to go
  Result<void> done;
};

// The copy of a bad settings file beside it, never over another copy. With
// the bytes already read (`text`) they are written out and flushed; a name
// that already holds exactly those bytes is the copy (the central reads its
// configuration twice at start, and one bad file needs one copy). Without
// them the file itself is copied, keeping its mode.
CopyAside copy_aside(const std::filesystem::path& path, const std::string* text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::filesystem::path first = config_invalid_copy_path(path, local);
  for (int n = 1; n <= kCopyNamesPerSecond; ++n) {
    const std::filesystem::path copy = numbered_copy_path(first, n);
    if (text) {
      const int err = write_synced_errno(copy, *text, O_EXCL);
      if (err == 0) return {copy, {}};
      if (err != EEXIST) return {copy, make_error(errno_text(err))};
      bool missing = false;
      const Result<std::string> held = read_whole_file(copy, missing);
      if (held.ok() && *held == *text) return {copy, {}};
      continue;
    }
    std::error_code ec;
    // copy_options::none refuses an existing name (O_EXCL underneath).
    if (std::filesystem::copy_file(path, copy, std::filesystem::copy_options::none, ec)) return {copy, {}};
    if (ec != std::errc::file_exists) return {copy, make_error(ec.message())};
  }
  return {first, make_error("nomes de cópia esgotados neste segundo")};
}

std::string shown_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return (ec ? path : absolute).string();
}

// A file kept for the operator while the defaults are used. A failed copy of
// a file that was read changes nothing but is not hidden either: the warning
// names the copy path in every case.
void warn_copied_aside(const std::filesystem::path& path, std::string_view reason, const CopyAside& copy) {
  base::log_warn(fmt::format("{} inválido ({}); cópia salva em {} e padrões carregados",
                             path.filename().string(), reason, shown_path(copy.path)));
}

// ---- secrets kept as stored --------------------------------------------------

// Where a secret sits in config.json: a room's member, or the settings' when
// `room` is empty.
struct SecretPlace {
  std::optional<std::uint32_t> room;
  std::string member;
  auto operator<=>(const SecretPlace&) const = default;
};

using StoredSecrets = std::map<SecretPlace, std::string>;

// The stored texts of secrets that could not be unsealed when the file was
// loaded (key lost or not yet restored, data folder from another user), per
// file. Each save writes them back as they were while the value in memory
// stays empty, so that the secret comes back once the key does; a new value
// from the operator, or the room's removal, ends that. The mutex guards the
// map only and is taken with nothing else held or inside the save lock.
struct KeptSecrets {
  std::mutex mutex;
  std::map<std::filesystem::path, StoredSecrets> files;
};

KeptSecrets& kept_secrets() {
  static KeptSecrets kept;
  return kept;
}

void set_kept_secrets(const std::filesystem::path& path, StoredSecrets stored) {
  KeptSecrets& kept = kept_secrets();
  std::lock_guard lock(kept.mutex);
  if (stored.empty()) {
    kept.files.erase(path);
  } else {
    kept.files[path] = std::move(stored);
  }
}

StoredSecrets get_kept_secrets(const std::filesystem::path& path) {
  KeptSecrets& kept = kept_secrets();
  std::lock_guard lock(kept.mutex);
  const auto it = kept.files.find(path);
  return it == kept.files.end() ? StoredSecrets{} : it->second;
}

// A secret that cannot be unsealed is emptied in memory and its stored text
// is kept; the warning tells the operator which one to enter again and never
// carries the stored value.
void open_secret(std::string& value, const std::function<std::string()>& owner, SecretPlace place,
                 StoredSecrets& kept) {
  Result<std::string> plain = unprotect_secret_checked(value);
  if (plain.ok()) {
    value = std::move(*plain);
    return;
  }
  base::log_warn(
      fmt::format("segredo {} {} não pôde ser lido ({}); fica vazio até ser informado de novo "
                  "(o valor guardado no arquivo é mantido)",
                  place.member, owner(), plain.error()));
  kept[std::move(place)] = std::move(value);
  value.clear();
}

std::string room_owner(const records::Room& room) {
  return fmt::format("da sala {} ({})", room.id, room.name);
}

std::string settings_owner() {
  return "das configurações";
}

StoredSecrets open_secrets(records::Config& config) {
  StoredSecrets kept;
  for (records::Room& room : config.rooms) {
    const auto owner = [&] { return room_owner(room); };
    open_secret(room.password, owner, {room.id, "password"}, kept);
    open_secret(room.agentToken, owner, {room.id, "agentToken"}, kept);
  }
  open_secret(config.settings.telegramToken, settings_owner, {std::nullopt, "telegramToken"}, kept);
  return kept;
}

// ---- save ------------------------------------------------------------------

// An empty value whose stored text was kept goes back as that text, and the
// place stays kept (`still_kept`); any other value is sealed and ends it.
Result<void> seal_secret(std::string& value, const std::function<std::string()>& owner,
                         const SecretPlace& place, const StoredSecrets& kept, StoredSecrets& still_kept) {
  if (value.empty()) {
    if (const auto it = kept.find(place); it != kept.end()) {
      value = it->second;
      still_kept.insert(*it);
    }
    return {};
  }
  Result<std::string> sealed = protect_secret_checked(value);
  if (!sealed.ok()) {
    return make_error(
        fmt::format("não foi possível proteger {} {}: {}", place.member, owner(), sealed.error()));
  }
  value = std::move(*sealed);
  return {};
}

Result<void> seal_secrets(records::Config& config, const StoredSecrets& kept, StoredSecrets& still_kept) {
  for (records::Room& room : config.rooms) {
    const auto owner = [&] { return room_owner(room); };
    if (auto r = seal_secret(room.password, owner, {room.id, "password"}, kept, still_kept); !r.ok())
      return r;
    if (auto r = seal_secret(room.agentToken, owner, {room.id, "agentToken"}, kept, still_kept); !r.ok())
      return r;
  }
  return seal_secret(config.settings.telegramToken, settings_owner, {std::nullopt, "telegramToken"}, kept,
                     still_kept);
}

}  // namespace

// ---- paths -----------------------------------------------------------------

std::filesystem::path config_temp_path(const std::filesystem::path& config_path) {
  std::filesystem::path temp = config_path;
  temp.replace_extension("json.tmp");
  return temp;
}

std::filesystem::path config_invalid_copy_path(const std::filesystem::path& config_path,
                                               const std::tm& local_time) {
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local_time);
  std::filesystem::path copy = config_path;
  copy.replace_extension(fmt::format("json.invalido-{}", std::string_view(stamp, n)));
  return copy;
}

// ---- secrets ---------------------------------------------------------------

std::shared_ptr<platform::SecretStore> set_secret_store(std::shared_ptr<platform::SecretStore> store) {
  StoreSlot& slot = store_slot();
  std::lock_guard lock(slot.mutex);
  std::swap(slot.store, store);
  return store;
}

Result<std::string> protect_secret_checked(std::string_view text) {
  if (text.empty()) return std::string();
  Result<std::string> sealed = secret_store()->protect(text);
  if (!sealed.ok()) return Error{sealed.error()};
  std::string out(kProtectedPrefix);
  out += net::base64_encode(*sealed);
  return out;
}

Result<std::string> unprotect_secret_checked(std::string_view text) {
  if (text.empty()) return std::string();
  if (!text.starts_with(kProtectedPrefix)) return std::string(text);
  const std::string_view encoded = text.substr(kProtectedPrefix.size());
  std::optional<std::string> sealed = net::base64_decode(encoded);
  // Canonical padding only: the unused bits of the last group must be zero.
  if (!sealed || net::base64_encode(*sealed) != encoded) return make_error("Base64 inválido");
  Result<std::string> plain = secret_store()->unprotect(*sealed);
  if (!plain.ok()) return plain;
  if (!base::is_valid_utf8(*plain)) return make_error("o texto não é UTF-8 válido");
  return plain;
}

std::string protect_secret(std::string_view text) {
  Result<std::string> r = protect_secret_checked(text);
  return r.ok() ? std::move(*r) : std::string();
}

std::string unprotect_secret(std::string_view text) {
  Result<std::string> r = unprotect_secret_checked(text);
  return r.ok() ? std::move(*r) : std::string();
}

// ---- load, save, public view -------------------------------------------------

Result<bool> load_settings_file(const std::filesystem::path& path, const SettingsTextReader& take) {
  bool missing = false;
  const Result<std::string> text = read_whole_file(path, missing);
  if (!text.ok()) {
    if (missing) return false;
    // Not read, so only a copy can keep it: without one, nothing may go on
    // that would write over it.
    const CopyAside copy = copy_aside(path, nullptr);
    if (!copy.done.ok()) {
      return make_error(fmt::format(
          "{} existe mas não pôde ser lido ({}) nem copiado para {} ({}); o arquivo foi mantido como está",
          shown_path(path), text.error(), shown_path(copy.path), copy.done.error()));
    }
    warn_copied_aside(path, text.error(), copy);
    return false;
  }
  std::optional<std::string> invalid;
  if (!base::is_valid_utf8(*text)) {
    invalid = "o texto não é UTF-8 válido";
  } else {
    invalid = take(*text);
  }
  if (!invalid) return true;
  warn_copied_aside(path, *invalid, copy_aside(path, &*text));
  return false;
}

Result<records::Config> load_config(const std::filesystem::path& path) {
  records::Config config = records::config_defaults();
  const Result<bool> loaded =
      load_settings_file(path, [&](std::string_view text) -> std::optional<std::string> {
        while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
        auto read = records::read_config_json(text);
        if (!read.ok()) return read.error().text();
        config = std::move(*read);
        return std::nullopt;
      });
  if (!loaded.ok()) return Error{loaded.error()};
  set_kept_secrets(path, open_secrets(config));
  // A file without `rooms` already took the default nine rooms when read.
  if (config.rooms.empty()) config.rooms.push_back(records::new_numbered_room(1));
  if (config.mode != records::Mode::Demo) config.mode = records::Mode::Real;
  return config;
}

Result<void> write_config_file(const std::filesystem::path& path, records::Config config) {
  StoredSecrets still_kept;
  if (auto sealed = seal_secrets(config, get_kept_secrets(path), still_kept); !sealed.ok()) return sealed;
  const std::string text = records::write_config_json(config);

  const std::filesystem::path temp = config_temp_path(path);
  if (auto written = write_synced(temp, text); !written.ok()) return written;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return make_error(fmt::format("não foi possível substituir {}: {}", path.string(), errno_text(errno)));
  }
  sync_folder_of(path);
  // Only now does the file no longer hold what was dropped.
  set_kept_secrets(path, std::move(still_kept));
  return {};
}

records::json::Document public_config_json(const records::Config& config) {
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
  settings["remotePasswordHash"] = "";
  settings["hasRemotePassword"] = !config.settings.remotePasswordHash.empty();
  settings["telegramToken"] = "";
  settings["hasTelegram"] = !config.settings.telegramToken.empty();
  return doc;
}

}  // namespace tvm::hub
