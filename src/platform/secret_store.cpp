/*
 * Seals and opens secrets with AES-256-GCM under a per-user 32-byte key kept in a file in the key
 * folder. key() returns a copy of the key cached under the mutex, after loading it with no lock
 * held; protect() lets it create the folder and the file when they are missing, unprotect() does
 * not. create_key_file writes the key under a unique temporary name and then links it to the final
 * name, so creators racing each other end up with one file. Copies of the key in buffers and
 * results are wiped with OPENSSL_cleanse after use.
 */
#include "platform/secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/random.h"
#include "platform/config_home.h"

namespace tvm::platform {
namespace {

// With these sizes, an empty secret seals to 1 + 12 + 0 + 16 = 29 bytes, the smallest sealed form
// unprotect accepts.
constexpr unsigned char kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string errno_text(int err) {
  return std::strerror(err);
}

Error key_error(const std::filesystem::path& path, int err) {
  return make_error(fmt::format("chave de segredos indisponível em {}: {}", path.string(), errno_text(err)));
}

// Restores errno after close so the caller's key_error reports the read's failure, not the
// close's.
int close_keep_errno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

// Reads the key file. ENOENT in `missing` tells the caller it may create it.
Result<std::array<unsigned char, kKeySize>> read_key_file(const std::filesystem::path& path, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return key_error(path, errno);
  }
  // One byte more than a key, so an oversized file is caught: a 33-byte file gives got = 33 and
  // fails the size check, as a 31-byte file does.
  std::array<unsigned char, kKeySize + 1> buf{};
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close_keep_errno(fd);
      return key_error(path, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got != kKeySize) {
    OPENSSL_cleanse(buf.data(), buf.size());
    return make_error(fmt::format("chave de segredos inválida em {}", path.string()));
  }
  std::array<unsigned char, kKeySize> key{};
  std::memcpy(key.data(), buf.data(), kKeySize);
  OPENSSL_cleanse(buf.data(), buf.size());
  return key;
}

Result<void> make_key_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // Parent folders get default modes and their errors are ignored; only the last folder is made
  // 0700, and a failure there shows up in mkdir.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // The umask can only take bits away; an unusual one could leave us a
    // folder we cannot write, so set the mode we asked for.
    ::chmod(dir.c_str(), 0700);
    return {};
  }
  // An existing path is accepted only if it is a directory; its mode is left as found.
  if (errno != EEXIST) return key_error(dir, errno);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return key_error(dir, errno);
  if (!S_ISDIR(st.st_mode)) return key_error(dir, ENOTDIR);
  return {};
}

// Retries short writes and EINTR; on false, errno still holds the failed write's error.
bool write_all(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a fresh key under a unique name and links it to the key's name. The
// link is the exclusive step (it never replaces an existing file), and a
// reader never sees a half-written key: a racing creator that loses finds the
// winner's complete file and uses it.
Result<std::array<unsigned char, kKeySize>> create_key_file(const std::filesystem::path& path) {
  std::array<unsigned char, kKeySize> key{};
  base::fill_os_random(key.data(), key.size());

  // The pid and a random tag give a name no other creator picks, such as
  // secret.key.4021-00000000000000ff.tmp; O_EXCL refuses it if it exists anyway.
  std::uint64_t tag = 0;
  base::fill_os_random(&tag, sizeof tag);
  std::filesystem::path temp = path;
  temp += fmt::format(".{}-{:016x}.tmp", ::getpid(), tag);

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    OPENSSL_cleanse(key.data(), key.size());
    return key_error(temp, errno);
  }
  // fchmod restores 0600 in case the umask took bits away, and fsync runs before the link, so the
  // final name never points at unflushed bytes.
  const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, key.data(), key.size()) && ::fsync(fd) == 0;
  // Saved before close, which may overwrite errno.
  const int write_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    OPENSSL_cleanse(key.data(), key.size());
    return key_error(temp, write_errno);
  }

  // link fails with EEXIST instead of replacing the file. The temporary name is removed whether or
  // not the link succeeds, leaving only the final name.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    OPENSSL_cleanse(key.data(), key.size());
    // Losing the race is not an error: the winner's key is read back and returned, so both
    // processes seal with the same bytes.
    if (link_errno != EEXIST) return key_error(path, link_errno);
    bool missing = false;
    return read_key_file(path, missing);
  }
  // Make the new name durable before anything is sealed with the key.
  const int dir_fd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return key;
}

Error format_error() {
  return make_error("segredo protegido em formato desconhecido");
}

}  // namespace

SecretStore::SecretStore(std::filesystem::path key_dir) : key_dir_(std::move(key_dir)) {}

SecretStore::~SecretStore() {
  if (key_) OPENSSL_cleanse(key_->data(), key_->size());
}

Result<SecretStore::Key> SecretStore::key(bool create) {
  {
    std::lock_guard lock(mutex_);
    if (key_) return *key_;
  }
  // File access happens with no lock held; two threads that both get here
  // end with the same key, since the file is created only once.
  const std::filesystem::path path = key_path();
  bool missing = false;
  Result<Key> loaded = read_key_file(path, missing);
  // Only a missing file leads to creation. An unreadable or wrongly sized key file is returned as
  // an error and is never overwritten.
  if (!loaded.ok() && missing && create) {
    Result<void> dir = make_key_dir(key_dir_);
    if (!dir.ok()) return Error{dir.error()};
    loaded = create_key_file(path);
  }
  if (!loaded.ok()) return loaded;
  std::lock_guard lock(mutex_);
  // If another thread cached a key first, that one is kept; both came from the same file. The
  // caller receives a copy and must wipe it.
  if (!key_) key_ = *loaded;
  OPENSSL_cleanse(loaded->data(), loaded->size());
  return *key_;
}

Result<std::string> SecretStore::protect(std::string_view secret) {
  Result<Key> k = key(true);
  if (!k.ok()) return Error{k.error()};

  // Room for version, nonce, ciphertext and tag: a 5-byte secret gives 1 + 12 + 5 + 16 = 34 bytes.
  std::string out(1 + kNonceSize + secret.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  bytes[0] = kVersion;
  unsigned char* nonce = bytes + 1;
  unsigned char* cipher = nonce + kNonceSize;
  base::fill_os_random(nonce, kNonceSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // The first EncryptUpdate has a null output, so it feeds the version byte as authenticated data.
  // GCM adds no bytes at Final, so the tag goes right after the ciphertext at cipher +
  // secret.size().
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes, 1) == 1 &&
      EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          cipher + secret.size()) == 1;
  OPENSSL_cleanse(k->data(), k->size());
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return make_error("falha ao cifrar segredo");
  }
  return out;
}

Result<std::string> SecretStore::unprotect(std::string_view sealed) {
  // Length and version are checked before any key access, so malformed input never reads the key
  // file.
  if (sealed.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(sealed[0]) != kVersion) {
    return format_error();
  }
  Result<Key> k = key(false);
  if (!k.ok()) return Error{k.error()};

  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = bytes + 1;
  const unsigned char* cipher = nonce + kNonceSize;
  // For example, a 34-byte sealed string leaves 34 - 1 - 12 - 16 = 5 ciphertext bytes.
  const std::size_t cipher_size = sealed.size() - 1 - kNonceSize - kTagSize;
  // OpenSSL's tag setter takes a non-const buffer.
  std::array<unsigned char, kTagSize> tag{};
  std::memcpy(tag.data(), cipher + cipher_size, kTagSize);

  std::string out(cipher_size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  // DecryptFinal_ex fails when the tag does not match the key, nonce, version byte and ciphertext;
  // the partly decrypted output is then wiped.
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, k->data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes, 1) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, cipher,
                        static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1;
  OPENSSL_cleanse(k->data(), k->size());
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return make_error("segredo protegido não confere com a chave deste usuário");
  }
  return out;
}

std::filesystem::path default_secret_key_dir() {
  return user_config_home() / "tarvo-vondra-monitor";
}

}  // namespace tvm::platform
