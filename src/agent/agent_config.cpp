#include "agent/agent_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

records::AgentConfig sealed_copy(platform::SecretStore& secrets, records::AgentConfig config) {
  config.key = platform::protect_secret(secrets, config.key);
  config.vmixPass = platform::protect_secret(secrets, config.vmixPass);
  config.obsPassword = platform::protect_secret(secrets, config.obsPassword);
  return config;
}

bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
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
    loaded.writable = false;
  } else if (*taken && read) {
    loaded.config = std::move(*read);
  }
  records::AgentConfig& config = loaded.config;
  config.key = platform::unprotect_secret(secrets, config.key);
  config.vmixPass = platform::unprotect_secret(secrets, config.vmixPass);
  config.obsPassword = platform::unprotect_secret(secrets, config.obsPassword);
  if (config.agentId.size() < kMinAgentIdLength) config.agentId = base::random_token(records::kAgentIdLength);
  return loaded;
}

bool write_file_durably(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path temp = platform::config_temp_path(path);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // An older temporary file may carry wider rights than the new one asks for.
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) return false;
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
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
  const std::string text = records::write_agent_config_json(sealed_copy(*secrets_, config));
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (generation <= written_) return;
  if (write_file_durably(path_, text)) written_ = generation;
}

}  // namespace tvm::agent
