#pragma once
// Sealing of the secrets kept in the program's own files (room passwords,
// agent tokens, the Telegram token): AES-256-GCM under a key that belongs to
// the user and lives outside the data folder, so a copied data folder or a
// file read by another account carries no readable secret.
//
// Sealed form: one version byte (1), a 12-byte random nonce, the ciphertext
// and the 16-byte tag; the version byte is also authenticated. The key is 32
// bytes from the kernel's random source in <key folder>/secret.key, the
// folder 0700 and the file 0600, written once and never replaced.

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tvm::platform {

class SecretStore {
 public:
  // The folder is created on the first protect(), not here.
  explicit SecretStore(std::filesystem::path key_dir);
  ~SecretStore();
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // The sealed bytes of `secret`. Creates the folder and the key on first use;
  // when another process creates the key at the same moment, both end with
  // the key that reached the disk first.
  Result<std::string> protect(std::string_view secret);
  // The secret sealed in `sealed`. A missing key is an error here and is not
  // created: nothing sealed with it can exist. Error texts never carry any
  // part of a secret.
  Result<std::string> unprotect(std::string_view sealed);

  const std::filesystem::path& key_dir() const { return key_dir_; }
  std::filesystem::path key_path() const { return key_dir_ / "secret.key"; }

 private:
  using Key = std::array<unsigned char, 32>;
  Result<Key> key(bool create);

  std::filesystem::path key_dir_;
  std::mutex mutex_;  // guards key_ only; never held across file access
  std::optional<Key> key_;
};

// $XDG_CONFIG_HOME/tarvo-vondra-monitor, with ~/.config in place of an unset
// or relative XDG_CONFIG_HOME.
std::filesystem::path default_secret_key_dir();

}  // namespace tvm::platform
