/*
 * Loads agent.json into a LoadedAgentConfig and writes it back through AgentConfigFile. Loading
 * parses through load_settings_file, unseals the three secrets and replaces a too-short agentId.
 * Saving seals a copy and replaces the file, while next_generation numbers each copy so that save
 * writes only copies newer than the last one written.
 */
#include "agent/agent_config.h"

#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/token.h"
#include "platform/secret_store.h"
#include "platform/settings_file.h"
#include "platform/stored_secret.h"

namespace tvm::agent {

namespace {

// An identity this short is a hand-made or damaged one: the central could
// confuse two agents.
constexpr std::size_t kMinAgentIdLength = 8;

// Takes the config by value, so sealing never alters the caller's plain-text copy; the three
// fields sealed here are the same three that load unseals.
records::AgentConfig sealed_copy(platform::SecretStore& secrets, records::AgentConfig config) {
  config.key = platform::protect_secret(secrets, config.key);
  config.vmixPass = platform::protect_secret(secrets, config.vmixPass);
  config.obsPassword = platform::protect_secret(secrets, config.obsPassword);
  return config;
}

}  // namespace

LoadedAgentConfig load_agent_config(const std::filesystem::path& path, platform::SecretStore& secrets) {
  LoadedAgentConfig loaded;
  std::optional<records::AgentConfig> read;
  const Result<bool> taken =
      platform::load_settings_file(path, [&read](std::string_view text) -> std::optional<std::string> {
        auto parsed = records::read_agent_config_json(text);
        if (!parsed.ok()) return parsed.error().text();
        read = std::move(parsed).value();
        return std::nullopt;
      });
  if (!taken.ok()) {
    base::log_warn(taken.error());
    // The file stays untouched from now on, and the defaults stay in memory.
    loaded.writable = false;
  } else if (*taken && read) {
    loaded.config = std::move(*read);
  }
  records::AgentConfig& config = loaded.config;
  config.key = platform::unprotect_secret(secrets, config.key);
  config.vmixPass = platform::unprotect_secret(secrets, config.vmixPass);
  config.obsPassword = platform::unprotect_secret(secrets, config.obsPassword);
  // Any id of fewer than 8 characters, an empty one included, is replaced by a fresh random token
  // of kAgentIdLength characters.
  if (config.agentId.size() < kMinAgentIdLength) config.agentId = base::random_token(records::kAgentIdLength);
  return loaded;
}

AgentConfigFile::AgentConfigFile(std::filesystem::path path, bool writable,
                                 std::shared_ptr<platform::SecretStore> secrets)
    : path_(std::move(path)), writable_(writable), secrets_(std::move(secrets)) {}

std::uint64_t AgentConfigFile::next_generation() {
  std::lock_guard<std::mutex> lock(generation_mutex_);
  return ++next_generation_;
}

void AgentConfigFile::save(const records::AgentConfig& config, std::uint64_t generation) {
  if (!writable_) return;
  // Sealing and serialising happen before the lock, so only the generation check and the file
  // write are serialised.
  const std::string text = records::write_agent_config_json(sealed_copy(*secrets_, config));
  std::lock_guard<std::mutex> lock(write_mutex_);
  // Example: copies 3 and 4 race; if 4 is written first, 3 then meets 3 <= 4 and is dropped.
  if (generation <= written_) return;
  // Only a successful write advances written_.
  if (platform::replace_file_durably(path_, text).ok()) written_ = generation;
}

}  // namespace tvm::agent
