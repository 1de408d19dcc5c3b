#pragma once
// agent.json: read once at start and written after every accepted change.
//
// The read follows the rule of the program's settings files: a missing file
// gives the defaults; one that is not valid is copied aside with a warning
// before the defaults are written over it; one that cannot be read at all is
// never written, so a permission mistake cannot cost the operator the file.
// Saves go through one writer: the temporary file has a single author at a
// time, and a copy older than one already written is dropped, so the file
// always ends with the newest configuration.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "records/agent.h"

namespace tvm::platform {
class SecretStore;
}  // namespace tvm::platform

namespace tvm::agent {

struct LoadedAgentConfig {
  records::AgentConfig config;  // secrets in plain text
  // false: the file exists but could not be read; it must stay as it is.
  bool writable = true;
};

// Reads agent.json (secrets unsealed with `secrets`, a short agentId
// replaced).
LoadedAgentConfig load_agent_config(const std::filesystem::path& path, platform::SecretStore& secrets);

// The one writer of agent.json.
class AgentConfigFile {
 public:
  // `secrets` seals the secrets of every copy written.
  AgentConfigFile(std::filesystem::path path, bool writable, std::shared_ptr<platform::SecretStore> secrets);

  const std::filesystem::path& path() const { return path_; }

  // The order number of a copy taken now; take it in the same lock as the copy.
  std::uint64_t next_generation();
  // Writes `config` (secrets in plain text; sealed here) unless a newer copy
  // was already written or the file must be kept. Silent on failure: the
  // configuration in memory stays in effect. Blocking file work.
  void save(const records::AgentConfig& config, std::uint64_t generation);

 private:
  std::filesystem::path path_;
  bool writable_;
  std::shared_ptr<platform::SecretStore> secrets_;
  std::mutex generation_mutex_;  // guards next_generation_
  std::uint64_t next_generation_ = 0;
  std::mutex write_mutex_;  // one writer of the temporary file; guards written_
  std::uint64_t written_ = 0;
};

}  // namespace tvm::agent
