// The simulated OBS instance over a real WebSocket: the identification, the
// answers, the meter events and the picture it serves.

#include "simulators/obs_simulator.h"

#include "base/base64.h"
#include "base/token.h"
#include "net/websocket.h"
#include "net/websocket_client.h"
#include "records/json/json.h"
#include "runtime/runtime_test_util.h"
#include "simulators/obs_screenshot_jpeg.h"
#include "sources/obs_client.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tvm::simulators {
namespace {

namespace asio = boost::asio;
namespace json = records::json;
using json::Document;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kIdentified = R"({"d":{"negotiatedRpcVersion":1},"op":2})";

std::string show(const net::WsEvent& event) {
  struct Show {
    std::string operator()(const net::WsMessage& m) const { return (m.binary ? "binary " : "") + m.data; }
    std::string operator()(const net::WsControl& c) const {
      return fmt::format("{} '{}'", c.kind == net::WsControlKind::kPing ? "ping" : "pong", c.payload);
    }
    std::string operator()(const net::WsClosed& c) const {
      return fmt::format("closed {} '{}'", c.code ? std::to_string(*c.code) : "-", c.reason);
    }
    std::string operator()(const net::WsError& e) const { return fmt::format("error '{}'", e.text); }
  };
  return std::visit(Show{}, event);
}

// The next data message's text, or how the connection ended; pings and pongs
// are passed over.
asio::awaitable<std::string> next_text(net::WsLink& ws) {
  for (;;) {
    net::WsEvent event = co_await ws.read();
    if (!std::holds_alternative<net::WsControl>(event)) co_return show(event);
  }
}

std::string identify_message(std::string_view authentication, int op = 1) {
  return json::write_document(Document{
      {"op", op},
      {"d", {{"rpcVersion", 1}, {"eventSubscriptions", 65536}, {"authentication", authentication}}}});
}

std::string request_message(std::string_view type, std::string_view id) {
  return json::write_document(Document{{"op", 6}, {"d", {{"requestType", type}, {"requestId", id}}}});
}

std::string response_text(std::string_view type, std::string_view id, std::string_view data) {
  return fmt::format(
      R"({{"d":{{"requestId":"{}","requestStatus":{{"code":100,"result":true}},"requestType":"{}",)"
      R"("responseData":{}}},"op":7}})",
      id, type, data);
}

// A connection that has read its Hello.
struct Session {
  net::WsConnection ws;
  std::string hello;
  std::string challenge;
  std::string salt;
};

asio::awaitable<Session> open_session(std::uint16_t port) {
  auto connected = co_await net::ws_connect(fmt::format("ws://127.0.0.1:{}/", port));
  if (!connected) throw std::runtime_error("ws_connect: " + connected.error().text);
  Session session{std::move(*connected), {}, {}, {}};
  session.hello = co_await next_text(session.ws);
  auto parsed = json::parse_document(session.hello);
  if (parsed && parsed->is_object() && parsed->contains("d")) {
    const Document& auth = (*parsed)["d"].value("authentication", Document::object());
    session.challenge = auth.value("challenge", "");
    session.salt = auth.value("salt", "");
  }
  co_return session;
}

// Identifies with `password` and gives what came back.
asio::awaitable<std::string> identify(Session& session, std::string_view password) {
  Result<void> sent = co_await session.ws.send_text(
      identify_message(sources::obs_auth_response(password, session.salt, session.challenge)));
  if (!sent) co_return "send failed: " + sent.error();
  co_return co_await next_text(session.ws);
}

// A clock the test moves by hand.
struct FakeClock {
  const Clock::time_point base = Clock::time_point{} + 1000h;
  std::atomic<std::int64_t> offset_ms{0};
  Clock::time_point now() const { return base + std::chrono::milliseconds(offset_ms.load()); }
};

class ObsSimulatorTest : public runtime::testing::RuntimeTest {
 protected:
  // Quiet by default: no meter event gets between a request and its answer.
  ObsSimulatorSettings settings() {
    ObsSimulatorSettings s;
    s.password = "segredo";
    s.meter_period = 1h;
    s.clock = [clock = clock_] { return clock->now(); };
    return s;
  }

  void start(ObsSimulatorSettings s) {
    auto port = start_obs_simulator(*runtime_, "127.0.0.1", 0, std::move(s));
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }
  void SetUp() override {
    RuntimeTest::SetUp();
    start(settings());
  }

 public:
  // For the coroutines the tests run.
  runtime::Runtime& runtime() { return *runtime_; }
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::uint16_t port_ = 0;
};

TEST_F(ObsSimulatorTest, HelloCarriesAFreshChallengePerConnection) {
  auto hellos = run([](std::uint16_t port) -> asio::awaitable<std::vector<Session>> {
    std::vector<Session> sessions;
    sessions.push_back(co_await open_session(port));
    sessions.push_back(co_await open_session(port));
    co_return sessions;
  }(port_));
  for (const Session& s : hellos) {
    EXPECT_EQ(s.hello, fmt::format(R"({{"d":{{"authentication":{{"challenge":"{}","salt":"Zk4wQnR5dHJx"}},)"
                                   R"("obsWebSocketVersion":"5.5.4","rpcVersion":1}},"op":0}})",
                                   s.challenge));
    ASSERT_EQ(s.challenge.size(), kObsChallengeLength);
    EXPECT_EQ(s.challenge.find_first_not_of(base::kTokenAlphabet), std::string::npos) << s.challenge;
  }
  EXPECT_NE(hellos[0].challenge, hellos[1].challenge);
}

// What the client sends first, and whether that identifies it; anything but
// the right string closes the connection with 4009.
TEST_F(ObsSimulatorTest, FirstMessageIdentifiesOrIsRefusedWith4009) {
  enum class Kind { kText, kBinary, kPing };
  struct Case {
    const char* name;
    Kind kind;
    std::function<std::string(const Session&)> payload;
    bool identified;
  };
  const auto right = [](const Session& s) {
    return sources::obs_auth_response("segredo", s.salt, s.challenge);
  };
  const std::vector<Case> cases = {
      {"right password", Kind::kText, [&](const Session& s) { return identify_message(right(s)); }, true},
      {"right password, any op", Kind::kText, [&](const Session& s) { return identify_message(right(s), 7); },
       true},
      {"right password, binary message", Kind::kBinary,
       [&](const Session& s) { return identify_message(right(s)); }, true},
      {"wrong password", Kind::kText,
       [](const Session& s) {
         return identify_message(sources::obs_auth_response("pelut", s.salt, s.challenge));
       },
       false},
      {"empty password", Kind::kText,
       [](const Session& s) { return identify_message(sources::obs_auth_response("", s.salt, s.challenge)); },
       false},
      {"no authentication", Kind::kText,
       [](const Session&) { return std::string(R"({"op":1,"d":{"rpcVersion":1}})"); }, false},
      {"authentication not a text", Kind::kText,
       [](const Session&) { return std::string(R"({"op":1,"d":{"authentication":1}})"); }, false},
      {"no d", Kind::kText, [](const Session&) { return std::string(R"({"op":1})"); }, false},
      {"not JSON", Kind::kText, [&](const Session& s) { return right(s) + "}"; }, false},
      {"a request", Kind::kText, [](const Session&) { return request_message("GetVersion", "kpw1"); }, false},
      {"a ping", Kind::kPing, [](const Session&) { return std::string("vivo?"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outcome = run([](std::uint16_t port, const Case& c) -> asio::awaitable<std::string> {
      Session s = co_await open_session(port);
      std::string payload = c.payload(s);
      Result<void> sent;
      if (c.kind == Kind::kText) {
        sent = co_await s.ws.send_text(std::move(payload));
      } else if (c.kind == Kind::kBinary) {
        sent = co_await s.ws.send_binary(std::move(payload));
      } else {
        sent = co_await s.ws.send_ping(std::move(payload));
      }
      if (!sent) co_return "send failed: " + sent.error();
      co_return co_await next_text(s.ws);
    }(port_, c));
    EXPECT_EQ(outcome, c.identified ? kIdentified : "closed 4009 'Authentication failed.'");
  }
}

TEST_F(ObsSimulatorTest, AnswersEachRequestTypeAndSkipsWhatIsNotARequest) {
  struct Case {
    std::string sent;
    std::optional<std::string> answer;  // none: no answer at all
    bool binary = false;
  };
  const std::string stats =
      R"({"activeFps":60.0,"availableDiskSpace":250000.0,"cpuUsage":12.5,"memoryUsage":512.0,)"
      R"("outputSkippedFrames":0,"outputTotalFrames":100,"renderSkippedFrames":0,"renderTotalFrames":100})";
  const std::string stream =
      R"({"outputActive":true,"outputBytes":1200000,"outputCongestion":0.0,"outputDuration":1600,)"
      R"("outputReconnecting":false,"outputSkippedFrames":0,"outputTotalFrames":100})";
  const std::vector<Case> cases = {
      {request_message("GetVersion", "kpw1"),
       response_text("GetVersion", "kpw1", R"({"obsVersion":"31.0.2","obsWebSocketVersion":"5.5.4"})")},
      {request_message("GetStats", "kpw2"), response_text("GetStats", "kpw2", stats)},
      {request_message("GetStreamStatus", "kpw3"), response_text("GetStreamStatus", "kpw3", stream)},
      {request_message("GetRecordStatus", "kpw4"),
       response_text(
           "GetRecordStatus", "kpw4",
           R"({"outputActive":true,"outputBytes":3200000,"outputDuration":1600,"outputPaused":false})")},
      {request_message("GetInputList", "kpw5"),
       response_text("GetInputList", "kpw5",
                     R"({"inputs":[{"inputName":"Mic"},{"inputName":"SRT Palco"}]})")},
      {R"({"op":6,"d":{"requestType":"GetMediaInputStatus","requestId":"kpw6","requestData":{"inputName":"x"}}})",
       response_text("GetMediaInputStatus", "kpw6", R"({"mediaState":"OBS_MEDIA_STATE_PLAYING"})")},
      {request_message("GetCurrentProgramScene", "kpw7"),
       response_text("GetCurrentProgramScene", "kpw7",
                     R"({"currentProgramSceneName":"Cena Palco","sceneName":"Cena Palco"})")},
      {R"({"op":6,"d":{"requestType":"GetSourceScreenshot","requestId":"kpw8",)"
       R"("requestData":{"sourceName":"Outra","imageFormat":"png","imageWidth":64}}})",
       response_text("GetSourceScreenshot", "kpw8",
                     fmt::format(R"({{"imageData":"{}"}})", obs_screenshot_data_url()))},
      // Outside the table, matched case-sensitively, or without a type.
      {request_message("GetSceneList", "kpw9"),
       R"({"d":{"requestId":"kpw9","requestStatus":{"code":204,"result":false},"requestType":"GetSceneList",)"
       R"("responseData":null},"op":7})"},
      {request_message("getversion", "a"),
       R"({"d":{"requestId":"a","requestStatus":{"code":204,"result":false},"requestType":"getversion",)"
       R"("responseData":null},"op":7})"},
      {R"({"op":6,"d":{"requestType":7,"requestId":"b"}})",
       R"({"d":{"requestId":"b","requestStatus":{"code":204,"result":false},"requestType":"",)"
       R"("responseData":null},"op":7})"},
      {R"({"op":6})",
       R"({"d":{"requestId":null,"requestStatus":{"code":204,"result":false},"requestType":"",)"
       R"("responseData":null},"op":7})"},
      // The request id comes back whatever its type.
      {R"({"op":6,"d":{"requestType":"GetInputList"}})",
       R"({"d":{"requestId":null,"requestStatus":{"code":100,"result":true},"requestType":"GetInputList",)"
       R"("responseData":{"inputs":[{"inputName":"Mic"},{"inputName":"SRT Palco"}]}},"op":7})"},
      {R"({"op":6,"d":{"requestType":"Nada","requestId":{"z":[1,2.5],"a":null}}})",
       R"({"d":{"requestId":{"a":null,"z":[1,2.5]},"requestStatus":{"code":204,"result":false},)"
       R"("requestType":"Nada","responseData":null},"op":7})"},
      {R"({"op":6,"d":{"requestType":"Nada","requestId":42}})",
       R"({"d":{"requestId":42,"requestStatus":{"code":204,"result":false},"requestType":"Nada",)"
       R"("responseData":null},"op":7})"},
      // A binary message holding a request is a request.
      {request_message("GetVersion", "bin"),
       response_text("GetVersion", "bin", R"({"obsVersion":"31.0.2","obsWebSocketVersion":"5.5.4"})"), true},
      // Not requests: no answer.
      {R"({"op":6.0,"d":{"requestType":"GetVersion","requestId":"f"}})", std::nullopt},
      {R"({"op":"6","d":{"requestType":"GetVersion","requestId":"s"}})", std::nullopt},
      {R"({"op":-6,"d":{"requestType":"GetVersion","requestId":"n"}})", std::nullopt},
      {identify_message("de novo"), std::nullopt},
      {"GetVersion", std::nullopt},
      {"\xff\xfe", std::nullopt, true},
  };
  const std::vector<std::string> got =
      run([](ObsSimulatorTest* test,
             const std::vector<Case>& cases) -> asio::awaitable<std::vector<std::string>> {
        Session s = co_await open_session(test->port_);
        std::vector<std::string> out;
        out.push_back(co_await identify(s, "segredo"));
        // One answer first: the simulator takes the identification instant
        // after sending Identified, so only then may the clock move.
        Result<void> warm_up = co_await s.ws.send_text(request_message("GetVersion", "warm-up"));
        if (!warm_up) co_return out;
        (void)co_await next_text(s.ws);
        test->clock_->offset_ms += 1600;
        for (const Case& c : cases) {
          Result<void> sent;
          if (c.binary) {
            sent = co_await s.ws.send_binary(c.sent);
          } else {
            sent = co_await s.ws.send_text(c.sent);
          }
          // A request after each case: what comes next shows whether the case
          // itself was answered.
          Result<void> probe = co_await s.ws.send_text(request_message("GetMediaInputStatus", "probe"));
          if (!sent || !probe) co_return out;
          std::string first = co_await next_text(s.ws);
          if (first.find(R"("requestId":"probe")") != std::string::npos) {
            out.push_back("(none)");
            continue;
          }
          out.push_back(std::move(first));
          std::string probe_answer = co_await next_text(s.ws);
          if (probe_answer.find(R"("requestId":"probe")") == std::string::npos)
            out.push_back("lost probe: " + probe_answer);
        }
        co_return out;
      }(this, cases));
  ASSERT_EQ(got.size(), cases.size() + 1);
  EXPECT_EQ(got[0], kIdentified);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].sent);
    EXPECT_EQ(got[i + 1], cases[i].answer.value_or("(none)"));
  }
}

// The figures grow with the time since this connection identified itself.
TEST_F(ObsSimulatorTest, FiguresCountFromEachConnectionsIdentification) {
  const std::vector<std::string> got =
      run([](ObsSimulatorTest* test) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        const auto ask = [](Session& s, std::string_view type) -> asio::awaitable<std::string> {
          Result<void> sent = co_await s.ws.send_text(request_message(type, "t"));
          if (!sent) co_return sent.error();
          co_return co_await next_text(s.ws);
        };
        Session first = co_await open_session(test->port_);
        out.push_back(co_await identify(first, "segredo"));
        out.push_back(co_await ask(first, "GetStats"));
        test->clock_->offset_ms += 1000;
        out.push_back(co_await ask(first, "GetRecordStatus"));
        test->clock_->offset_ms += 600;
        out.push_back(co_await ask(first, "GetStats"));
        Session second = co_await open_session(test->port_);
        out.push_back(co_await identify(second, "segredo"));
        out.push_back(co_await ask(second, "GetRecordStatus"));
        test->clock_->offset_ms -= 5000;  // a clock that reads earlier than the identification
        out.push_back(co_await ask(second, "GetRecordStatus"));
        co_return out;
      }(this));
  const auto record = [](int ms) {
    return response_text(
        "GetRecordStatus", "t",
        fmt::format(R"({{"outputActive":true,"outputBytes":{},"outputDuration":{},"outputPaused":false}})",
                    ms * 2000, ms));
  };
  const auto frames = [](std::string_view text) {
    return Document::parse(text)["d"]["responseData"]["renderTotalFrames"].get<int>();
  };
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], kIdentified);
  EXPECT_EQ(frames(got[1]), 0);
  EXPECT_EQ(got[2], record(1000));
  EXPECT_EQ(frames(got[3]), 100);
  EXPECT_EQ(got[4], kIdentified);
  EXPECT_EQ(got[5], record(0));
  EXPECT_EQ(got[6], record(0));
}

TEST(ObsSimulatorMessages, MeterEventHasMicWithTwoChannels) {
  EXPECT_EQ(
      obs_volume_meter_event(0.5),
      R"({"d":{"eventData":{"inputs":[{"inputLevelsMul":[[0.5,0.5,0.5],[0.45,0.45,0.45]],"inputName":"Mic"}]},)"
      R"("eventIntent":65536,"eventType":"InputVolumeMeters"},"op":5})");
  for (int i = 0; i < 20000; ++i) {
    const double level = draw_obs_meter_level();
    ASSERT_GE(level, 0.05);
    ASSERT_LT(level, 0.6);
  }
}

class ObsSimulatorMeterTest : public ObsSimulatorTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ObsSimulatorSettings s = settings();
    s.meter_period = kPeriod;
    s.meter_level = [] { return 0.25; };
    start(std::move(s));
  }
  static constexpr auto kPeriod = 20ms;
};

// Events every period while requests are answered; each message arrives
// whole, and the meter task ends with its connection.
TEST_F(ObsSimulatorMeterTest, MeterEventsComeEveryPeriodBesideAnswersAndStopWithTheConnection) {
  const std::size_t tasks_before = runtime_->task_count();
  struct Seen {
    std::string identified;
    std::vector<std::string> events;
    std::vector<std::string> answers;
    Clock::duration elapsed{};
    bool tasks_back = false;
  };
  const Seen seen = run([](ObsSimulatorMeterTest* test, std::size_t tasks_before) -> asio::awaitable<Seen> {
    Seen out;
    Session s = co_await open_session(test->port_);
    const Clock::time_point start = Clock::now();
    out.identified = co_await identify(s, "segredo");
    while (out.events.size() < 5) {
      if (out.events.size() == 2 && out.answers.empty()) {
        Result<void> sent = co_await s.ws.send_text(request_message("GetVersion", "meio"));
        if (!sent) break;
      }
      std::string text = co_await next_text(s.ws);
      if (text.find(R"("op":5)") != std::string::npos) {
        out.events.push_back(std::move(text));
      } else {
        out.answers.push_back(std::move(text));
        if (out.answers.size() > 3) break;
      }
    }
    out.elapsed = Clock::now() - start;
    Result<void> closed = co_await s.ws.close(1000);
    (void)closed;
    // The session, its meter task and the connection's driver wind down.
    const Clock::time_point deadline = Clock::now() + 3s;
    while (Clock::now() < deadline && test->runtime().task_count() > tasks_before)
      co_await runtime::sleep_for(5ms);
    out.tasks_back = test->runtime().task_count() == tasks_before;
    co_return out;
  }(this, tasks_before));
  EXPECT_EQ(seen.identified, kIdentified);
  ASSERT_EQ(seen.events.size(), 5u);
  for (const std::string& e : seen.events) EXPECT_EQ(e, obs_volume_meter_event(0.25));
  ASSERT_EQ(seen.answers.size(), 1u);
  EXPECT_EQ(seen.answers[0],
            response_text("GetVersion", "meio", R"({"obsVersion":"31.0.2","obsWebSocketVersion":"5.5.4"})"));
  EXPECT_GE(seen.elapsed, 5 * kPeriod);
  EXPECT_TRUE(seen.tasks_back) << runtime_->task_count() << " tasks, " << tasks_before << " before";
}

TEST_F(ObsSimulatorTest, RefusesAddressesOutsideThisMachineAndReportsBindErrors) {
  for (const char* address : {"0.0.0.0", "192.0.2.10", "::", "localhost"}) {
    auto refused = start_obs_simulator(*runtime_, address, 0, settings());
    EXPECT_FALSE(refused) << address;
  }
  auto taken = start_obs_simulator(*runtime_, "127.0.0.1", port_, settings());
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find(std::to_string(port_)), std::string::npos) << taken.error();
}

// Walks the JPEG's marker segments up to the scan.
struct JpegFrame {
  bool baseline = false;
  int precision = 0, height = 0, width = 0, components = 0;
};

std::optional<JpegFrame> read_frame_header(std::string_view jpeg) {
  std::size_t at = 2;
  while (at + 4 <= jpeg.size()) {
    if (static_cast<unsigned char>(jpeg[at]) != 0xFF) return std::nullopt;
    const auto marker = static_cast<unsigned char>(jpeg[at + 1]);
    const std::size_t length =
        static_cast<unsigned char>(jpeg[at + 2]) * 256u + static_cast<unsigned char>(jpeg[at + 3]);
    if (marker == 0xDA) return std::nullopt;  // scan before any frame header
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(jpeg[at + 4 + i]); };
      return JpegFrame{marker == 0xC0, byte(0), byte(1) * 256 + byte(2), byte(3) * 256 + byte(4), byte(5)};
    }
    at += 2 + length;
  }
  return std::nullopt;
}

TEST(ObsScreenshot, IsABaselineJpegOf480By270InThreeComponents) {
  const std::string_view jpeg = obs_screenshot_jpeg();
  ASSERT_EQ(jpeg.size(), 6195u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  EXPECT_EQ(jpeg.substr(6, 5), std::string_view("JFIF\0", 5));
  const auto frame = read_frame_header(jpeg);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->baseline);
  EXPECT_EQ(frame->precision, 8);
  EXPECT_EQ(frame->width, 480);
  EXPECT_EQ(frame->height, 270);
  EXPECT_EQ(frame->components, 3);

  const std::string& url = obs_screenshot_data_url();
  const std::string prefix = "data:image/jpg;base64,";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  EXPECT_EQ(url.size() - prefix.size(), 8260u);
  EXPECT_EQ(base::base64_decode(url.substr(prefix.size())), std::optional<std::string>(std::string(jpeg)));
}

}  // namespace
}  // namespace tvm::simulators
