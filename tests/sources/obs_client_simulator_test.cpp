// The OBS client against the simulated OBS: passwords, requests and the
// meter events it pushes every 150 ms.

#include "simulators/obs_simulator.h"
#include "sources/obs_client.h"

#include "net/websocket_fixture.h"
#include "runtime/runtime_test_util.h"
#include "sources/obs_test_util.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

namespace tvm::sources {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using records::json::Document;
using runtime::testing::within;
using Clock = std::chrono::steady_clock;

// Fixture that starts the simulated OBS on a loopback port picked by the system (port 0), with
// password "pelut" and a fixed meter level, so each test connects to port_.
class ObsClientSimulatorTest : public net::testing::WebSocketTest {
 protected:
  void SetUp() override {
    WebSocketTest::SetUp();
    simulators::ObsSimulatorSettings settings;
    settings.password = "pelut";
    // A constant level makes every folded peak predictable: the meter test expects 0.4 on the left
    // and 0.9 × 0.4 = 0.36 on the right.
    settings.meter_level = [] { return 0.4; };
    auto port = simulators::start_obs_simulator(*runtime_, "127.0.0.1", 0, settings);
    // Failing here stops the test before anything connects to a port_ still at 0.
    ASSERT_TRUE(port.ok()) << port.error();
    port_ = *port;
  }

  std::uint16_t port_ = 0;
};

// Outcome of one client session; when identification fails, only error is filled and every other
// member keeps its default.
struct Session {
  std::string error;  // empty when identified
  std::string obsVersion;
  std::string obsWebSocketVersion;
  std::vector<std::string> results;
  std::uint64_t requestCounter = 0;
};

// Connects, copies both versions, then sends three requests in order and keeps each reply as
// show_reply renders it (a value, or "error: text"), ending with the client's request counter.
asio::awaitable<Session> session(std::uint16_t port, std::string password) {
  Session out;
  auto client = co_await connect_obs("127.0.0.1", port, false, password);
  if (!client.ok()) {
    out.error = client.error();
    co_return out;
  }
  out.obsVersion = client->obsVersion();
  out.obsWebSocketVersion = client->obsWebSocketVersion();
  out.results.push_back(
      testing::show_reply(co_await send_obs_request(*client, "GetCurrentProgramScene", Document())));
  out.results.push_back(testing::show_reply(co_await send_obs_request(*client, "GetSceneList", Document())));
  Document data = {{"inputName", "SRT Palco"}};
  out.results.push_back(
      testing::show_reply(co_await send_obs_request(*client, "GetMediaInputStatus", std::move(data))));
  out.requestCounter = client->requestCounter();
  co_return out;
}

TEST_F(ObsClientSimulatorTest, IdentifiesWithTheRightPasswordOnly) {
  struct Case {
    const char* password;
    const char* error;
  };
  const Case cases[] = {
      {"pelut", ""},
      {"Pelut", "senha do OBS WebSocket incorreta"},
      {"", "OBS exige senha do WebSocket \xe2\x80\x94 configure na sala"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // The same fixture server serves every case, since each session opens its own connection.
    const Session s = run(within(session(port_, c.password)));
    EXPECT_EQ(s.error, c.error);
    // A failed identification leaves no client, so there are no versions or replies to compare.
    if (!s.error.empty()) continue;
    EXPECT_EQ(s.obsVersion, "31.0.2");
    EXPECT_EQ(s.obsWebSocketVersion, "5.5.4");
    const std::vector<std::string> expected = {
        R"({"currentProgramSceneName":"Cena Palco","sceneName":"Cena Palco"})",
        "error: GetSceneList: erro",  // outside what the simulator answers
        R"({"mediaState":"OBS_MEDIA_STATE_PLAYING"})",
    };
    EXPECT_EQ(s.results, expected);
    // 4 = the GetVersion sent while connecting, plus the three requests of session().
    EXPECT_EQ(s.requestCounter, 4u);  // GetVersion was kpw1
  }
}

// Stamps of the meter folds seen by polling the client, the first `count`.
struct MeterTrace {
  // Distinct readings in arrival order; a reading is kept only when its updatedAt differs from the
  // last kept one.
  std::vector<ObsMeters> folds;
  bool alive = false;
};

// Polls the client's meters every 2 ms for at most 4 s, stopping once `count` distinct folds are
// kept. Fewer than `count` means events stopped arriving before the deadline. A failed connect
// returns an empty trace with alive false.
asio::awaitable<MeterTrace> watch_meters(std::uint16_t port, std::size_t count) {
  MeterTrace out;
  auto client = co_await connect_obs("127.0.0.1", port, false, "pelut");
  if (!client.ok()) co_return out;
  const auto limit = Clock::now() + 4s;
  while (out.folds.size() < count && Clock::now() < limit) {
    const ObsMeters m = client->meters();
    // An unset updatedAt means no event has been folded yet; an unchanged one means the same fold
    // is being read again.
    if (m.updatedAt && (out.folds.empty() || m.updatedAt != out.folds.back().updatedAt))
      out.folds.push_back(m);
    co_await runtime::sleep_for(2ms);
  }
  out.alive = client->alive();
  co_return out;
}

TEST_F(ObsClientSimulatorTest, MeterEventsEvery150MsAreFoldedIntoTheTwoPeaks) {
  // Four folds give three gaps to check against the sender's spacing.
  const MeterTrace trace = run(within(watch_meters(port_, 4)));
  ASSERT_EQ(trace.folds.size(), 4u);
  EXPECT_TRUE(trace.alive);
  for (std::size_t i = 0; i < trace.folds.size(); ++i) {
    EXPECT_DOUBLE_EQ(trace.folds[i].left, 0.4);
    EXPECT_DOUBLE_EQ(trace.folds[i].right, 0.9 * 0.4);
    // 150 ms apart at the sender; delivery may bunch two a little.
    if (i > 0) {
      // 100 ms rather than 150 ms leaves room for the bunching that delivery can cause.
      EXPECT_GE(*trace.folds[i].updatedAt - *trace.folds[i - 1].updatedAt, 100ms);
    }
  }
}

}  // namespace
}  // namespace tvm::sources
