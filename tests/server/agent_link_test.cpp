// The agent link's central side and the agents API: fake agents on loopback
// talk to the real route table; samples land in a collecting sink (or the
// real evaluation thread), and the session's end is signalled by a hook, so
// no test waits by sleeping.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "engine/alerts.h"
#include "engine/evaluate.h"
#include "engine/evaluator.h"
#include "hub/central_startup.h"
#include "hub/config_file.h"
#include "net/websocket_client.h"
#include "records/config.h"
#include "records/json/document.h"
#include "server/agent_link.h"
#include "server/agent_routes.h"
#include "server/api_test_util.h"

namespace tvm::server {
namespace {

using namespace std::chrono_literals;
using records::json::Document;
using testing::ApiTest;

// ---------------------------------------------------------------------------
// Decisions without a network.

TEST(AgentLinkDecisions, AddressText) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"127.0.0.1", "127.0.0.1"},        {"127.8.9.10", "127.0.0.1"},    {"::1", "127.0.0.1"},
      {"::ffff:127.0.0.5", "127.0.0.1"}, {"192.168.0.7", "192.168.0.7"}, {"::ffff:10.0.0.2", "10.0.0.2"},
      {"fe80:0:0:0:0:0:0:1", "fe80::1"}, {"2001:db8::5", "2001:db8::5"},
  };
  // The peer is printed beside a failure.
  for (const auto& [peer, expected] : cases) EXPECT_EQ(agent_ip_text(peer), expected) << peer;
}

// Identities must be 8 to 64 bytes long, counted in bytes and not characters. Four two-byte
// characters make 8 bytes and pass. 63 'a' plus a two-byte character makes 64 characters but 65
// bytes, and fails.
TEST(AgentLinkDecisions, IdentityLengthCountsBytes) {
  const std::string cedilla = "\xC3\xA7";  // one character, two bytes
  const std::pair<std::string, bool> cases[] = {
      {std::string(7, 'a'), false},
      {std::string(8, 'a'), true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {cedilla + cedilla + cedilla + cedilla, true},  // 4 characters, 8 bytes
      {std::string(6, 'a') + cedilla.substr(0, 1), false},
      {std::string(63, 'a') + cedilla, false},  // 64 characters, 65 bytes
  };
  // The size in bytes is printed, since the identity itself may not be printable.
  for (const auto& [id, ok] : cases) EXPECT_EQ(agent_id_length_ok(id), ok) << id.size();
}

// Each control character becomes one space: NUL, DEL, a newline, and the two-byte C1 sequence,
// which counts as one character. Text is then cut to 256 bytes, never inside a character. 255 'a'
// plus ç (257 bytes) keeps only the 255 'a'. 254 'b' plus ç plus 'z' keeps ç, which ends exactly
// at byte 256, and drops 'z'.
TEST(AgentLinkDecisions, AgentTextsAreCutAndControlsBlanked) {
  const std::string a255(255, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"estúdio 1", "estúdio 1"},
      {"linha\nforjada [WARN] x", "linha forjada [WARN] x"},
      {std::string("a\0b\x7F", 4), "a b "},
      {"c1\xC2\x85"
       "fim",
       "c1 fim"},
      {std::string(300, 'x'), std::string(256, 'x')},
      {a255 + "\xC3\xA7", a255},  // the cut falls inside ç: it goes whole
      {std::string(254, 'b') + "\xC3\xA7" + "z", std::string(254, 'b') + "\xC3\xA7"},
  };
  // Only the first 20 bytes go to the failure message, as the long rows would flood it.
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(clean_agent_text(text), expected) << text.substr(0, 20);
}

// Only a JSON object whose "t" is "rejected" closes the link, with any spacing. The word as
// another field's value, in plain text, as a bare JSON string or in broken JSON does not close it.
TEST(AgentLinkDecisions, OnlyTheRefusalClosesTheLink) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"t":"rejected"})", true},
      {R"({"t" : "rejected" , "extra":1})", true},
      {R"({"approved":true,"event":"x","roomName":"rejected","t":"welcome"})", false},
      {R"({"approved":true,"event":"rejected","roomName":"A","t":"config"})", false},
      {R"({"id":"rejected","t":"pong"})", false},
      {"the agent was rejected", false},
      {R"("rejected")", false},
      {R"({"t":"rejected")", false},
  };
  for (const auto& [text, closes] : cases) EXPECT_EQ(is_rejection(text), closes) << text;
}

// The two lifting rows are messages of type welcome or config carrying approved and a roomId.
// "welcome" or "config" anywhere else, or an unparsable text, lifts nothing.
TEST(AgentLinkDecisions, OnlyARoomAssignmentLiftsTheMessageLimit) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"approved":true,"roomId":3,"t":"welcome"})", true},
      {R"({"approved":true,"roomId":3,"t":"config"})", true},
      {R"({"message":"Aguardando","t":"pending"})", false},
      {R"({"t":"rejected"})", false},
      // The agent chooses a ping's id: a pong that carries the word is no
      // assignment.
      {R"({"id":{"t":"welcome"},"t":"pong"})", false},
      {R"({"id":"welcome","t":"pong"})", false},
      {R"({"roomName":"config","t":"pending"})", false},
      {R"("welcome")", false},
      {R"({"t":"welcome")", false},
  };
  for (const auto& [text, lifts] : cases) EXPECT_EQ(is_room_assignment(text), lifts) << text;
}

// The id is copied as whatever JSON value it was, and becomes null when absent. Keys come out
// sorted, in nested objects too: {"z":1,"a":[2]} becomes {"a":[2],"z":1}.
TEST(AgentLinkDecisions, PongCopiesTheId) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"t":"ping","id":7})", R"({"id":7,"t":"pong"})"},
      {R"({"t":"ping"})", R"({"id":null,"t":"pong"})"},
      {R"({"t":"ping","id":"abc"})", R"({"id":"abc","t":"pong"})"},
      {R"({"t":"ping","id":{"z":1,"a":[2]}})", R"({"id":{"a":[2],"z":1},"t":"pong"})"},
  };
  // The ping is parsed first because pong_for takes a Document.
  for (const auto& [ping, pong] : cases) {
    auto doc = records::json::parse_document(ping);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(pong_for(*doc), pong);
  }
}

// With these arguments the results show the rules. Three failures go unpaced. Each later reserve
// stacks one more second on the address's turn. At most two addresses are kept, and an address
// idle for ten minutes is forgotten.
TEST(AgentLinkDecisions, FailedPairingsArePacedPerAddress) {
  using Clock = PairingPacer::Clock;
  const Clock::time_point t0{};
  PairingPacer pacer(3, 1s, 2, 10min);
  for (int i = 0; i < 3; ++i) {
    // Each of the first three hellos waits nothing, then fails.
    EXPECT_EQ(pacer.reserve("10.0.0.1", t0), Clock::duration::zero());
    pacer.record_failure("10.0.0.1", t0);
  }
  // Paced from the fourth: hellos sent side by side wait one after another.
  EXPECT_EQ(pacer.reserve("10.0.0.1", t0), 1s);
  EXPECT_EQ(pacer.reserve("10.0.0.1", t0), 2s);
  // By t0+5s both reserved turns are past, so the first waits nothing and the next waits 1 s
  // again.
  EXPECT_EQ(pacer.reserve("10.0.0.1", t0 + 5s), Clock::duration::zero());
  EXPECT_EQ(pacer.reserve("10.0.0.1", t0 + 5s), 1s);
  // Another address is not slowed.
  EXPECT_EQ(pacer.reserve("10.0.0.2", t0), Clock::duration::zero());
  // An admitted hello starts the address afresh.
  pacer.record_success("10.0.0.1");
  // record_success forgot the address's failures, so it waits nothing.
  EXPECT_EQ(pacer.reserve("10.0.0.1", t0 + 6s), Clock::duration::zero());

  // Bounded: the longest idle address makes room, an old one is forgotten.
  pacer.record_failure("a", t0);
  pacer.record_failure("b", t0 + 1s);
  pacer.record_failure("c", t0 + 2s);
  // Three addresses failed, but only two are kept: the one idle longest was dropped to make room.
  EXPECT_EQ(pacer.addresses(), 2U);
  for (int i = 0; i < 3; ++i) pacer.record_failure("c", t0 + 2s);
  // Four failures recorded for "c" (one plus three), so it is paced.
  EXPECT_GT(pacer.reserve("c", t0 + 2s), Clock::duration::zero());
  // Twenty minutes on, "c" waits nothing, and the count drops to one as the entries idle past ten
  // minutes are forgotten.
  EXPECT_EQ(pacer.reserve("c", t0 + 20min), Clock::duration::zero());
  EXPECT_EQ(pacer.addresses(), 1U);
}

// ---------------------------------------------------------------------------
// On the wire.

constexpr std::string_view kKey = "KEY234";

// What an event on the fake agent's link was.
std::string text_of(const net::WsEvent& event) {
  // A close, an error or a control frame gives an empty string, so a comparison with the expected
  // text fails rather than throws.
  if (const auto* message = std::get_if<net::WsMessage>(&event)) return message->data;
  return {};
}
// A close frame and a transport error both count as the link's end.
bool ended(const net::WsEvent& event) {
  return std::holds_alternative<net::WsClosed>(event) || std::holds_alternative<net::WsError>(event);
}

// Built as a Document, so every field is JSON-escaped: a newline in the hostname reaches the
// central as an escape, and the central decodes it back. An empty key is how the tests say "no
// key".
std::string hello_text(std::string_view id, std::string_view key = "", std::string_view room = "",
                       std::string_view hostname = "maquina-01") {
  Document hello = Document::object();
  hello["t"] = "hello";
  hello["agentId"] = std::string(id);
  hello["hostname"] = std::string(hostname);
  hello["room"] = std::string(room);
  hello["key"] = std::string(key);
  hello["version"] = "1.1.0";
  hello["software"] = "vmix";
  return records::json::write_document(hello);
}

// The program word is put in without escaping, so callers pass plain words. The doubled braces are
// fmt's literal braces.
std::string status_text(std::string_view program) {
  return fmt::format(R"({{"t":"status","sample":{{"ok":true,"software":"vMix","rec":"on","program":"{}"}}}})",
                     program);
}

// Collects what the link hands on, for the test thread to wait on.
class Collector {
 public:
  // notify_all under the lock wakes every waiter to recheck its own count.
  void add(std::uint32_t room, records::Sample sample) {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.emplace_back(room, std::move(sample));
    changed_.notify_all();
  }
  // Called by the link's on_session_end hook, once for each ended session.
  void end() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++ends_;
    changed_.notify_all();
  }
  // Each wait gives up after 10 s and returns false, so the caller's ASSERT fails instead of
  // hanging.
  bool wait_samples(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return samples_.size() >= n; });
  }
  bool wait_ends(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return ends_ >= n; });
  }
  // Returns a copy taken under the lock, safe to read while the link thread keeps adding.
  std::vector<std::pair<std::uint32_t, records::Sample>> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::uint32_t, records::Sample>> samples_;
  std::size_t ends_ = 0;
};

// Agents are accepted with kKey and auto-accept is off. A hello without the key is left pending,
// while one with kKey is welcomed at once, as the tests show.
class AgentLinkTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    state_->config.update([](records::Config& config) {
      config.settings.acceptAgents = true;
      config.settings.agentKey = std::string(kKey);
      config.settings.autoAcceptAgents = false;
    });
  }

  // Serves the table with the link's options (short time-outs, recorded
  // pairing waits) and the collecting sink unless the test gives its own.
  void serve(AgentLinkOptions link = AgentLinkOptions(), SampleSink sink = nullptr) {
    // Both hooks are set here over any the caller gave. The pairing wait only records how long the
    // link would wait and returns at once, so pacing shows up without any sleep.
    link.on_session_end = [c = collector_] { c->end(); };
    link.pairing_wait = [waits = waits_](std::chrono::milliseconds wait) -> boost::asio::awaitable<void> {
      std::lock_guard<std::mutex> lock(waits->mutex);
      waits->seen.push_back(wait);
      co_return;
    };
    RouterOptions options;
    // With no sink given, samples go straight to the collector on the link's thread.
    options.agent_samples =
        sink ? std::move(sink) : [c = collector_](std::uint32_t room, records::Sample s) { c->add(room, s); };
    options.agent_link = std::move(link);
    serve_table(std::move(options));
  }

  // When the connect fails, the expectation fails and an empty connection comes back, so the test
  // goes on to fail at its next check.
  net::WsConnection connect() {
    auto ws = run(net::ws_connect(fmt::format("ws://127.0.0.1:{}/api/agent/ws", port_)));
    EXPECT_TRUE(ws.ok()) << (ws.ok() ? "" : ws.error().text);
    return ws.ok() ? std::move(*ws) : net::WsConnection();
  }
  void send(net::WsConnection& ws, std::string text) { EXPECT_TRUE(run(ws.send_text(std::move(text))).ok()); }
  // The next data message or the end, pings and pongs skipped.
  net::WsEvent next(net::WsConnection& ws) {
    for (;;) {
      net::WsEvent event = run(ws.read(10s));
      if (!std::holds_alternative<net::WsControl>(event)) return event;
    }
  }
  std::string next_text(net::WsConnection& ws) { return text_of(next(ws)); }
  // A ping answered means every message sent before it was handled.
  void barrier(net::WsConnection& ws) {
    send(ws, R"({"t":"ping","id":"barreira"})");
    EXPECT_EQ(next_text(ws), R"({"id":"barreira","t":"pong"})");
  }

  // Connects and says hello; the first answer's "t".
  std::string hello(net::WsConnection& ws, std::string_view id, std::string_view key = "",
                    std::string_view room = "") {
    // Gives an empty string when the answer is not a JSON object, so the caller's ASSERT_EQ shows
    // the mismatch rather than throwing.
    send(ws, hello_text(id, key, room));
    auto answer = records::json::parse_document(next_text(ws));
    return answer.ok() && answer->is_object() ? answer->value("t", std::string()) : std::string();
  }

  std::optional<hub::AgentInfo> agent(const std::string& id) const { return state_->agents.find(id); }
  std::optional<net::testing::RawResponse> approve(std::string_view id) {
    return post_json("/api/agents/approve", fmt::format(R"({{"agentId":"{}"}})", id));
  }
  std::optional<net::testing::RawResponse> reject(std::string_view id) {
    return post_json("/api/agents/reject", fmt::format(R"({{"agentId":"{}"}})", id));
  }
  // The close is best effort. The wait for the (ends_before+1)th end makes sure the central has
  // run its end-of-session work before the test checks the agent table.
  void close(net::WsConnection& ws, std::size_t ends_before) {
    (void)run(ws.close_without_code());
    ws = net::WsConnection();
    ASSERT_TRUE(collector_->wait_ends(ends_before + 1));
  }

  // Shared, so the pairing_wait copy held in the link options and the test read the same list.
  struct Waits {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> seen;
  };
  std::shared_ptr<Collector> collector_ = std::make_shared<Collector>();
  std::shared_ptr<Waits> waits_ = std::make_shared<Waits>();
};

// Headers that pass every handshake check, so a case built from them is refused only for what it
// adds, or for agents being off.
constexpr std::string_view kUpgradeHeaders =
    "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Order shown by the cases. Handshake checks come first, with 400 whether agents are accepted or
// not. Then any Origin header, even "null", is refused with 403. Only then does acceptAgents
// decide.
TEST_F(AgentLinkTest, UpgradeRefusals) {
  serve();
  struct Case {
    std::string method;
    std::string headers;
    bool accepting;
    int status;
    std::string body;
  };
  const std::string no_key = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n";
  const Case cases[] = {
      {"GET", "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", true, 400,
       "Connection header did not include 'upgrade'"},
      {"GET", "Connection: Upgrade\r\nUpgrade: h2c\r\n", true, 400,
       "`Upgrade` header did not include 'websocket'"},
      {"GET", "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n", true, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"GET", no_key, true, 400, "`Sec-WebSocket-Key` header missing"},
      // A malformed upgrade is refused as such whether agents are accepted.
      {"GET", no_key, false, 400, "`Sec-WebSocket-Key` header missing"},
      {"GET", std::string(kUpgradeHeaders) + "Origin: http://127.0.0.1:8765\r\n", true, 403,
       std::string(kBrowserOriginRefused)},
      {"GET", std::string(kUpgradeHeaders) + "Origin: null\r\n", false, 403,
       std::string(kBrowserOriginRefused)},
      {"GET", std::string(kUpgradeHeaders), false, 403,
       "esta central n\xC3\xA3o est\xC3\xA1 aceitando agentes"},
  };
  for (const Case& c : cases) {
    // acceptAgents is set for each case before its request, since the cases differ in it.
    state_->config.update([&](records::Config& config) { config.settings.acceptAgents = c.accepting; });
    const auto response = exchange(c.method, "/api/agent/ws", c.headers);
    ASSERT_TRUE(response) << c.headers;
    EXPECT_EQ(response->status, c.status) << c.headers;
    EXPECT_EQ(response->body, c.body) << c.headers;
  }
  // No refused upgrade left an agent entry behind.
  EXPECT_TRUE(state_->agents.list().empty());
}

// One second ends the silent case quickly. The other cases end the link because the first message
// is no valid hello.
TEST_F(AgentLinkTest, AFirstMessageThatIsNoValidHelloDropsTheLinkSilently) {
  AgentLinkOptions options;
  // Short, for the silent case; long enough that a loaded machine's client
  // still says its first message in time.
  options.hello_timeout = 1s;
  serve(options);
  const std::string cedilla = "\xC3\xA7";
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nothing: say nothing
    bool binary = false;
  };
  const Case cases[] = {
      {"silence", std::nullopt},
      {"binary", hello_text("agente-binario"), true},
      {"not JSON", "hello"},
      {"status first", R"({"t":"status","sample":{}})"},
      {"t not a string", R"({"t":1,"agentId":"agente-001"})"},
      {"hostname not a text", R"({"t":"hello","agentId":"agente-001","hostname":5})"},
      {"7 bytes", hello_text("agente7")},
      {"65 bytes", hello_text(std::string(65, 'a'))},
      {"64 characters, 65 bytes", hello_text(std::string(63, 'a') + cedilla)},
  };
  ::testing::internal::CaptureStderr();
  // Each case gets a new connection, and each must end without an answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::WsConnection ws = connect();
    // The server may drop the link before the sender hears its message was
    // written: only the end counts.
    if (c.text && c.binary) (void)run(ws.send_binary(*c.text));
    if (c.text && !c.binary) (void)run(ws.send_text(*c.text));
    EXPECT_TRUE(ended(next(ws))) << c.name;
  }
  // No case reached the connection log line.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("agente conectado"), std::string::npos) << log;
  EXPECT_TRUE(state_->agents.list().empty());
}

// Each identity at the length limits is heard, answered "pending", and kept unapproved.
TEST_F(AgentLinkTest, IdentitiesOf8To64BytesAreHeard) {
  serve();
  const std::string cedilla = "\xC3\xA7";
  for (const std::string& id :
       {std::string(8, 'b'), std::string(64, 'c'), cedilla + cedilla + cedilla + cedilla}) {
    net::WsConnection ws = connect();
    EXPECT_EQ(hello(ws, id), "pending") << id;
    ASSERT_TRUE(agent(id)) << id;
    EXPECT_FALSE(agent(id)->approved);
  }
}

// The hello's room text has spaces around it and a different case, yet approval binds the agent to
// rooms.at(2), named "Sala Azul". The welcome's roomName echoes the agent's text trimmed, case
// kept.
TEST_F(AgentLinkTest, PendingApprovedWelcomedAndItsSamplesEvaluated) {
  state_->config.update([](records::Config& config) {
    config.event.name = "Congresso";
    config.rooms.at(2).name = "Sala Azul";
  });
  serve();
  net::WsConnection ws = connect();
  ASSERT_EQ(hello(ws, "agente-azul-01", "", "  sala AZUL "), "pending");
  // Pending: its samples only note the contact.
  send(ws, status_text("antes"));
  barrier(ws);
  EXPECT_TRUE(collector_->samples().empty());

  const auto approved = approve("agente-azul-01");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 200) << approved->body;
  // The reply's roomId is that room's id, read back from the configuration.
  const std::uint32_t room = state_->config.copy().rooms.at(2).id;
  EXPECT_EQ(approved->body, fmt::format(R"({{"ok":true,"roomId":{}}})", room));

  // The welcome is pushed on the agent's open link by the approval request itself.
  auto welcome = records::json::parse_document(next_text(ws));
  ASSERT_TRUE(welcome.ok());
  EXPECT_EQ((*welcome)["t"], "welcome");
  EXPECT_EQ((*welcome)["roomId"], room);
  EXPECT_EQ((*welcome)["roomName"], "sala AZUL");
  EXPECT_EQ((*welcome)["event"], "Congresso");

  ASSERT_TRUE(agent("agente-azul-01"));
  EXPECT_TRUE(agent("agente-azul-01")->approved);
  EXPECT_EQ(agent("agente-azul-01")->roomId, room);
  // The room is now marked as reached through an agent, names that agent, and is saved to disk.
  const records::Room bound = state_->config.copy().rooms.at(2);
  EXPECT_EQ(bound.via.word(), "agent");
  EXPECT_EQ(bound.agentId, "agente-azul-01");
  EXPECT_EQ(config_on_disk()->rooms.at(2).agentId, "agente-azul-01");

  // Once approved, samples reach the sink tagged with the bound room.
  send(ws, status_text("Camera 1"));
  ASSERT_TRUE(collector_->wait_samples(1));
  const auto samples = collector_->samples();
  EXPECT_EQ(samples.at(0).first, room);
  EXPECT_EQ(samples.at(0).second.program, "Camera 1");

  // The approval's audit row sits at the front, ahead of older rows.
  const auto rows = audit();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().actor, "operador");
  EXPECT_EQ(rows.front().action, "aprovar agente");
  EXPECT_EQ(rows.front().detail, fmt::format("maquina-01 (127.0.0.1) \xE2\x86\x92 sala {}", room));

  // Approving again binds the same room and welcomes it once more.
  const auto again = approve("agente-azul-01");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, fmt::format(R"({{"ok":true,"roomId":{}}})", room));
  auto second = records::json::parse_document(next_text(ws));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)["t"], "welcome");
  EXPECT_EQ((*second)["roomId"], room);

  // The session's end keeps an approved entry, disconnected.
  close(ws, 0);
  ASSERT_TRUE(agent("agente-azul-01"));
  EXPECT_FALSE(agent("agente-azul-01")->connected);
}

TEST_F(AgentLinkTest, ApprovalRefusals) {
  serve();
  net::WsConnection ws = connect();
  ASSERT_EQ(hello(ws, "agente-cheio-01"), "pending");
  const std::size_t rows_before = audit().size();

  // The upper-case copy of a known identity is unknown too, so identities match case by case.
  for (std::string_view id : {"agente-desconhecido", "AGENTE-CHEIO-01"}) {
    const auto unknown = approve(id);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400);
    EXPECT_EQ(unknown->body, R"({"error":"agente não encontrado","ok":false})");
  }

  // 64 rooms, every one bound to another agent.
  state_->config.update([](records::Config& config) {
    config.rooms.clear();
    for (std::uint32_t id = 1; id <= 64; ++id) {
      records::Room room = records::new_numbered_room(id);
      room.agentId = fmt::format("outro-agente-{}", id);
      config.rooms.push_back(room);
    }
  });
  // With no free room, approval fails with 400, leaves the agent pending and adds no audit row.
  const auto full = approve("agente-cheio-01");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 400);
  EXPECT_EQ(full->body, R"({"error":"limite de salas atingido","ok":false})");
  EXPECT_FALSE(agent("agente-cheio-01")->approved);
  EXPECT_EQ(audit().size(), rows_before);
}

TEST_F(AgentLinkTest, RejectionIsSentThenTheLinkCloses) {
  serve();
  net::WsConnection ws = connect();
  ASSERT_EQ(hello(ws, "agente-recusado"), "pending");
  const auto rejected = reject("agente-recusado");
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->body, R"({"ok":true})");
  // The rejection message comes first, then the close, and the entry is gone from the table.
  EXPECT_EQ(next_text(ws), R"({"t":"rejected"})");
  EXPECT_TRUE(std::holds_alternative<net::WsClosed>(next(ws)));
  EXPECT_FALSE(agent("agente-recusado"));
  const auto rows = audit();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().actor, "operador");
  EXPECT_EQ(rows.front().action, "recusar agente");
  EXPECT_EQ(rows.front().detail, "maquina-01 (127.0.0.1)");

  // An unknown identity: the same reply, no audit row.
  const std::size_t rows_before = rows.size();
  // Rejecting an unknown identity answers like a real one, but audits nothing.
  const auto unknown = reject("agente-desconhecido");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 200);
  EXPECT_EQ(unknown->body, R"({"ok":true})");
  EXPECT_EQ(audit().size(), rows_before);
}

// The event and room are both named "rejected", so the welcome carries the word in its fields. The
// link must stay open all the same, since only the "t" field decides a rejection.
TEST_F(AgentLinkTest, ARoomNamedRejectedKeepsItsAgentsLink) {
  state_->config.update([](records::Config& config) { config.event.name = "rejected"; });
  serve();
  net::WsConnection ws = connect();
  ASSERT_EQ(hello(ws, "agente-sala-rejected", kKey, "rejected"), "welcome");
  // The link is still open: pings are answered, one whose id is the word too.
  send(ws, R"({"t":"ping","id":"rejected"})");
  EXPECT_EQ(next_text(ws), R"({"id":"rejected","t":"pong"})");
  barrier(ws);
}

// A second session under the same identity takes the entry over. From then on, the first session's
// status and preview are dropped, not evaluated or filed.
TEST_F(AgentLinkTest, AnOlderSessionsSamplesNoLongerCount) {
  serve();
  net::WsConnection first = connect();
  ASSERT_EQ(hello(first, "agente-volta-01", kKey), "welcome");
  net::WsConnection second = connect();
  ASSERT_EQ(hello(second, "agente-volta-01", kKey), "welcome");
  const auto owner = agent("agente-volta-01");
  ASSERT_TRUE(owner);
  // lastSeen at the moment the second session took over.
  const std::string seen_before = owner->lastSeen;

  send(first, status_text("velha"));
  send(first, R"({"t":"preview","jpeg":"/9j/"})");
  barrier(first);
  EXPECT_TRUE(collector_->samples().empty());
  ASSERT_TRUE(owner->roomId);
  EXPECT_EQ(state_->rooms.preview(*owner->roomId), nullptr);

  send(second, status_text("nova"));
  ASSERT_TRUE(collector_->wait_samples(1));
  EXPECT_EQ(collector_->samples().at(0).second.program, "nova");

  // The older session's end leaves the newer entry connected.
  close(first, 0);
  ASSERT_TRUE(agent("agente-volta-01"));
  EXPECT_TRUE(agent("agente-volta-01")->connected);
  EXPECT_EQ(agent("agente-volta-01")->sessionTag, owner->sessionTag);
}

// 100 ms of silence ends both sessions. The pending entry is removed while the approved one stays,
// marked disconnected. The end counts are awaited so the table is checked only after each
// session's end work ran.
TEST_F(AgentLinkTest, SilenceEndsTheSessionAndOnlyAPendingEntryGoes) {
  AgentLinkOptions options;
  options.idle_timeout = 100ms;
  serve(options);
  net::WsConnection pending = connect();
  ASSERT_EQ(hello(pending, "agente-mudo-001"), "pending");
  EXPECT_TRUE(ended(next(pending)));
  ASSERT_TRUE(collector_->wait_ends(1));
  EXPECT_FALSE(agent("agente-mudo-001"));

  net::WsConnection approved = connect();
  ASSERT_EQ(hello(approved, "agente-mudo-002", kKey), "welcome");
  EXPECT_TRUE(ended(next(approved)));
  ASSERT_TRUE(collector_->wait_ends(2));
  ASSERT_TRUE(agent("agente-mudo-002"));
  EXPECT_FALSE(agent("agente-mudo-002")->connected);
}

// The room's kind follows "OBS" and "vMix" exactly; a room no longer routed
// through this agent notes the contact but evaluates nothing.
TEST_F(AgentLinkTest, SoftwareWordsAndRoomsNoLongerTheAgents) {
  serve();
  net::WsConnection ws = connect();
  ASSERT_EQ(hello(ws, "agente-obs-0001", kKey), "welcome");
  const std::uint32_t room = *agent("agente-obs-0001")->roomId;
  // Reads the room's kind from the current configuration each time, since samples may change it.
  const auto kind = [&] {
    const records::Config config = state_->config.copy();
    for (const records::Room& r : config.rooms) {
      if (r.id == room) return std::string(r.kind.word());
    }
    return std::string();
  };
  const std::string before = kind();
  // Every status is evaluated, but only an exactly spelled word changes the kind. The lower-case
  // first word leaves it as it was. The last word, with the wrong case, leaves the kind set by the
  // word before it.
  const std::pair<std::string_view, std::string> cases[] = {
      {"obs", before}, {"OBS", "obs"}, {"OBS", "obs"}, {"vMix", "vmix"}, {"Vmix", "vmix"}};
  std::size_t evaluated = 0;
  for (const auto& [software, expected] : cases) {
    send(ws, fmt::format(R"({{"t":"status","sample":{{"ok":true,"software":"{}"}}}})", software));
    ASSERT_TRUE(collector_->wait_samples(++evaluated));
    EXPECT_EQ(kind(), expected) << software;
  }
  // The room is switched to direct and lastSeen set to a marker. The next status must still update
  // lastSeen, yet reach no sink.
  state_->config.update([&](records::Config& config) {
    for (records::Room& r : config.rooms) {
      if (r.id == room) r.via = tvm::records::Via::Direct;
    }
  });
  state_->agents.with(
      [](std::map<std::string, hub::AgentInfo>& agents) { agents.at("agente-obs-0001").lastSeen = "antes"; });
  send(ws, status_text("fora"));
  barrier(ws);
  EXPECT_EQ(collector_->samples().size(), evaluated);
  EXPECT_NE(agent("agente-obs-0001")->lastSeen, "antes");
}

TEST_F(AgentLinkTest, PreviewsUpToOneByteUnder4MiBAreFiled) {
  serve();
  net::WsConnection ws = connect();
  ASSERT_EQ(hello(ws, "agente-imagem-01", kKey), "welcome");
  const std::uint32_t room = *agent("agente-imagem-01")->roomId;
  // A decoded preview of 4,194,303 bytes is filed. One of 4,194,304 bytes is refused, and the
  // smaller image already filed stays.
  for (const std::size_t size : {std::size_t{4'194'303}, std::size_t{4'194'304}}) {
    send(ws, fmt::format(R"({{"t":"preview","jpeg":"{}"}})", base::base64_encode(std::string(size, '\xFF'))));
    barrier(ws);
    const hub::PreviewImage stored = state_->rooms.preview(room);
    ASSERT_NE(stored, nullptr) << size;
    EXPECT_EQ(stored->size(), 4'194'303U) << size;
  }
  // Not Base64, or not a text: ignored.
  send(ws, R"({"t":"preview","jpeg":"n\u00e3o"})");
  send(ws, R"({"t":"preview","jpeg":5})");
  barrier(ws);
  EXPECT_EQ(state_->rooms.preview(room)->size(), 4'194'303U);
}

// Anyone on the network can open a link and wait: until the central lets
// the agent in, its messages stay small, previews included. Approved at its
// hello or later by the operator, it sends full size at once.
TEST_F(AgentLinkTest, OnlyAdmittedAgentsSendLargeMessages) {
  serve();
  const std::string image(3'000'000, '\xFF');
  const std::string preview = fmt::format(R"({{"t":"preview","jpeg":"{}"}})", base::base64_encode(image));
  std::string full = R"({"t":"preview","jpeg":")";
  // Pads so the whole message is exactly kAgentMessageLimit bytes: the opening text, the filler,
  // and the 2 bytes of the closing quote and brace.
  full += std::string(kAgentMessageLimit - full.size() - 2, 'A');
  full += R"("})";
  ASSERT_EQ(full.size(), kAgentMessageLimit);

  // Waiting: heard up to the small limit; a message past it ends the link.
  net::WsConnection waiting = connect();
  ASSERT_EQ(hello(waiting, "agente-espera-01"), "pending");
  std::string at_limit = R"({"t":"ping","id":")";
  // Same sum for the ping, at exactly the waiting limit: a pending link still answers it.
  at_limit += std::string(kWaitingAgentMessageLimit - at_limit.size() - 2, 'x');
  at_limit += R"("})";
  send(waiting, at_limit);
  EXPECT_TRUE(next_text(waiting).starts_with(R"({"id":"xxx)"));
  // The central may drop the link before the whole message is written.
  (void)run(waiting.send_text(full));
  const net::WsEvent end = next(waiting);
  const auto* error = std::get_if<net::WsError>(&end);
  // The link must end by close or by an error other than a time-out, so the size limit ended it
  // and not the read's wait. The pending entry goes with the session.
  EXPECT_TRUE(ended(end) && !(error && error->kind == net::WsErrorKind::kTimeout)) << text_of(end);
  ASSERT_TRUE(collector_->wait_ends(1));
  EXPECT_FALSE(agent("agente-espera-01"));

  // Welcomed at its hello.
  net::WsConnection keyed = connect();
  ASSERT_EQ(hello(keyed, "agente-chave-01", kKey), "welcome");
  send(keyed, full);
  send(keyed, preview);
  barrier(keyed);
  // The size sent equals the image size, so a message at the full limit and a 4 MB preview both
  // went through on an admitted link.
  const hub::PreviewImage first = state_->rooms.preview(*agent("agente-chave-01")->roomId);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size(), image.size());

  // Approved while its link waits on its next message.
  net::WsConnection later = connect();
  ASSERT_EQ(hello(later, "agente-espera-02"), "pending");
  // The barrier makes sure the link is waiting on its next message before the approval, which is
  // the case named above.
  barrier(later);
  ASSERT_TRUE(approve("agente-espera-02"));
  EXPECT_EQ(records::json::parse_document(next_text(later))->value("t", ""), "welcome");
  send(later, preview);
  barrier(later);
  const hub::PreviewImage second = state_->rooms.preview(*agent("agente-espera-02")->roomId);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->size(), image.size());
}

// A hello without a key costs its sender nothing: the trail gets one row per
// address and minute for those left waiting. A failed key is a row each time.
TEST_F(AgentLinkTest, KeylessWaitingHellosAreAuditedOncePerAddress) {
  serve();
  // Counts only the agent's "pendente" rows, so rows of other kinds do not change the totals.
  const auto waiting_rows = [&] {
    const auto rows = audit();
    return std::count_if(rows.begin(), rows.end(), [](const hub::AuditEntry& row) {
      return row.actor == "agente" && row.action == "pendente";
    });
  };
  for (int i = 0; i < 4; ++i) {
    net::WsConnection ws = connect();
    ASSERT_EQ(hello(ws, fmt::format("agente-sem-chave-{}", i)), "pending");
    // Each session's end is awaited before the next connects, so the four hellos follow one
    // another from 127.0.0.1.
    close(ws, static_cast<std::size_t>(i));
  }
  EXPECT_EQ(waiting_rows(), 1);
  for (int i = 0; i < 2; ++i) {
    net::WsConnection ws = connect();
    ASSERT_EQ(hello(ws, fmt::format("agente-chave-errada-{}", i), "errada"), "pending");
    close(ws, static_cast<std::size_t>(4 + i));
  }
  // Four keyless hellos from one address gave one row, and two wrong keys one row each: 1 + 2 = 3.
  EXPECT_EQ(waiting_rows(), 3);
}

TEST_F(AgentLinkTest, PingsAreAnsweredWithTheirIds) {
  serve();
  net::WsConnection ws = connect();
  ASSERT_EQ(hello(ws, "agente-ping-001"), "pending");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"t":"ping","id":7})", R"({"id":7,"t":"pong"})"},
      {R"({"t":"ping"})", R"({"id":null,"t":"pong"})"},
      {R"({"t":"ping","id":"x-1"})", R"({"id":"x-1","t":"pong"})"},
      {R"({"t":"ping","id":{"b":[1,2],"a":null}})", R"({"id":{"a":null,"b":[1,2]},"t":"pong"})"},
  };
  for (const auto& [ping, pong] : cases) {
    send(ws, std::string(ping));
    EXPECT_EQ(next_text(ws), pong);
  }
  // Anything else is ignored and the link goes on.
  for (std::string_view ignored : {"not json", "[1]", R"({"t":7})", R"({"t":"hello"})", R"({"t":"x"})"}) {
    send(ws, std::string(ignored));
  }
  barrier(ws);
  EXPECT_EQ(agent("agente-ping-001")->hostname, "maquina-01");
}

TEST_F(AgentLinkTest, AStatusWithoutSampleIsOneWarning) {
  serve();
  net::WsConnection ws = connect();
  ASSERT_EQ(hello(ws, "agente-aviso-01", kKey), "welcome");
  ::testing::internal::CaptureStderr();
  send(ws, R"({"t":"status"})");
  barrier(ws);
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t warnings = 0;
  // Counts every occurrence of the prefix, so a second warning for the same status would show up
  // as 2.
  for (auto at = log.find("[WARN] amostra inv"); at != std::string::npos;
       at = log.find("[WARN] amostra inv", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1U) << log;
  EXPECT_NE(log.find("amostra inválida do agente maquina-01: "), std::string::npos) << log;
  EXPECT_TRUE(collector_->samples().empty());
}

TEST_F(AgentLinkTest, HelloTextsAreCutAndCleanedBeforeTheyAreLoggedOrKept) {
  serve();
  const std::string long_room(300, 'r');
  // The hostname hides a newline followed by what looks like a new log line, and the room is 300
  // bytes.
  const std::string forged = std::string(250, 'h') + "\n2026-01-01 00:00:00.000 [WARN] forjado";
  ::testing::internal::CaptureStderr();
  net::WsConnection ws = connect();
  send(ws, hello_text("agente-texto-01", "", long_room, forged));
  (void)next_text(ws);
  close(ws, 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("\n2026-01-01"), std::string::npos) << log;
  // The connection line shows the hostname as clean_agent_text leaves it, and no log line begins
  // with the forged text.
  EXPECT_NE(log.find(fmt::format("agente conectado: {} (127.0.0.1) v1.1.0", clean_agent_text(forged))),
            std::string::npos);
  // Pending and now gone; kept while it waited, as the approval would see it.
  EXPECT_FALSE(agent("agente-texto-01"));

  net::WsConnection again = connect();
  send(again, hello_text("agente-texto-01", "", long_room, forged));
  (void)next_text(again);
  // The second session stays open, so its pending entry can be read: the hostname is cut to 256
  // bytes with no newline, and the room to 256 'r'.
  const auto entry = agent("agente-texto-01");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->hostname.size(), 256U);
  EXPECT_EQ(entry->hostname.find('\n'), std::string::npos);
  EXPECT_EQ(entry->roomName, std::string(256, 'r'));
}

TEST_F(AgentLinkTest, FailedPairingsOfOneAddressAreSlowed) {
  AgentLinkOptions options;
  // Each recorded wait is a turn booked but never waited, so the hour keeps every booked turn
  // still ahead.
  options.pairing_interval = 1h;  // long enough that no turn has come by itself
  serve(options);
  const auto waits = [this] {
    std::lock_guard<std::mutex> lock(waits_->mutex);
    return waits_->seen;
  };
  for (int attempt = 0; attempt < 4; ++attempt) {
    net::WsConnection ws = connect();
    ASSERT_EQ(hello(ws, "agente-chute-01", "ERRADA"), "pending");
    // The first three wrong keys book no wait, and the fourth books one.
    EXPECT_EQ(waits().size(), attempt < 3 ? 0U : 1U) << attempt;
  }
  ASSERT_EQ(waits().size(), 1U);
  EXPECT_GT(waits().at(0), 0ms);
  EXPECT_LE(waits().at(0), std::chrono::milliseconds(1h));
  // The right key waits its turn too, is let in and clears the address.
  net::WsConnection right = connect();
  // The right key waits its turn like any other, which is the second recorded wait. Being let in
  // clears the address, so the next wrong key books none.
  ASSERT_EQ(hello(right, "agente-chute-01", kKey), "welcome");
  EXPECT_EQ(waits().size(), 2U);
  net::WsConnection after = connect();
  ASSERT_EQ(hello(after, "agente-chute-02", "ERRADA"), "pending");
  // No key at all is no guess.
  for (int attempt = 0; attempt < 4; ++attempt) {
    net::WsConnection ws = connect();
    ASSERT_EQ(hello(ws, "agente-sem-chave"), "pending");
  }
  EXPECT_EQ(waits().size(), 2U);
}

// Only agents left pending hold one of the places; peers that never say
// hello, or say it without a key, cannot lock a room's own agent out.
TEST_F(AgentLinkTest, PendingSessionsAreCappedAfterTheirAdmission) {
  // Room 0 is bound to an agent by identity, at the loopback host, reached through an agent. That
  // agent is welcomed without a key even when every place is taken.
  state_->config.update([](records::Config& config) {
    records::Room& room = config.rooms.at(0);
    room.agentId = "agente-da-sala-1";
    room.host = "127.0.0.1";
    room.via = tvm::records::Via::Agent;
  });
  AgentLinkOptions options;
  options.max_unapproved = 2;
  options.hello_timeout = 1h;  // the quiet ones stay until the test lets go
  serve(options);
  ::testing::internal::CaptureStderr();
  // Awaiting their hellos, more than the places: the upgrades go through.
  std::vector<net::WsConnection> quiet;
  // Three links that never say hello take none of the two places.
  for (int i = 0; i < 3; ++i) quiet.push_back(connect());
  net::WsConnection first = connect();
  ASSERT_EQ(hello(first, "agente-espera-1"), "pending");
  net::WsConnection second = connect();
  ASSERT_EQ(hello(second, "agente-espera-2"), "pending");

  // Past the places the session ends (a "pending" the writer got out
  // before it was stopped may come first) and its entry goes with it.
  net::WsConnection third = connect();
  send(third, hello_text("agente-espera-3"));
  net::WsEvent event = next(third);
  // The pending answer is skipped if it arrives before the end.
  if (text_of(event).find(R"("t":"pending")") != std::string::npos) event = next(third);
  EXPECT_TRUE(ended(event));
  ASSERT_TRUE(collector_->wait_ends(1));
  EXPECT_FALSE(agent("agente-espera-3"));

  // The room's own agent is welcomed while every place is taken.
  net::WsConnection bound = connect();
  ASSERT_EQ(hello(bound, "agente-da-sala-1"), "welcome");
  barrier(bound);

  // A pending session that ends frees its place for the next one.
  close(first, 1);
  net::WsConnection fourth = connect();
  ASSERT_EQ(hello(fourth, "agente-espera-4"), "pending");
  barrier(fourth);
  EXPECT_TRUE(agent("agente-espera-4"));

  // Approved, a pending agent gives its place up at its next message.
  ASSERT_TRUE(approve("agente-espera-2"));
  EXPECT_EQ(records::json::parse_document(next_text(second))->value("t", ""), "welcome");
  barrier(second);
  net::WsConnection fifth = connect();
  ASSERT_EQ(hello(fifth, "agente-espera-5"), "pending");
  barrier(fifth);
  EXPECT_TRUE(agent("agente-espera-5"));

  const std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t warnings = 0;
  for (auto at = log.find("[WARN] agentes demais"); at != std::string::npos;
       at = log.find("[WARN] agentes demais", at + 1)) {
    ++warnings;
  }
  // Only the one turned-away session logs the warning, naming its address.
  EXPECT_EQ(warnings, 1U) << log;
  EXPECT_NE(
      log.find("agentes demais aguardando aprova\xC3\xA7\xC3\xA3o; conex\xC3\xA3o de 127.0.0.1 encerrada"),
      std::string::npos)
      << log;
}

// The new key is 6 characters from A–Z and 2–9, saved in memory and on disk, and audited. Only the
// new key welcomes an agent.
TEST_F(AgentLinkTest, PairingKeyIsRenewed) {
  serve();
  const auto renewed = post_json("/api/agents/key", "");
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->status, 200);
  const Document reply = body_of(*renewed);
  const std::string key = reply.value("key", "");
  ASSERT_EQ(key.size(), 6U);
  EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '9');
  })) << key;
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(state_->config.copy().settings.agentKey, key);
  EXPECT_EQ(config_on_disk()->settings.agentKey, key);
  const auto rows = audit();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().actor, "Operador");
  EXPECT_EQ(rows.front().action, "agentes");
  EXPECT_EQ(rows.front().detail, "chave de pareamento regenerada");

  // The old key admits no one any more.
  net::WsConnection ws = connect();
  EXPECT_EQ(hello(ws, "agente-chave-velha", kKey), "pending");
  net::WsConnection fresh = connect();
  EXPECT_EQ(hello(fresh, "agente-chave-nova", key), "welcome");
}

TEST(PairingKey, SixCharactersOfTheUpperCaseAlphabet) {
  // 200 draws, so a key generator that sometimes strays outside the alphabet is likely caught.
  for (int i = 0; i < 200; ++i) {
    const std::string key = hub::new_pairing_key();
    ASSERT_EQ(key.size(), 6U);
    for (const char c : key) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '9')) << key;
  }
}

// Through the central's real evaluation thread: a sample becomes room state.
class NoAlerts : public engine::AlertSink {
 public:
  // Drops every alert, as only room state is checked here.
  void queue(engine::QueuedAlert /*alert*/) override {}
};

// The evaluator runs room_evaluation before handing the sample to the collector, so once
// wait_samples returns, the room's state is already written.
TEST_F(AgentLinkTest, ASampleBecomesRoomStateThroughTheEvaluation) {
  state_->config.update([](records::Config& config) { config.mode = tvm::records::Mode::Real; });
  NoAlerts alerts;
  const engine::Evaluator::Evaluation evaluate = engine::room_evaluation(*state_, alerts);
  engine::Evaluator evaluator([&](std::uint32_t room, records::Sample sample) {
    evaluate(room, sample);
    collector_->add(room, std::move(sample));
  });
  serve(AgentLinkOptions(), [&evaluator](std::uint32_t room, records::Sample sample) {
    evaluator.post(room, std::move(sample));
  });
  net::WsConnection ws = connect();
  ASSERT_EQ(hello(ws, "agente-real-001", kKey), "welcome");
  const std::uint32_t room = *agent("agente-real-001")->roomId;
  send(ws, status_text("Camera 2"));
  ASSERT_TRUE(collector_->wait_samples(1));
  const auto runtime = state_->rooms.runtime(room);
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->rec.word(), "on");
  EXPECT_EQ(runtime->program, "Camera 2");
  EXPECT_EQ(runtime->conn, records::Conn::Online);
  // The link is dropped and the server stopped before the evaluator, so the sink no longer posts
  // into an evaluator that has stopped.
  ws = net::WsConnection();
  stop();
  evaluator.stop();
}

}  // namespace
}  // namespace tvm::server
