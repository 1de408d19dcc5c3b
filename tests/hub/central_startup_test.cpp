// The central's shared state at start: folders, configuration with its
// pairing key, the database clean-up, the snapshot before the first tick, the
// change notice and the state feed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <boost/asio/io_context.hpp>

#include <fstream>
#include <sstream>

#include "history_test_util.h"
#include "hub/central_startup.h"
#include "hub/config_file.h"
#include "hub/history_db.h"
#include "hub/room_stats.h"
#include "platform/secret_store.h"

namespace tvm::hub {
namespace {

using testing::TempDir;

class CentralStartupTest : public ::testing::Test {
 protected:
  // A failed start yields nullptr, so each test's ASSERT_TRUE(state) stops it there.
  std::shared_ptr<CentralState> start() {
    auto state = build_central_state(data_, io_, secrets_);
    EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error());
    return state.ok() ? *state : nullptr;
  }
  void write_config(const std::string& text) {
    std::filesystem::create_directories(data_);
    std::ofstream(data_ / "config.json") << text;
  }
  std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TempDir dir_;
  // The data folder does not exist yet, so the start itself must create it.
  std::filesystem::path data_ = dir_.path() / "dados";
  boost::asio::io_context io_;
  // Secrets sealed with a key of the test's own folder, never the user's.
  std::shared_ptr<platform::SecretStore> secrets_ =
      std::make_shared<platform::SecretStore>(dir_.path() / "keys");
};

TEST_F(CentralStartupTest, FreshDataFolder) {
  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_TRUE(std::filesystem::is_directory(data_ / "relatorios"));
  EXPECT_EQ(state->reportsDir, data_ / "relatorios");
  EXPECT_EQ(state->config.path(), data_ / "config.json");
  EXPECT_TRUE(state->httpClient);
  EXPECT_EQ(*state->feed.current(), "{}");
  EXPECT_EQ(state->port.load(), 0);
  // The state starts dirty, so the first tick publishes; take_dirty clears the flag, and a second
  // take sees it cleared.
  EXPECT_TRUE(state->feed.take_dirty());
  EXPECT_FALSE(state->feed.take_dirty());

  // The new pairing key: 6 upper-cased token characters, saved at once.
  const std::string key = state->config.read([](const records::Config& c) { return c.settings.agentKey; });
  ASSERT_EQ(key.size(), 6u);
  // A token upper-cased by its caller: capital letters and the digits 2-9.
  for (char c : key) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '9')) << key;
  // The key must already be in the file on disk, not just in memory.
  EXPECT_NE(read_file(data_ / "config.json").find("\"agentKey\": \"" + key + "\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "config.json").c_str(), &st), 0);
  // The configuration holds secrets, so only the owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The audit row of the start.
  const auto audit = state->history.with_db([](HistoryDb& db) { return list_audit(db, 10); });
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].actor, "sistema");
  EXPECT_EQ(audit[0].action, "inicio");
  EXPECT_EQ(audit[0].detail, "TARVO Vondra Monitor 1.1.0 iniciado");
}

TEST_F(CentralStartupTest, PairingKeyOfBlanksIsReplacedOtherKeysKept) {
  // Keys of only spaces, or empty, count as blank and are replaced. Anything else is kept exactly,
  // with its surrounding spaces and even shorter than six characters ("  AB12 ", "XYZ").
  const std::pair<const char*, bool> cases[] = {
      {"   ", true}, {"", true}, {"  AB12 ", false}, {"XYZ", false}};
  for (const auto& [stored, replaced] : cases) {
    // Each case starts from an empty folder, so no earlier case's files or database carry over.
    std::filesystem::remove_all(data_);
    write_config(std::string(R"({"settings": {"agentKey": ")") + stored + R"("}})");
    auto state = start();
    ASSERT_TRUE(state);
    const std::string key = state->config.read([](const records::Config& c) { return c.settings.agentKey; });
    if (replaced) {
      EXPECT_EQ(key.size(), 6u) << stored;
    } else {
      EXPECT_EQ(key, stored);
    }
    // The start saved the key it runs with.
    EXPECT_EQ(load_config(data_ / "config.json", *secrets_).value().settings.agentKey, key) << stored;
  }
}

TEST_F(CentralStartupTest, PreviousRunIsCleanedUpAndStatsFollowTheMode) {
  std::filesystem::create_directories(data_);
  std::int64_t open_id = 0;
  {
    // The database is closed at the end of this scope, before the start opens the same file.
    auto db = testing::open_with_schema(data_ / "vondra-ops.db");
    ASSERT_TRUE(db);
    NewIncident n;
    n.mode = "demo";
    n.roomId = 3;
    n.roomName = "Sala 03";
    n.key = "rec";
    n.level = "danger";
    n.text = "gravação parada";
    n.detectedAt = n.startedAt = "2025-05-10T14:03:07.042-03:00";
    open_id = insert_incident(*db, n).value_or(0);
    ASSERT_GT(open_id, 0);
  }
  write_config(R"({"mode": "demo"})");
  // The configured mode is demo, so the start loads demo statistics, and the demo incident left
  // open by the previous run is closed as restarted.
  auto state = start();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->history.stats().mode, "demo");
  auto incident = state->history.with_db([&](HistoryDb& db) { return find_incident(db, open_id); });
  ASSERT_TRUE(incident);
  EXPECT_TRUE(incident->recoveredAt.has_value());
  EXPECT_EQ(incident->closeReason.value_or(""), "monitor reiniciado");
}

TEST_F(CentralStartupTest, ShutdownRecordSavesTheCountersAndAuditsTheEnd) {
  auto state = start();
  ASSERT_TRUE(state);
  state->history.update_stats([](RoomStatsTable& table) {
    RoomStats& room = table.rooms[4];
    room.roomName = "Sala 04";
    room.monitoredS = 12.5;
  });

  // Starting with the default 'real' mode, the statistics for room 4 are saved under that mode,
  // and the end is audited.
  record_central_shutdown(*state);

  state->history.with_db([](HistoryDb& db) {
    const auto stats = load_room_stats(db, "real");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].first, 4u);
    EXPECT_EQ(stats[0].second.monitoredS, 12.5);
    const auto audit = list_audit(db, 10);
    // Two rows, the start's and the end's, with the newest listed first.
    ASSERT_EQ(audit.size(), 2u);
    EXPECT_EQ(audit[0].actor, "sistema");
    EXPECT_EQ(audit[0].action, "encerramento");
    EXPECT_EQ(audit[0].detail, "central encerrada");
  });
}

TEST_F(CentralStartupTest, UnusableDataFolderStopsTheStart) {
  // A regular file stands where the data folder should be, so the folder cannot be created.
  std::ofstream(dir_.path() / "arquivo") << "x";
  auto state = build_central_state(dir_.path() / "arquivo", io_, secrets_);
  ASSERT_FALSE(state.ok());
  EXPECT_NE(state.error().find("não foi possível criar a pasta"), std::string::npos) << state.error();
}

TEST_F(CentralStartupTest, ConfigThatCanBeNeitherReadNorCopiedStopsTheStartUntouched) {
  // A link that loops onto itself exists but cannot be read or copied, even
  // by root; the start's save would have replaced it.
  std::filesystem::create_directories(data_);
  std::filesystem::create_symlink("config.json", data_ / "config.json");
  auto state = build_central_state(data_, io_, secrets_);
  // The start must stop before it saves anything. Neither a replacement config, a temporary copy
  // nor the database may appear.
  ASSERT_FALSE(state.ok());
  EXPECT_TRUE(state.error().starts_with((data_ / "config.json").string() + " existe mas n\xC3\xA3o p\xC3\xB4"
                                                                           "de ser lido"))
      << state.error();
  ASSERT_TRUE(std::filesystem::is_symlink(data_ / "config.json"));
  EXPECT_EQ(std::filesystem::read_symlink(data_ / "config.json"), "config.json");
  EXPECT_FALSE(std::filesystem::exists(data_ / "config.json.tmp"));
  EXPECT_FALSE(std::filesystem::exists(data_ / kHistoryDbFileName)) << "nothing else began";
}

// The ticker's publication: every subscriber and the state route share one
// text; a subscriber 16 texts behind loses the oldest and goes on.
TEST_F(CentralStartupTest, SnapshotFeedSharesAndLags) {
  auto state = start();
  ASSERT_TRUE(state);
  auto rx = state->feed.subscribe();
  std::shared_ptr<const std::string> last;
  // Seventeen texts go to a subscriber that reads none. The test expects the first to be dropped,
  // so the subscriber keeps 16.
  for (int i = 1; i <= 17; ++i) {
    last = std::make_shared<const std::string>(std::to_string(i));
    state->feed.publish(last);
  }
  EXPECT_EQ(state->feed.current(), last);
  auto first = rx.try_recv();
  // The receiver first reports one skipped text, then yields texts 2 to 17 in order.
  ASSERT_TRUE(first && first->is_lagged());
  EXPECT_EQ(first->skipped, 1u);
  for (int i = 2; i <= 17; ++i) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got && got->is_message());
    EXPECT_EQ(*got->message, std::to_string(i));
  }
  // Caught up: nothing more is waiting.
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST_F(CentralStartupTest, ConfigChangeNoticesCoalesce) {
  auto state = start();
  ASSERT_TRUE(state);
  auto rx = state->config.subscribe_changes();
  EXPECT_FALSE(rx.has_changed());
  // Three notices before any read: the receiver only sees that something changed, while
  // change_count still counts every notice.
  state->config.announce_change();
  state->config.announce_change();
  state->config.announce_change();
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(state->config.change_count(), 3u);
}

}  // namespace
}  // namespace tvm::hub
