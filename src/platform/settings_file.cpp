#include "platform/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"

namespace tvm::platform {
namespace {

// ---- files -----------------------------------------------------------------

// The whole file, or the reason it could not be read; `missing` is set only
// for a file that does not exist (the one case that stays silent).
Result<std::string> read_whole_file(const std::filesystem::path& path, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return make_error(fmt::format("não foi possível ler o arquivo: {}", std::strerror(errno)));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return make_error(fmt::format("não foi possível ler o arquivo: {}", std::strerror(err)));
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
      if (err != EEXIST) return {copy, make_error(std::strerror(err))};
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

}  // namespace

// ---- writing ---------------------------------------------------------------

Result<void> write_file_synced(const std::filesystem::path& path, std::string_view text) {
  if (const int err = write_synced_errno(path, text, O_TRUNC); err != 0) {
    return make_error(fmt::format("não foi possível gravar {}: {}", path.string(), std::strerror(err)));
  }
  return {};
}

Result<void> replace_file_durably(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path temp = config_temp_path(path);
  if (auto written = write_file_synced(temp, text); !written.ok()) return written;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return make_error(fmt::format("não foi possível substituir {}: {}", path.string(), std::strerror(errno)));
  }
  sync_folder_of(path);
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

}  // namespace tvm::platform
