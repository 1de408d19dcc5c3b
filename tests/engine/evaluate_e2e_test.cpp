// A vMix room from end to end: the simulator on loopback, read through the
// real vMix client, the state turned into a reading as the poller does it and
// evaluated with a clock moved by hand, so the confirmation time passes
// without sleeping.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/engine_test_util.h"
#include "engine/evaluate.h"
#include "hub/incidents.h"
#include "net/http_client.h"
#include "records/config.h"
#include "records/live.h"
#include "records/room_runtime.h"
#include "runtime/runtime_test_util.h"
#include "simulators/vmix_simulator.h"
#include "sources/vmix_client.h"
#include "sources/vmix_inputs.h"

namespace tvm::engine {
namespace {

using namespace std::chrono_literals;
using records::AlertNotice;
using records::Level;

// Id of the only room SetUp configures; read_and_evaluate, runtime() and every evaluate_room call
// look the room up by this id, so it has to match room.id below.
constexpr std::uint32_t kE2eRoom = 1;

// Combines the run-time fixture, which supplies runtime_ and run(), with the state fixture, which
// supplies the shared `state` the evaluation writes to; the SQL checks in the test go through the
// inherited helpers.
class EvaluateE2eTest : public runtime::testing::RuntimeTest, protected testing::StateFixture {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // The simulator runs on the test's own run time; whatever port it ends up on is read back from
    // instance_.httpPort and copied into the room below.
    auto started = simulators::start_vmix_simulator_instance(*runtime_, 0, 0, 0);
    // error() is only read when the start failed; an ASSERT here ends SetUp, and the test body is
    // not run.
    ASSERT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    instance_ = *started;
    client_ = std::make_unique<net::HttpClient>(runtime_->io_context());
    // Replaces the configuration with one armed event that expects recording and a single vMix
    // room pointing at the simulator, so rooms.at(0) in read_and_evaluate is always this room.
    state.config.update([this](records::Config& c) {
      c.mode = tvm::records::Mode::Real;
      c.event.name = "Congresso";
      c.event.armed = true;
      c.event.monitor.record = true;
      c.rooms.clear();
      records::Room room;
      room.id = kE2eRoom;
      room.name = "Auditório";
      room.kind = tvm::records::SourceKind::Vmix;
      room.host = "127.0.0.1";
      room.port = instance_.httpPort;
      room.expect.record = true;
      c.rooms.push_back(room);
      c.settings.webhookUrl = "http://127.0.0.1:9/hook";
    });
  }

  void TearDown() override {
    // The client was built on the runtime's io_context, so it is released before RuntimeTest tears
    // that runtime down.
    client_.reset();
    RuntimeTest::TearDown();
  }

  // One poll: the room's vMix read over its Web Controller, then evaluated at
  // `at` seconds.
  void read_and_evaluate(double at) {
    // A fresh copy each poll, so host, port and srtInputs are read as the configuration stands at
    // that moment.
    const records::Room room = state.config.copy().rooms.at(0);
    // run() drives the request to completion on the runtime, so to the test the read is a plain
    // blocking call.
    const sources::VmixResult read =
        run(sources::fetch_vmix_state_http(*client_, room.host, room.port, false, "", "", 3s));
    ASSERT_TRUE(read.ok()) << read.error().text;
    // The clock is set only after the network read, so the evaluation sees exactly `at` seconds
    // however long the request took.
    clock_.set_seconds(at);
    // The raw vMix state is turned into a reading with the room's SRT input names, as the poller
    // does, and evaluated for kE2eRoom; alerts go to sink_ instead of being sent.
    evaluate_room(state, kE2eRoom, sources::check_vmix_inputs(read, room.srtInputs), clock_.clock(), sink_);
  }

  // Switches the simulator through its control route.
  void control(std::string name, std::string value) {
    // A control request that does not report a switch fails the test here, before any reading
    // depends on the new state.
    EXPECT_TRUE(testing::switched(run(
        client_->send(testing::simulator_control(instance_.httpPort, std::move(name), std::move(value))))));
  }

  // value() throws when the room has no runtime, which fails the test instead of reading an empty
  // one.
  records::RoomRuntime runtime() { return state.rooms.runtime(kE2eRoom).value(); }

  // The returned pointer points into rt.conditions, so it is only valid while rt lives; the test
  // keeps each rt in its own block for that reason.
  const records::Condition* condition(const records::RoomRuntime& rt, std::string_view key) {
    const auto it = std::find_if(rt.conditions.begin(), rt.conditions.end(),
                                 [&](const records::Condition& c) { return c.key == key; });
    return it == rt.conditions.end() ? nullptr : &*it;
  }

  // Copies in queue order, so index 0 is the first notice with that text and index 1 the next.
  std::vector<QueuedAlert> notices_for(std::string_view text) const {
    std::vector<QueuedAlert> found;
    for (const QueuedAlert& a : sink_.queued) {
      if (a.notice.text == text) found.push_back(a);
    }
    return found;
  }

  simulators::SimulatorInstance instance_;
  std::unique_ptr<net::HttpClient> client_;
  testing::FakeClock clock_;
  testing::CollectingSink sink_;
};

TEST_F(EvaluateE2eTest, RecordingStoppedOpensADangerIncidentAndRecordingAgainClosesItAsRecovered) {
  // Recording: the room is online, no condition about the recording.
  read_and_evaluate(0);
  {
    const records::RoomRuntime rt = runtime();
    EXPECT_EQ(rt.conn, records::Conn::Online);
    EXPECT_EQ(rt.rec.word(), "on");
    EXPECT_EQ(condition(rt, "rec"), nullptr);
  }
  // While recording, the first evaluation opens no incident of any kind.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM incidents"), 0);
  EXPECT_TRUE(notices_for("Gravação parada").empty());

  // Recording stops: seen first, then confirmed past the confirmation time.
  control("rec", "0");
  // The confirmation time comes from the configuration as loaded; SetUp does not set it, so the
  // times below are built from it rather than fixed.
  const std::uint32_t confirm = state.config.copy().event.confirmSeconds;
  // At 1 s the stop is only seen: the "rec" condition exists but is unconfirmed, and no incident
  // row is written.
  read_and_evaluate(1);
  {
    const records::RoomRuntime rt = runtime();
    EXPECT_EQ(rt.rec.word(), "off");
    const records::Condition* rec = condition(rt, "rec");
    ASSERT_NE(rec, nullptr);
    EXPECT_FALSE(rec->confirmed);
  }
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM incidents WHERE key='rec'"), 0);

  // Evaluated one second past the confirmation time, counted from the 1 s at which the stop was
  // first seen; with confirmSeconds of 5 this is t = 7 s, 6 s after first sight.
  read_and_evaluate(1 + confirm + 1);
  {
    const records::RoomRuntime rt = runtime();
    const records::Condition* rec = condition(rt, "rec");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->level, Level::Danger);
    EXPECT_EQ(rec->text, "Gravação parada");
    EXPECT_TRUE(rec->confirmed);
  }
  // Exactly one incident for "rec", and it is still open.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM incidents WHERE key='rec' AND recovered_at IS NULL"), 1);
  // Level, text, room id and mode are joined into one string, so a single row check covers all
  // four columns.
  EXPECT_EQ(sql_text("SELECT level || '|' || text || '|' || room_id || '|' || mode FROM incidents "
                     "WHERE key='rec'"),
            "danger|Gravação parada|1|real");
  {
    const std::vector<QueuedAlert> opened = notices_for("Gravação parada");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].roomId, kE2eRoom);
    EXPECT_EQ(opened[0].notice, AlertNotice::opened(Level::Danger, "Auditório", "Gravação parada"));
    // The alert line for an opened incident carries the word FALHA.
    EXPECT_NE(opened[0].line.find("FALHA"), std::string::npos) << opened[0].line;
  }

  // Recording again: the incident closes as recovered, and a recovery goes out.
  control("rec", "1");
  // One second after confirmation; the recovery is seen on the first reading in which recording is
  // on again.
  read_and_evaluate(1 + confirm + 2);
  {
    const records::RoomRuntime rt = runtime();
    EXPECT_EQ(rt.rec.word(), "on");
    EXPECT_EQ(condition(rt, "rec"), nullptr);
  }
  // Still one row: the open incident is closed in place, not replaced by a new one.
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM incidents WHERE key='rec'"), 1);
  EXPECT_EQ(sql_int("SELECT COUNT(*) FROM incidents WHERE key='rec' AND recovered_at IS NULL"), 0);
  EXPECT_EQ(sql_text("SELECT close_reason FROM incidents WHERE key='rec'"), hub::kReasonRecovered);
  // The recovery time is the fake clock at the evaluation that saw recording resume, (1 + confirm
  // + 2) seconds written as milliseconds.
  EXPECT_EQ(sql_text("SELECT recovered_at FROM incidents WHERE key='rec'"),
            testing::FakeClock::text_at(std::chrono::milliseconds((1 + confirm + 2) * 1000)));
  {
    const std::vector<QueuedAlert> notices = notices_for("Gravação parada");
    // The same text now has two notices, the opening one first and the recovery second.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1].notice, AlertNotice::recovered("Auditório", "Gravação parada"));
    EXPECT_NE(notices[1].line.find("RECUPERADO"), std::string::npos) << notices[1].line;
  }
}

}  // namespace
}  // namespace tvm::engine
