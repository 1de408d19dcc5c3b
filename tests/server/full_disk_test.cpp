// The central's data folder on a disk that is really full: a 2 MiB tmpfs
// filled to its last page. A configuration change stays live and its reply
// says it was not saved; a room in danger opens its incident, shows it and
// queues its notice; both reach the disk, once each, as soon as it has room
// again. Mounting needs root: the test is skipped without it.

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/condition_tracking.h"
#include "engine/engine_test_util.h"
#include "engine/snapshot.h"
#include "engine/ticker.h"
#include "hub/central_state.h"
#include "hub/history_db.h"
#include "hub/history_test_util.h"
#include "runtime/runtime_test_util.h"
#include "server/replies.h"

namespace tvm::server {
namespace {

using namespace std::chrono_literals;
namespace json = records::json;

constexpr std::uint32_t kRoom = 3;

class FullDiskTest : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    runtime::testing::RuntimeTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "montar um tmpfs exige root";
    data_ = dir_.path() / "dados";
    std::filesystem::create_directory(data_);
    if (::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=2m") != 0) {
      GTEST_SKIP() << "tmpfs indisponível: " << std::strerror(errno);
    }
    mounted_ = true;

    state_ = std::make_shared<hub::CentralState>(data_ / "config.json");
    state_->config.update([](records::Config& c) {
      c.mode = tvm::records::Mode::Real;
      c.event.name = "Antes";
      c.event.armed = true;
      c.rooms.clear();
      records::Room room;
      room.id = kRoom;
      room.name = "Auditório";
      room.host = "10.0.0.7";
      c.rooms.push_back(room);
      c.settings.webhookUrl = "http://127.0.0.1:9/hook";
    });
    ASSERT_TRUE(state_->config.save().ok());
    state_->history.attach(hub::testing::open_with_schema(data_ / hub::kHistoryDbFileName));
  }

  void TearDown() override {
    state_.reset();  // the database is closed before its disk goes away
    if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
    runtime::testing::RuntimeTest::TearDown();
  }

  // Writes page after page until the disk refuses the next one.
  void fill_disk() {
    std::FILE* filler = std::fopen((data_ / "enchimento").c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    std::setvbuf(filler, nullptr, _IONBF, 0);
    const std::vector<char> page(4096, 'x');
    while (std::fwrite(page.data(), 1, page.size(), filler) == page.size()) {
    }
    std::fclose(filler);
  }
  void free_disk() { std::filesystem::remove(data_ / "enchimento"); }

  std::string config_text() {
    std::ifstream in(data_ / "config.json");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::int64_t rows() {
    return state_->history.with_db(
        [](hub::HistoryDb& db) { return hub::testing::query_int(db, "SELECT count(*) FROM incidents"); });
  }

  hub::testing::TempDir dir_;
  std::filesystem::path data_;
  bool mounted_ = false;
  std::shared_ptr<hub::CentralState> state_;
};

TEST_F(FullDiskTest, NothingIsLostAndNothingIsHiddenWhileTheDiskIsFull) {
  fill_disk();

  // The operator renames the event: live, but not saved, and told so.
  ::testing::internal::CaptureStderr();
  const net::Response reply =
      run(change_config(state_, [](records::Config& config) -> Expected<ConfigChangeDone, net::Response> {
        config.event.name = "Depois";
        return ConfigChangeDone{};
      }));
  const auto body = json::parse_document(reply.body);
  ASSERT_TRUE(body.ok()) << reply.body;
  EXPECT_EQ((*body)["ok"], true);
  EXPECT_EQ((*body)["saved"], false);
  EXPECT_NE((*body)["saveError"].get<std::string>().find(std::strerror(ENOSPC)), std::string::npos)
      << reply.body;
  EXPECT_EQ(state_->config.copy().event.name, "Depois");
  EXPECT_NE(config_text().find(R"("name": "Antes")"), std::string::npos);

  // A room in danger: the insert fails for real, the incident opens anyway.
  engine::testing::FakeClock clock;
  engine::testing::CollectingSink sink;
  engine::RoomChecks checks;
  checks.armedInWindow = true;
  checks.checks = {records::ConditionCheck{"rec", records::Level::Danger, "Gravação parada", 0}};
  engine::track_conditions(*state_, kRoom, checks, clock.clock(), sink);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[WARN] db insert: database or disk is full"), std::string::npos) << log;
  ASSERT_EQ(sink.queued.size(), 1u);
  EXPECT_EQ(sink.queued[0].line, "🔴 FALHA · Auditório · Gravação parada (14:00:00) — Depois");
  EXPECT_EQ(rows(), 0);

  json::Document snap = engine::build_state_snapshot(*state_, clock.clock());
  ASSERT_EQ(snap["incidents"].size(), 1u);
  EXPECT_EQ(snap["incidents"][0]["roomName"], "Auditório");
  EXPECT_EQ(snap["openCount"], 1);
  EXPECT_EQ(snap["configSaveError"], (*body)["saveError"]);

  // Still full: the ticker's retries change nothing and repeat nothing.
  engine::EngineTicker ticker(*state_, clock.clock());
  for (std::uint64_t i = 0; i < engine::kHousekeepingEveryTicks; ++i) ticker.tick();
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(state_->config.unsaved_reason());

  // Room again: one housekeeping round later both are on the disk.
  free_disk();
  for (std::uint64_t i = 0; i < engine::kHousekeepingEveryTicks; ++i) ticker.tick();
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(state_->history.with_db([](hub::HistoryDb& db) {
    return hub::testing::query_text(db, "SELECT detected_at||'|'||started_at FROM incidents");
  }),
            engine::testing::FakeClock::text_at(0ms) + "|" + engine::testing::FakeClock::text_at(0ms));
  EXPECT_NE(config_text().find(R"("name": "Depois")"), std::string::npos);
  EXPECT_FALSE(state_->config.unsaved_reason());
  snap = engine::build_state_snapshot(*state_, clock.clock());
  EXPECT_TRUE(snap["configSaveError"].is_null());
  ASSERT_EQ(snap["incidents"].size(), 1u);

  // The incident is already open: no second row, no second notice.
  sink.queued.clear();
  engine::track_conditions(*state_, kRoom, checks, clock.clock(), sink);
  EXPECT_TRUE(sink.queued.empty());
  EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace tvm::server
