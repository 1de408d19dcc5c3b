// The per-kind table of readers and connection tests: each row talks to its
// own software, and the row without software answers with its own texts.

#include "sources/source_drivers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "net/http_client.h"
#include "net/http_server.h"
#include "records/source_kinds.h"
#include "runtime/runtime_test_util.h"
#include "simulators/obs_simulator.h"
#include "simulators/vmix_simulator.h"

namespace tvm::sources {
namespace {

using namespace std::chrono_literals;
using records::SourceKind;

class SourceDriversTest : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    client_ = std::make_unique<net::HttpClient>(runtime_->io_context());
  }

  void TearDown() override {
    // The OBS connection and the client belong to the run time: both go first.
    obs_ = ObsLinkState();
    client_.reset();
    RuntimeTest::TearDown();
  }

  records::Sample read(const records::Room& room, std::uint16_t vmixTcpPort = 0) {
    SourceReadInputs inputs;
    inputs.client = client_.get();
    inputs.room = &room;
    inputs.obs = &obs_;
    inputs.requestTimeout = 3s * runtime::testing::kSlowdown;
    inputs.previewMs = 2'000;
    inputs.vmixTcpPort = vmixTcpPort;
    inputs.vmixTcpDeadline = 3s * runtime::testing::kSlowdown;
    return run(source_driver(room.kind.known().value()).read(inputs));
  }

  ConnectionTestResult test(const records::Room& room) {
    return run(source_driver(room.kind.known().value()).test(*client_, room));
  }

  std::unique_ptr<net::HttpClient> client_;
  ObsLinkState obs_;
};

records::Room local_room(SourceKind kind, std::uint16_t port) {
  records::Room room;
  room.id = 1;
  room.name = "Sala";
  room.host = "127.0.0.1";
  room.port = port;
  room.kind = kind;
  return room;
}

// A row wired to another kind's functions would speak the wrong protocol to
// the room: each readable row must read, and test, its own software.
TEST_F(SourceDriversTest, EachReadableRowReadsAndTestsItsOwnSoftware) {
  auto vmix = simulators::start_vmix_simulator_instance(*runtime_, 0, 0, 0);
  ASSERT_TRUE(vmix.ok()) << (vmix.ok() ? "" : vmix.error());
  const simulators::ObsSimulatorSettings obs_settings;
  auto obs = simulators::start_obs_simulator(*runtime_, "127.0.0.1", 0, obs_settings);
  ASSERT_TRUE(obs.ok()) << obs.error();

  struct Case {
    SourceKind kind;
    std::uint16_t port;
    bool audioMeters;
  };
  for (const Case& c : {Case{SourceKind::Vmix, vmix->httpPort, true}, Case{SourceKind::Obs, *obs, false}}) {
    const records::SourceKindRow& row = records::source_kind_row(c.kind);
    SCOPED_TRACE(std::string(row.label));
    ASSERT_EQ(source_driver(c.kind).kind, c.kind);
    records::Room room = local_room(c.kind, c.port);
    if (c.kind == SourceKind::Obs) room.password = obs_settings.password;

    const records::Sample reading = read(room, vmix->tcpPort);
    EXPECT_TRUE(reading.ok) << reading.error.value_or("");
    EXPECT_EQ(reading.software, row.label);

    const ConnectionTestResult tested = test(room);
    EXPECT_TRUE(tested.ok) << tested.error;
    EXPECT_EQ(tested.summary.substr(0, row.label.size() + 1), std::string(row.label) + " ");
    EXPECT_TRUE(tested.inputs.is_array());
    EXPECT_FALSE(tested.inputs.empty());
    EXPECT_EQ(tested.audioMeters.has_value(), c.audioMeters);
  }
}

// A room without software is neither read nor tested, and says so; the
// address it names (nobody listens there) is never asked.
TEST_F(SourceDriversTest, TheRowWithoutSoftwareAnswersWithItsOwnTexts) {
  std::uint16_t closed_port = 0;
  {
    auto listener = net::bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    closed_port = listener->port();
  }
  const records::Room room = local_room(SourceKind::None, closed_port);

  const records::Sample reading = read(room);
  EXPECT_FALSE(reading.ok);
  EXPECT_EQ(reading.error, "tipo de fonte n\xC3\xA3o suportado");
  EXPECT_EQ(reading.software, "");
  EXPECT_FALSE(reading.latencyMs);

  const ConnectionTestResult tested = test(room);
  EXPECT_FALSE(tested.ok);
  EXPECT_EQ(tested.error, "tipo de fonte sem conector");
  EXPECT_EQ(tested.summary, "");
  EXPECT_TRUE(tested.inputs.is_null());
  EXPECT_FALSE(tested.audioMeters);
}

}  // namespace
}  // namespace tvm::sources
