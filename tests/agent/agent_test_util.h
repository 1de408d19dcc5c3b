#pragma once
// A temporary folder per test, and a secret store of its own inside it.

#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "agent/agent_name.h"
#include "platform/secret_store.h"
#include "records/agent.h"

namespace tvm::agent::testing {

// The status of an agent of this system named "maquina-teste", as the status
// route would have it collected.
inline boost::asio::awaitable<records::AgentStatus> fake_status() {
  records::AgentStatus status;
  status.agent = std::string(kAgentName);
  status.hostname = "maquina-teste";
  co_return status;
}

class TempFolder {
 public:
  TempFolder() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() /
            ("tvm-agent-" + std::to_string(::getpid()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(path_);
    secrets_ = std::make_shared<platform::SecretStore>(path_ / "keys");
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Seals secrets with a key of this folder, never the user's.
  const std::shared_ptr<platform::SecretStore>& secrets() const { return secrets_; }

 private:
  std::filesystem::path path_;
  std::shared_ptr<platform::SecretStore> secrets_;
};

}  // namespace tvm::agent::testing
