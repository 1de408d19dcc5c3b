#pragma once
// The central's route table on 127.0.0.1 with a data folder of its own
// (config.json and the history database), for the API tests: requests with
// JSON bodies, answers read back as documents, and the audit trail read back
// from SQLite.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/audit.h"
#include "hub/central_state.h"
#include "hub/config_file.h"
#include "hub/history_db.h"
#include "hub/history_test_util.h"
#include "platform/secret_store.h"
#include "records/json/document.h"
#include "server/web_test_util.h"

namespace tvm::server::testing {

// The rooms' ids, in order.
inline std::vector<std::uint32_t> ids_of(const std::vector<records::Room>& rooms) {
  std::vector<std::uint32_t> ids;
  for (const records::Room& room : rooms) ids.push_back(room.id);
  return ids;
}

class ApiTest : public WebTest {
 protected:
  // Secrets are sealed with a key of the test's own folder, never the user's.
  ApiTest() : secrets_(std::make_shared<platform::SecretStore>(dir_.path() / "keys")) {
    use_config_path(config_path());
  }

  std::filesystem::path config_path() const { return dir_.path() / "config.json"; }
  // config.json as it is on disk now, read with the test's key.
  Result<records::Config> config_on_disk() const { return hub::load_config(config_path(), *secrets_); }

  // A fresh state whose configuration is saved to `path` (before
  // serve_table, which serves the state in place then).
  void use_config_path(const std::filesystem::path& path) {
    state_ = std::make_shared<hub::CentralState>(path, secrets_);
    state_->history.attach(hub::testing::open_with_schema(dir_.path() / hub::kHistoryDbFileName));
    (void)state_->feed.take_dirty();
  }

  // A request whose body is JSON; the answer, or nullopt when the
  // connection failed.
  std::optional<net::testing::RawResponse> send_json(std::string_view method, std::string_view target,
                                                     std::string_view body) {
    return exchange(method, target, "Content-Type: application/json\r\n", body);
  }
  std::optional<net::testing::RawResponse> post_json(std::string_view target, std::string_view body) {
    return send_json("POST", target, body);
  }

  // The answer's body as a document; a failed parse fails the test and
  // gives null.
  static records::json::Document body_of(const net::testing::RawResponse& response) {
    auto doc = records::json::parse_document(response.body);
    EXPECT_TRUE(doc.ok()) << response.body;
    return doc.ok() ? *doc : records::json::Document();
  }

  // The newest audit rows first.
  std::vector<hub::AuditEntry> audit(std::int64_t limit = 100) {
    return state_->history.with_db([limit](hub::HistoryDb& db) { return hub::list_audit(db, limit); });
  }

  hub::testing::TempDir dir_;
  std::shared_ptr<platform::SecretStore> secrets_;
};

}  // namespace tvm::server::testing
