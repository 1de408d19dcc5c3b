#include "hub/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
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
Result<void> write_synced(const std::filesystem::path& path, std::string_view text) {
  const auto failed = [&](int err) {
    return make_error(fmt::format("não foi possível gravar {}: {}", path.string(), errno_text(err)));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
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
  if (::close(fd) != 0 && ok) return failed(errno);
  if (!ok) return failed(err);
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

// Step 4 of the load: the file is kept for the operator and the defaults are
// used. The copy's own failure changes nothing but is not hidden either: the
// warning names the copy path in every case.
records::Config recover_invalid(const std::filesystem::path& path, std::string_view reason) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::filesystem::path copy = config_invalid_copy_path(path, local);
  std::error_code ec;
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing, ec);
  std::filesystem::path shown = std::filesystem::absolute(copy, ec);
  if (ec) shown = copy;
  base::log_warn(fmt::format("config.json inválido ({}); cópia salva em {} e padrões carregados", reason,
                             shown.string()));
  return records::config_defaults();
}

records::Config read_or_recover(const std::filesystem::path& path) {
  bool missing = false;
  Result<std::string> text = read_whole_file(path, missing);
  if (!text.ok()) {
    if (missing) return records::config_defaults();
    return recover_invalid(path, text.error());
  }
  if (!base::is_valid_utf8(*text)) return recover_invalid(path, "o texto não é UTF-8 válido");

  std::string_view body = *text;
  while (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
  auto read = records::read_config_json(body);
  if (!read.ok()) return recover_invalid(path, read.error().text());
  return std::move(*read);
}

// A secret that cannot be unsealed (a file brought from another user or
// machine) is emptied; the warning tells the operator which one to enter
// again and never carries the stored value.
void open_secret(std::string& value, const std::function<std::string()>& owner, std::string_view member) {
  Result<std::string> plain = unprotect_secret_checked(value);
  if (plain.ok()) {
    value = std::move(*plain);
    return;
  }
  value.clear();
  base::log_warn(fmt::format("segredo {} {} não pôde ser lido ({}); fica vazio até ser informado de novo",
                             member, owner(), plain.error()));
}

std::string room_owner(const records::Room& room) {
  return fmt::format("da sala {} ({})", room.id, room.name);
}

void open_secrets(records::Config& config) {
  for (records::Room& room : config.rooms) {
    const auto owner = [&] { return room_owner(room); };
    open_secret(room.password, owner, "password");
    open_secret(room.agentToken, owner, "agentToken");
  }
  open_secret(
      config.settings.telegramToken, [] { return std::string("das configurações"); }, "telegramToken");
}

// ---- save ------------------------------------------------------------------

Result<void> seal_secret(std::string& value, const std::function<std::string()>& owner,
                         std::string_view member) {
  Result<std::string> sealed = protect_secret_checked(value);
  if (!sealed.ok()) {
    return make_error(fmt::format("não foi possível proteger {} {}: {}", member, owner(), sealed.error()));
  }
  value = std::move(*sealed);
  return {};
}

Result<void> seal_secrets(records::Config& config) {
  for (records::Room& room : config.rooms) {
    const auto owner = [&] { return room_owner(room); };
    if (auto r = seal_secret(room.password, owner, "password"); !r.ok()) return r;
    if (auto r = seal_secret(room.agentToken, owner, "agentToken"); !r.ok()) return r;
  }
  return seal_secret(
      config.settings.telegramToken, [] { return std::string("das configurações"); }, "telegramToken");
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

records::Config load_config(const std::filesystem::path& path) {
  records::Config config = read_or_recover(path);
  open_secrets(config);
  // A file without `rooms` already took the default nine rooms when read.
  if (config.rooms.empty()) config.rooms.push_back(records::new_numbered_room(1));
  if (config.mode != "demo") config.mode = "real";
  return config;
}

Result<void> write_config_file(const std::filesystem::path& path, records::Config config) {
  if (auto sealed = seal_secrets(config); !sealed.ok()) return sealed;
  const std::string text = records::write_config_json(config);

  const std::filesystem::path temp = config_temp_path(path);
  if (auto written = write_synced(temp, text); !written.ok()) return written;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return make_error(fmt::format("não foi possível substituir {}: {}", path.string(), errno_text(errno)));
  }
  sync_folder_of(path);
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
