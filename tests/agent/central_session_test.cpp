// The agent's central session against a scripted central on 127.0.0.1: the
// test reads what the agent sends and answers as a central would. Waits are
// reads with time-outs, the session's caught-up hook and, for the status
// rhythm, a clock the test moves by hand.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "agent/agent_state.h"
#include "agent/agent_test_util.h"
#include "agent/central_session.h"
#include "agent/srt_capture_test_util.h"
#include "agent/srt_test_packets.h"
#include "base/base64.h"
#include "net/http_client.h"
#include "net/websocket_fixture.h"
#include "records/json/document.h"
#include "runtime/runtime_test_util.h"
#include "simulators/obs_simulator.h"
#include "simulators/vmix_simulator.h"

namespace tvm::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using records::json::Document;
using runtime::testing::until;
using runtime::testing::within;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAgentId = "agente-teste-0001";

// A clock the test moves; the session reads it from its own thread.
struct HandClock {
  std::atomic<Clock::rep> ticks{(Clock::time_point{} + 1h).time_since_epoch().count()};
  Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks.load())); }
  void advance(Clock::duration by) { ticks.fetch_add(by.count()); }
};

// What the caught-up hook last reported.
struct CaughtUp {
  Clock::time_point at;
  std::uint64_t texts = 0;
};

class CentralSessionTest : public net::testing::WebSocketTest {
 protected:
  void SetUp() override {
    WebSocketTest::SetUp();
    state_ = std::make_shared<AgentState>();
    state_->services.status = testing::fake_status;
    state_->httpClient = std::make_shared<net::HttpClient>(runtime_->io_context());
    changes_.emplace(state_->configChanged.subscribe());
    config_.agentId = std::string(kAgentId);
    config_.key = "chave-da-sala";
    config_.roomName = "Sala 01";
    config_.software = records::AgentSoftware::Auto;
  }
  void TearDown() override {
    if (session_) {
      session_->cancel();
      (void)run(session_->join());
    }
    state_.reset();  // its HTTP client goes before the run time
    WebSocketTest::TearDown();
  }

  // A central that hands its connections to the test; the agent points at it.
  void central() { config_.central = serve_scripted().substr(std::string_view("ws://").size()); }

  void start(SessionTimings timings) {
    session_.emplace(
        runtime::spawn(*runtime_, run_central_session(state_, config_, *changes_, std::move(timings))));
  }
  void start() { start(SessionTimings()); }

  SessionOutcome outcome() {
    std::optional<SessionOutcome> out = run(within(session_->join(), 10s));
    session_.reset();
    EXPECT_TRUE(out.has_value());
    return out.value_or(SessionOutcome{});
  }

  // The next text message from the agent, pings skipped when asked.
  static asio::awaitable<Document> next_message(net::WsLink& link, bool skip_pings) {
    for (;;) {
      net::WsEvent event = co_await link.read(5s);
      const auto* message = std::get_if<net::WsMessage>(&event);
      if (message == nullptr) {
        ADD_FAILURE() << net::testing::describe(event);
        co_return Document();
      }
      auto doc = records::json::parse_document(message->data);
      EXPECT_TRUE(doc.ok()) << message->data;
      if (!doc.ok()) co_return Document();
      if (skip_pings && doc->value("t", std::string()) == "ping") continue;
      co_return std::move(*doc);
    }
  }

  // Reads until the link ends, answering pings when asked.
  static asio::awaitable<void> drain(net::WsLink link, bool answer) {
    for (;;) {
      net::WsEvent event = co_await link.read();
      const auto* message = std::get_if<net::WsMessage>(&event);
      if (message == nullptr) {
        if (std::holds_alternative<net::WsControl>(event)) continue;
        co_return;
      }
      auto doc = records::json::parse_document(message->data);
      if (answer && doc.ok() && doc->value("t", std::string()) == "ping") {
        (void)co_await link.send_text(fmt::format(R"({{"id":{},"t":"pong"}})", (*doc)["id"].dump()));
      }
    }
  }

  // The first status after a welcome whose SRT inputs are two texts and a
  // number.
  static asio::awaitable<Document> first_status(net::testing::ServerSide& side) {
    (void)co_await next_message(side.link, true);  // hello
    (void)co_await side.link.send_text(
        R"({"t":"welcome","roomId":3,"roomName":"Sala 03","srtInputs":["A","B",3]})");
    co_return co_await next_message(side.link, true);
  }

  AgentLinkStatus link() const { return read_agent_link_status(*state_); }

  std::shared_ptr<AgentState> state_;
  std::optional<runtime::Watch<std::uint64_t>::Receiver> changes_;
  records::AgentConfig config_;
  std::optional<runtime::TaskHandle<SessionOutcome>> session_;
};

TEST_F(CentralSessionTest, HelloThenPendingKeepsPingingWithoutStatus) {
  central();
  SessionTimings timings;
  timings.ping_period = 10ms;
  timings.pong_wait = 1h;
  start(timings);
  run(within([&]() -> asio::awaitable<void> {
    net::testing::ServerSide side = co_await next_accepted();
    net::WsEvent first = co_await side.link.read(5s);
    const auto* hello = std::get_if<net::WsMessage>(&first);
    CO_ASSERT(hello != nullptr, net::testing::describe(first));
    // Members in byte order; no software runs, so "auto" says "none".
    EXPECT_EQ(hello->data,
              fmt::format(R"({{"agentId":"{}","hostname":"maquina-teste","key":"chave-da-sala",)"
                          R"("room":"Sala 01","software":"none","t":"hello","version":"1.1.0"}})",
                          kAgentId));
    co_await until([&] { return link().state == AgentLinkState::Pending; });
    EXPECT_EQ(link().message, "Conectado — aguardando a central");

    CO_ASSERT(
        (co_await side.link.send_text(
             R"j({"t":"pending","message":"Aguardando aprovação na central (ou informe a chave de pareamento)"})j"))
            .ok(),
        "pending");
    // Pings go on (ids from 1), and nothing else comes.
    for (std::uint64_t id = 1; id <= 5; ++id) {
      Document ping = co_await next_message(side.link, false);
      EXPECT_EQ(ping.value("t", std::string()), "ping");
      EXPECT_EQ(ping.value("id", std::uint64_t{0}), id);
    }
    co_await until([&] { return link().message != "Conectado — aguardando a central"; });
    EXPECT_EQ(records::word_of(link().state), "pending");
    EXPECT_EQ(link().message, "Aguardando aprovação na central (ou informe a chave de pareamento)");

    // The central's text is kept cleaned and cut; a message that is not a
    // text gives the agent's own.
    const std::string forged = "linha\\nforjada " + std::string(300, 'x');
    CO_ASSERT((co_await side.link.send_text(fmt::format(R"({{"t":"pending","message":"{}"}})", forged))).ok(),
              "");
    co_await until([&] { return link().message.starts_with("linha forjada"); });
    EXPECT_EQ(link().message, "linha forjada " + std::string(256 - 14, 'x'));
    CO_ASSERT((co_await side.link.send_text(R"({"t":"pending","message":7})")).ok(), "");
    co_await until([&] { return link().message == "Aguardando aprovação na central"; });
    EXPECT_EQ(link().sent, 0u);
  }()));
}

TEST_F(CentralSessionTest, WelcomeStartsTheSamplesAndFillsTheLinkStatus) {
  central();
  SessionTimings timings;
  timings.ping_period = 10ms;
  start(timings);
  run(within([&]() -> asio::awaitable<void> {
    net::testing::ServerSide side = co_await next_accepted();
    (void)co_await next_message(side.link, true);  // hello
    CO_ASSERT((co_await side.link.send_text(
                   R"({"approved":true,"event":"Congresso\u0007 2026","kind":"none","pollMs":500,)"
                   R"("roomId":4294967301,"roomName":"Sala 05","srtInputs":["A","B",3],"t":"welcome"})"))
                  .ok(),
              "welcome");
    Document status = co_await next_message(side.link, true);
    EXPECT_EQ(status.value("t", std::string()), "status");
    const Document& sample = status["sample"];
    EXPECT_FALSE(sample["ok"].get<bool>());
    EXPECT_EQ(sample["error"], "nenhum vMix ou OBS em execução nesta máquina");
    EXPECT_TRUE(sample["agentChecked"].get<bool>());
    EXPECT_EQ(sample["agent"]["hostname"], "maquina-teste");
    EXPECT_TRUE(sample["agentFile"].is_null());
    EXPECT_TRUE(sample["srtDetail"].empty());
    // Every member is written, in byte order.
    EXPECT_TRUE(sample.contains("demoDisk") && sample["demoDisk"].is_null());
    EXPECT_TRUE(sample.contains("link"));

    const AgentLinkStatus shown = link();
    EXPECT_EQ(records::word_of(shown.state), "online");
    EXPECT_EQ(shown.message, "Enviando dados de \"Sala 05\" para a central");
    EXPECT_EQ(shown.roomName, "Sala 05");
    EXPECT_EQ(shown.roomId, 5u);  // reduced to 32 bits
    EXPECT_EQ(shown.centralName, "Congresso  2026");
    EXPECT_EQ(shown.sent, 1u);
    EXPECT_TRUE(shown.lastSend.has_value());
    EXPECT_FALSE(shown.swOk);
    EXPECT_EQ(shown.swError, "nenhum vMix ou OBS em execução nesta máquina");

    // Answered pings give the link figures of a later sample.
    runtime::TaskHandle<void> pongs = runtime::spawn(*runtime_, drain(side.link, true));
    co_await until([&] { return link().link.has_value(); });
    EXPECT_GE(link().sent, 2u);
    EXPECT_EQ(link().link->lossPct, 0.0);
    pongs.cancel();
  }()));
}

// With the capture on, a sample carries the captured sessions after the
// reading's rows and the capture's text in the machine status; the capture
// already running for the same ports is the one read.
TEST_F(CentralSessionTest, SamplesCarryTheRunningSrtCapture) {
  auto network = std::make_shared<testing::FakeNetwork>();
  for (std::uint32_t sequence = 1; sequence <= 30; ++sequence) {
    network->packets["10.0.0.2"].push_back(
        testing::ipv4_udp(0xC0A80105, 40000, 0x0A000002, 9000, testing::srt_data(sequence, false)));
  }
  network->packets["10.0.0.2"].push_back(
      testing::ipv4_udp(0x0A000002, 9000, 0xC0A80105, 40000, testing::srt_ack(35000, 2000, 0)));
  state_->services.start_srt_capture = network->starter();
  (void)state_->read_srt_capture("9000");
  ASSERT_TRUE(network->wait_idle(1));
  config_.srtCapture = true;
  config_.srtPorts = " 9000 ";
  central();
  start();
  run(within([&]() -> asio::awaitable<void> {
    net::testing::ServerSide side = co_await next_accepted();
    const Document status = co_await first_status(side);
    const Document& sample = status["sample"];
    EXPECT_EQ(sample["agent"]["srtCapture"], "ativa em 10.0.0.2");
    CO_ASSERT(sample["srtDetail"].size() == 1, sample["srtDetail"].dump());
    const Document& row = sample["srtDetail"][0];
    EXPECT_EQ(row["name"], "SRT :9000 ⇐ 192.168.1.5");
    EXPECT_EQ(row["source"], "captura");
    EXPECT_EQ(row["rttMs"], 35.0);
    EXPECT_EQ(link().srtStatus, "ativa em 10.0.0.2");
    EXPECT_EQ(link().srt.size(), 1u);
  }()));
  EXPECT_EQ(network->started(), std::vector<std::string>{"9000"});
  state_->clear_srt_capture();
}

TEST_F(CentralSessionTest, SilentCentralEndsTheSession) {
  central();
  SessionTimings timings;
  timings.ping_period = 10ms;
  timings.pong_wait = 30ms;
  start(timings);
  run(within([&]() -> asio::awaitable<void> {
    net::testing::ServerSide side = co_await next_accepted();
    // Only pongs for other ids, and one whose id is a text: none counts.
    // Read until the agent gives up and drops the link.
    for (;;) {
      net::WsEvent event = co_await side.link.read(5s);
      const auto* message = std::get_if<net::WsMessage>(&event);
      if (message == nullptr) break;
      if (message->data.find(R"("t":"ping")") == std::string::npos) continue;
      (void)co_await side.link.send_text(R"({"t":"pong","id":"1"})");
      (void)co_await side.link.send_text(R"({"t":"pong","id":999})");
    }
    // The link stays open: the agent ends it.
    co_await until([&] { return session_->is_finished(); });
  }()));
  const SessionOutcome out = outcome();
  EXPECT_EQ(out.kind, SessionOutcome::Kind::kError);
  EXPECT_EQ(out.error, "a central parou de responder");
}

TEST_F(CentralSessionTest, RejectionEndsWithItsOwnWords) {
  central();
  start();
  run(within([&]() -> asio::awaitable<void> {
    net::testing::ServerSide side = co_await next_accepted();
    (void)co_await next_message(side.link, true);
    CO_ASSERT((co_await side.link.send_text(R"({"t":"rejected"})")).ok(), "rejected");
    co_await until([&] { return session_->is_finished(); });
  }()));
  const SessionOutcome out = outcome();
  EXPECT_EQ(out.kind, SessionOutcome::Kind::kError);
  EXPECT_EQ(out.error, "recusado pela central");
  EXPECT_EQ(records::word_of(link().state), "rejected");
  EXPECT_EQ(link().message, "A central recusou este agente");
}

TEST_F(CentralSessionTest, ConfigurationChangeSendsACloseFrameAndRestarts) {
  central();
  start();
  run(within([&]() -> asio::awaitable<void> {
    net::testing::ServerSide side = co_await next_accepted();
    (void)co_await next_message(side.link, true);
    state_->configChanged.send(1);
    for (;;) {
      net::WsEvent event = co_await side.link.read(5s);
      if (std::holds_alternative<net::WsMessage>(event) || std::holds_alternative<net::WsControl>(event))
        continue;
      EXPECT_TRUE(std::holds_alternative<net::WsClosed>(event)) << net::testing::describe(event);
      break;
    }
  }()));
  EXPECT_EQ(outcome().kind, SessionOutcome::Kind::kRestart);
}

TEST_F(CentralSessionTest, ClosedConfigurationChannelIsAPlainEnd) {
  central();
  std::optional<runtime::Watch<std::uint64_t>> watch(std::in_place, 0);
  changes_.emplace(watch->subscribe());
  start();
  run(within([&]() -> asio::awaitable<void> {
    net::testing::ServerSide side = co_await next_accepted();
    (void)co_await next_message(side.link, true);
    watch.reset();
    co_await until([&] { return session_->is_finished(); });
  }()));
  const SessionOutcome out = outcome();
  EXPECT_EQ(out.kind, SessionOutcome::Kind::kEnd);
  EXPECT_EQ(out.error, "");
}

TEST_F(CentralSessionTest, CentralEndingTheLinkIsReported) {
  central();
  start();
  run(within([&]() -> asio::awaitable<void> {
    net::testing::ServerSide side = co_await next_accepted();
    // After the hello and the first ping: the next ping is 2 s away, so
    // no send of the agent meets the closed link first.
    (void)co_await next_message(side.link, false);
    (void)co_await next_message(side.link, false);
    (void)co_await side.link.close(1000);
  }()));
  const SessionOutcome out = outcome();
  EXPECT_EQ(out.kind, SessionOutcome::Kind::kError);
  EXPECT_EQ(out.error, "a central encerrou a conexão");
}

// A central (or a proxy before one) that sends a close frame and keeps the
// TCP connection open, spoken byte by byte on a thread of its own: it
// upgrades the first connection, reads the hello, sends close 1000 and then
// only reads, noting the agent's frames, until the agent drops the
// connection.
class CloseKeepingCentral {
 public:
  CloseKeepingCentral() {
    thread_ = std::thread([this] { serve(); });
  }
  ~CloseKeepingCentral() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  CloseKeepingCentral(const CloseKeepingCentral&) = delete;
  CloseKeepingCentral& operator=(const CloseKeepingCentral&) = delete;

  std::uint16_t port() const { return port_; }
  // The opcodes of the agent's frames after the hello, once it dropped the
  // connection; nothing before.
  std::optional<std::vector<int>> after_close() {
    std::lock_guard<std::mutex> lock(mutex_);
    return after_close_;
  }

 private:
  using tcp = asio::ip::tcp;

  // One whole frame from the agent (masked, as a client's are); its opcode,
  // or nothing once the connection ended.
  std::optional<int> read_frame(tcp::socket& socket) {
    boost::system::error_code ec;
    std::array<std::uint8_t, 2> head{};
    asio::read(socket, asio::buffer(head), ec);
    if (ec) return std::nullopt;
    std::uint64_t length = head[1] & 0x7f;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extended != 0) {
      std::array<std::uint8_t, 8> bytes{};
      asio::read(socket, asio::buffer(bytes.data(), extended), ec);
      length = 0;
      for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | bytes[i];
    }
    std::vector<std::uint8_t> rest(4 + length);  // mask key and payload
    asio::read(socket, asio::buffer(rest), ec);
    if (ec) return std::nullopt;
    return head[0] & 0x0f;
  }

  void serve() {
    boost::system::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    asio::streambuf request;
    asio::read_until(socket, request, "\r\n\r\n", ec);
    if (ec) return;
    const std::string head(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
    const std::size_t at = head.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return;
    const std::size_t from = at + std::string_view("Sec-WebSocket-Key: ").size();
    const std::string key = head.substr(from, head.find("\r\n", from) - from);
    boost::beast::websocket::detail::sec_ws_accept_type accept;
    boost::beast::websocket::detail::make_sec_ws_accept(accept, key);
    const std::string reply = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\n\r\n",
        std::string_view(accept.data(), accept.size()));
    asio::write(socket, asio::buffer(reply), ec);
    if (ec || !read_frame(socket)) return;  // the hello
    const std::array<std::uint8_t, 4> close{0x88, 0x02, 0x03, 0xe8};
    asio::write(socket, asio::buffer(close), ec);
    std::vector<int> frames;
    while (std::optional<int> opcode = read_frame(socket)) frames.push_back(*opcode);
    std::lock_guard<std::mutex> lock(mutex_);
    after_close_ = std::move(frames);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  const std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::mutex mutex_;
  std::optional<std::vector<int>> after_close_;
  std::thread thread_;
};

// The close frame ends the session at once with the central's own words,
// though the connection stays open; the agent answers it with a close frame
// and then drops the connection itself.
TEST_F(CentralSessionTest, CloseFrameEndsTheSessionWhileTheConnectionStaysOpen) {
  CloseKeepingCentral central;
  config_.central = fmt::format("127.0.0.1:{}", central.port());
  start();
  const SessionOutcome out = outcome();
  EXPECT_EQ(out.kind, SessionOutcome::Kind::kError);
  EXPECT_EQ(out.error, "a central encerrou a conexão");
  std::optional<std::vector<int>> frames;
  run(within([&]() -> asio::awaitable<void> {
    co_await until([&] { return (frames = central.after_close()).has_value(); });
  }()));
  ASSERT_TRUE(frames.has_value());
  ASSERT_FALSE(frames->empty());
  EXPECT_EQ(frames->back(), 0x8);  // the answer to the close, last
}

TEST_F(CentralSessionTest, UpgradeWithoutAnswerRunsOutOfTime) {
  // A listener nobody accepts on: the kernel completes the connection, the
  // upgrade is never answered.
  auto listener = net::bind_listener("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  config_.central = fmt::format("127.0.0.1:{}", listener->port());
  SessionTimings timings;
  timings.connect_limit = 100ms;
  start(timings);
  const SessionOutcome out = outcome();
  EXPECT_EQ(out.kind, SessionOutcome::Kind::kError);
  EXPECT_EQ(out.error, "tempo esgotado");
}

TEST_F(CentralSessionTest, UnreachableCentralGivesTheLayersText) {
  // A port that was free a moment ago: the connection is refused.
  {
    auto listener = net::bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    config_.central = fmt::format("127.0.0.1:{}", listener->port());
  }
  start();
  const SessionOutcome out = outcome();
  EXPECT_EQ(out.kind, SessionOutcome::Kind::kError);
  EXPECT_FALSE(out.error.empty());
  EXPECT_LE(out.error.size(), 200u);                  // 100 characters of at most two bytes
  EXPECT_EQ(records::word_of(link().state), "idle");  // the supervisor's to set
}

// The status timer: the fake clock moves, a frame wakes the session, and the
// caught-up hook says when everything due has been served.
TEST_F(CentralSessionTest, StatusRhythmAdmissionBacklogAndPeriods) {
  central();
  config_.pollMs = 1000;
  auto clock = std::make_shared<HandClock>();
  auto [reports, reported] = runtime::make_unbounded_queue<CaughtUp>();
  SessionTimings timings;
  timings.clock = [clock] { return clock->now(); };
  timings.pong_wait = 24h;  // the frozen clock leaves pings unanswered
  timings.caught_up = [sender = std::move(reports)](Clock::time_point at, std::uint64_t texts) {
    sender.send(CaughtUp{at, texts});
  };
  start(timings);

  struct Step {
    Clock::duration advance;
    std::string_view frame;  // empty: a pong nobody asked for, only to wake the session
    std::uint64_t sent;      // samples sent so far, once caught up
  };
  constexpr std::string_view kWelcome = R"({"t":"welcome","roomId":1,"roomName":"Sala 01","event":"E"})";
  const Step steps[] = {
      {60s, R"({"t":"pending","message":"aguarde"})", 0},  // a minute pending: pings only
      {0s, kWelcome, 1},                          // admitted: one sample at once, the minute's ticks dropped
      {1500ms, "", 2},                            // then one a second
      {3s, "", 5},                                // a slow stretch is caught up
      {0s, R"({"t":"pending"})", 5},              // pending again: no samples
      {5s, "", 5},                                //
      {0s, kWelcome, 6},                          // admitted again: at once, nothing owed
      {0s, R"({"t":"config","pollMs":100})", 7},  // a new period: at once, held at 500 ms
      {499ms, "", 7},                             //
      {1ms, "", 8},                               //
      {0s, R"({"t":"config","pollMs":60000})", 9},  // held at 10 s
      {9999ms, "", 9},                              //
      {1ms, "", 10},                                //
      {0s, R"({"t":"config","pollMs":"x"})", 10},   // no period: the current one stays, so does its rhythm
      {10s, "", 11},                                //
  };
  run(within(
      [&]() -> asio::awaitable<void> {
        net::testing::ServerSide side = co_await next_accepted();
        (void)co_await next_message(side.link, true);  // hello
        runtime::TaskHandle<void> reader = runtime::spawn(*runtime_, drain(side.link, false));
        std::uint64_t texts = 0;
        for (const Step& step : steps) {
          clock->advance(step.advance);
          const std::string frame =
              step.frame.empty() ? R"({"t":"pong","id":123456})" : std::string(step.frame);
          CO_ASSERT((co_await side.link.send_text(frame)).ok(), frame);
          ++texts;
          for (;;) {
            std::optional<CaughtUp> report = co_await reported.recv();
            CO_ASSERT(report.has_value(), "hook");
            if (report->texts >= texts && report->at >= clock->now()) break;
          }
          EXPECT_EQ(link().sent, step.sent) << "after " << frame;
        }
        reader.cancel();
      }(),
      20s));
}

TEST_F(CentralSessionTest, ZeroPeriodOfAHandEditedFileIsHeldAt500) {
  central();
  config_.pollMs = 0;
  auto clock = std::make_shared<HandClock>();
  auto [reports, reported] = runtime::make_unbounded_queue<CaughtUp>();
  SessionTimings timings;
  timings.clock = [clock] { return clock->now(); };
  timings.pong_wait = 24h;
  timings.caught_up = [sender = std::move(reports)](Clock::time_point at, std::uint64_t texts) {
    sender.send(CaughtUp{at, texts});
  };
  start(timings);
  run(within([&]() -> asio::awaitable<void> {
    net::testing::ServerSide side = co_await next_accepted();
    (void)co_await next_message(side.link, true);
    runtime::TaskHandle<void> reader = runtime::spawn(*runtime_, drain(side.link, false));
    const std::pair<Clock::duration, std::uint64_t> steps[] = {{0s, 1}, {499ms, 1}, {1ms, 2}, {500ms, 3}};
    std::uint64_t texts = 0;
    for (const auto& [advance, sent] : steps) {
      clock->advance(advance);
      const std::string frame =
          texts == 0 ? R"({"t":"welcome","roomId":1,"roomName":"Sala 01"})" : R"({"t":"pong","id":0})";
      CO_ASSERT((co_await side.link.send_text(frame)).ok(), frame);
      ++texts;
      for (;;) {
        std::optional<CaughtUp> report = co_await reported.recv();
        CO_ASSERT(report.has_value(), "hook");
        if (report->texts >= texts && report->at >= clock->now()) break;
      }
      EXPECT_EQ(link().sent, sent);
    }
    reader.cancel();
  }()));
}

TEST_F(CentralSessionTest, VmixReadOverTcpElseHttpElseBothErrors) {
  auto vmix = simulators::start_vmix_simulator_instance(*runtime_, 0, 0, 0);
  ASSERT_TRUE(vmix.ok()) << vmix.error();
  central();
  config_.software = records::AgentSoftware::Vmix;
  config_.vmixTcpPort = vmix->tcpPort;
  config_.vmixHttpPort = vmix->httpPort;
  start();
  run(within([&]() -> asio::awaitable<void> {
    net::testing::ServerSide side = co_await next_accepted();
    Document status = co_await first_status(side);
    const Document& sample = status["sample"];
    EXPECT_TRUE(sample["ok"].get<bool>()) << sample["error"].dump();
    EXPECT_EQ(sample["software"], "vMix");
    // One row per text input of the welcome, the number skipped.
    CO_ASSERT(sample["srtDetail"].size() == 2, sample["srtDetail"].dump());
    EXPECT_EQ(sample["srtDetail"][0]["name"], "A");
    EXPECT_EQ(sample["srtDetail"][1]["name"], "B");
  }()));
  session_->cancel();
  (void)run(session_->join());
  session_.reset();

  // Neither API answers: one error names both.
  std::uint16_t closed[2] = {};
  for (std::uint16_t& port : closed) {
    auto listener = net::bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    port = listener->port();
  }
  config_.vmixTcpPort = closed[0];
  config_.vmixHttpPort = closed[1];
  start();
  run(within([&]() -> asio::awaitable<void> {
    net::testing::ServerSide side = co_await next_accepted();
    Document status = co_await first_status(side);
    const std::string error = status["sample"].value("error", std::string());
    EXPECT_TRUE(error.starts_with(fmt::format("vMix não respondeu (TCP {}: ", closed[0]))) << error;
    EXPECT_NE(error.find(fmt::format("; HTTP {}: ", closed[1])), std::string::npos) << error;
    EXPECT_FALSE(status["sample"]["ok"].get<bool>());
  }()));
}

TEST_F(CentralSessionTest, ObsScreenshotFollowsItsStatusAsAPreview) {
  central();
  const Result<std::uint16_t> obs = simulators::start_obs_simulator(*runtime_, "127.0.0.1", 0, "senha-obs");
  ASSERT_TRUE(obs.ok()) << obs.error();
  config_.software = records::AgentSoftware::Obs;
  config_.obsPort = *obs;
  config_.obsPassword = "senha-obs";
  config_.preview = true;
  start();
  run(within(
      [&]() -> asio::awaitable<void> {
        net::testing::ServerSide side = co_await next_accepted();
        Document hello = co_await next_message(side.link, true);
        EXPECT_EQ(hello["software"], "obs");
        CO_ASSERT((co_await side.link.send_text(R"({"t":"welcome","roomId":2,"roomName":"Sala 02"})")).ok(),
                  "");
        Document status = co_await next_message(side.link, true);
        EXPECT_EQ(status["t"], "status");
        EXPECT_EQ(status["sample"]["software"], "OBS");
        EXPECT_TRUE(status["sample"]["ok"].get<bool>()) << status["sample"]["error"].dump();
        Document preview = co_await next_message(side.link, true);
        EXPECT_EQ(preview["t"], "preview");
        const std::optional<std::string> jpeg = base::base64_decode(preview.value("jpeg", std::string()));
        CO_ASSERT(jpeg.has_value(), "base64");
        EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");  // a JPEG's start of image
      }(),
      15s));
}

}  // namespace
}  // namespace tvm::agent
