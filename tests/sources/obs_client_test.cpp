// The OBS client against a scripted OBS on our WebSocket server: the
// authentication string, the opening exchange and its failures, requests,
// replies and meter events.

#include "sources/obs_client.h"

#include "runtime/runtime_test_util.h"
#include "sources/obs_test_util.h"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tvm::sources {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using records::json::Document;
using runtime::testing::within;
using testing::Seen;

// Long enough that only a fault reaches them: the cases that time out on
// purpose pass their own, shorter timings.
constexpr ObsTimings kQuick{2'000ms * runtime::testing::kSlowdown, 2'000ms * runtime::testing::kSlowdown,
                            2'000ms * runtime::testing::kSlowdown};

// ---- pure parts ---------------------------------------------------------------------

TEST(ObsAuthResponse, FollowsThePublishedConstruction) {
  // One password, salt and challenge triple with the authentication string it must give; the last
  // row checks that all three may be empty.
  struct Case {
    const char* password;
    const char* salt;
    const char* challenge;
    const char* expected;
  };
  // Expected values computed independently (Python hashlib + base64).
  const Case cases[] = {
      {"pelut", "Zk4wQnR5dHJx", "ABCDEFGHJKLMNPQRSTUV", "PUfip4iqs6RTHKXx4PTkJEq8ymsvjcxGboySOhyHLmo="},
      {"senha \xc3\xa7\xc3\xa3", "sal", "desafio", "YJb6ZTry0Vw4InH7ZOps5AHpaGZPL8MMQi+aV42cA5g="},
      {"", "", "", "XEB0z23rR/W2r5xf4+C70OQrlZb+iKxU1ca275h+DyA="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    // The string depends only on the three inputs, so no connection is needed.
    EXPECT_EQ(obs_auth_response(c.password, c.salt, c.challenge), c.expected);
  }
}

// Each input's inputLevelsMul is a list of channels. The peak of a channel is its element at index
// 1. The first channel is left and the second is right, and the highest value per side across
// inputs wins.
TEST(FoldObsMeters, TakesTheHighestPeakPerSide) {
  struct Case {
    const char* event_data;
    double left;
    double right;
  };
  // Tracing the first row: input one is mono with a peak of 0.5 on both sides, and input two gives
  // 0.2 left and 0.3 right, so the result is max(0.5, 0.2) = 0.5 and max(0.5, 0.3) = 0.5. In the
  // row [[0.7],[0,1]], the left channel has no index 1 and counts as 0, while the integer 1 is the
  // right peak. In the row with "0.9", the string counts as 0 and the third channel is ignored,
  // which gives 0.0 and 0.25.
  const Case cases[] = {
      // A mono input counts on both sides.
      {R"({"inputs":[{"inputLevelsMul":[[0.1,0.5,0.6]]},{"inputLevelsMul":[[0.0,0.2,0.2],[0.0,0.3,0.3]]}]})",
       0.5, 0.5},
      {R"({"inputs":[]})", 0.0, 0.0},
      {R"({})", 0.0, 0.0},
      {R"({"inputs":{"inputLevelsMul":[[0.1,0.9]]}})", 0.0, 0.0},
      // Unusable inputs and channels count as nothing or 0; integers are peaks too.
      {R"({"inputs":[{"inputLevelsMul":"x"},{"name":"a"},{"inputLevelsMul":[]},{"inputLevelsMul":[[0.7],[0,1]]}]})",
       0.0, 1.0},
      {R"({"inputs":[{"inputLevelsMul":[[0.1,"0.9"],[0.2,0.25,0.3],[0.0,0.99,0.99]]}]})", 0.0, 0.25},
      {R"({"inputs":[{"inputLevelsMul":[[0,0.4],[0,0.1]]},{"inputLevelsMul":[[0,0.2],[0,0.3]]}]})", 0.4, 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event_data);
    // fold_obs_meters returns the two side peaks, unpacked here by position.
    const auto [left, right] = fold_obs_meters(testing::parse(c.event_data));
    EXPECT_DOUBLE_EQ(left, c.left);
    EXPECT_DOUBLE_EQ(right, c.right);
  }
}

// ---- against a scripted server ------------------------------------------------------

// What a test learns from its client.
struct Facts {
  // Copies of what the client exposes, so a test can check them after the client is gone.
  std::string obsVersion;
  std::string obsWebSocketVersion;
  std::uint64_t requestCounter = 0;
};

Facts facts_of(const ObsClient& client) {
  return {client.obsVersion(), client.obsWebSocketVersion(), client.requestCounter()};
}

// The scripted url is passed as the host with port 4455. Because the url carries its own port, the
// port written in the url is the one used. Any connect failure is passed on with its text
// unchanged.
asio::awaitable<Result<Facts>> connect_and_leave(std::string url, std::string password, ObsTimings timings) {
  auto client = co_await connect_obs(url, 4455, false, password, timings);
  if (!client.ok()) co_return make_error(client.error());
  co_return facts_of(*client);
}

// Answers only GetVersion; the empty Document returned for any other type means no answer at all.
Document answer_version(const Document& request) {
  if (request["d"]["requestType"] == "GetVersion") {
    return testing::reply_to(request, true, {{"obsVersion", "31.0.2"}, {"obsWebSocketVersion", "5.5.4"}});
  }
  return Document();
}

// Adds a server that accepts one link and runs the whole identified exchange with a given
// responder.
class ObsClientTest : public testing::ScriptedObsTest {
 protected:
  asio::awaitable<void> identified_server(Seen& seen, testing::Responder respond, bool with_auth = false) {
    net::WsLink link = co_await accept();
    co_await testing::serve_identified(link, seen, std::move(respond), with_auth);
  }
};

TEST_F(ObsClientTest, IdentifiesWithOrWithoutAuthenticationAsHelloAsks) {
  const std::string url = serve_scripted();
  struct Case {
    bool hello_auth;
    const char* password;
    const char* identify;
  };
  // Built with the same function the client uses, so the Identify is expected to carry exactly
  // this string when Hello asks for authentication.
  const std::string auth = obs_auth_response("segredo", "sal", "desafio");
  // The third row leaves identify empty because its expected text is built from auth further down.
  const Case cases[] = {
      // No authentication asked: none sent, whatever the password.
      {false, "segredo", R"({"d":{"eventSubscriptions":65536,"rpcVersion":1},"op":1})"},
      {false, "", R"({"d":{"eventSubscriptions":65536,"rpcVersion":1},"op":1})"},
      {true, "segredo", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identify);
    Seen seen;
    auto facts = run_both(identified_server(seen, answer_version, c.hello_auth),
                          connect_and_leave(url, c.password, kQuick));
    ASSERT_TRUE(facts.ok()) << facts.error();
    EXPECT_EQ(facts->obsVersion, "31.0.2");
    EXPECT_EQ(facts->obsWebSocketVersion, "5.5.4");
    // Only GetVersion is sent while connecting, so the counter is 1.
    EXPECT_EQ(facts->requestCounter, 1u);
    const std::string expected =
        c.hello_auth
            ? fmt::format(
                  R"({{"d":{{"authentication":"{}","eventSubscriptions":65536,"rpcVersion":1}},"op":1}})",
                  auth)
            : std::string(c.identify);
    EXPECT_EQ(seen.identify, expected);
    ASSERT_EQ(seen.requests.size(), 1u);
    // The first request id ends in 1, matching the counter above.
    EXPECT_EQ(seen.requests[0], R"({"d":{"requestId":"kpw1","requestType":"GetVersion"},"op":6})");
  }
}

// A GetVersion refusal does not fail the connection. obsVersion stays empty, yet
// obsWebSocketVersion is still set, so that version is not taken from the GetVersion reply.
TEST_F(ObsClientTest, AGetVersionThatFailsStillGivesAClient) {
  const std::string url = serve_scripted();
  Seen seen;
  auto refuse = [](const Document& request) { return testing::reply_to(request, false); };
  auto facts = run_both(identified_server(seen, refuse), connect_and_leave(url, "x", kQuick));
  ASSERT_TRUE(facts.ok()) << facts.error();
  EXPECT_EQ(facts->obsVersion, "");
  EXPECT_EQ(facts->obsWebSocketVersion, "5.5.4");
}

// How the scripted server behaves during the opening exchange.
enum class Opening {
  kAuthHello,           // asks for authentication, then waits for what comes
  kFractionalOp,        // Hello with "op" 0.0
  kNoOp,                // Hello without "op"
  kTextOp,              // "op" "0"
  kIdentifyFirst,       // op 1 first
  kNotJson,             // a text that is not JSON
  kClose4008,           // close 4008 with a reason
  kCloseWithoutCode,    // close frame without a code
  kClose4009,           // close 4009 (the protocol's failed authentication)
  kSilent,              // says nothing
  kDropped,             // drops the connection without a close frame
  kEventForIdentified,  // answers Identify with an event
  kRejectIdentify,      // answers Identify with close 4009
};

// One opening behaviour with the password to connect with and the exact error text the client must
// return.
struct OpeningCase {
  Opening opening;
  const char* password;
  std::string error;
};

class ObsOpeningTest : public ObsClientTest {
 protected:
  // Plays one opening from the enum on a freshly accepted link, then records any text the client
  // sends until the link ends.
  asio::awaitable<void> opening_server(Opening opening, Seen& seen) {
    net::WsLink link = co_await accept();
    switch (opening) {
      case Opening::kAuthHello:
        co_await testing::send_json(link, testing::hello_message(true));
        break;
      case Opening::kFractionalOp:
        (void)co_await link.send_text(R"({"d":{"obsWebSocketVersion":"5.5.4"},"op":0.0})");
        break;
      case Opening::kNoOp:
        (void)co_await link.send_text(R"({"d":{"obsWebSocketVersion":"5.5.4"}})");
        break;
      case Opening::kTextOp:
        (void)co_await link.send_text(R"({"d":{},"op":"0"})");
        break;
      case Opening::kIdentifyFirst:
        (void)co_await link.send_text(R"({"d":{},"op":1})");
        break;
      case Opening::kNotJson:
        (void)co_await link.send_text("{oops");
        break;
      case Opening::kClose4008:
        (void)co_await link.close(4008, "Sess\xc3\xa3o expirada");
        break;
      case Opening::kCloseWithoutCode:
        (void)co_await link.close_without_code();
        break;
      case Opening::kClose4009:
        (void)co_await link.close(4009, "Authentication failed.");
        break;
      case Opening::kSilent:
        break;
      case Opening::kDropped:
        // The link is cut without a close frame; co_return skips the recording loop, since no link
        // is left to read.
        drop_latest();
        co_return;
      case Opening::kEventForIdentified:
      case Opening::kRejectIdentify: {
        co_await testing::send_json(link, testing::hello_message(false));
        // The Identify is recorded even in the failing cases, so a test can inspect it.
        std::optional<std::string> identify = co_await testing::next_text(link);
        if (identify) seen.identify = *identify;
        if (opening == Opening::kRejectIdentify) {
          (void)co_await link.close(4009, "Authentication failed.");
        } else {
          // An event where Identified is expected; the client must treat this as a refusal, not
          // skip it.
          co_await testing::send_json(link, testing::meters_event(Document::array()));
        }
        break;
      }
    }
    // Whatever the client sends next, until it goes.
    while (std::optional<std::string> text = co_await testing::next_text(link))
      seen.requests.push_back(*text);
  }
};

// Each opening failure must produce its own operator text, and no request may follow it.
TEST_F(ObsOpeningTest, FailuresOfTheOpeningExchangeGiveTheOperatorsTexts) {
  const std::string url = serve_scripted();
  // Invalid JSON is reported with the JSON parser's own error text, so the expected value is taken
  // from the parser, not written out.
  const std::string not_json = records::json::parse_document("{oops").error().text();
  const OpeningCase cases[] = {
      {Opening::kAuthHello, "", "OBS exige senha do WebSocket \xe2\x80\x94 configure na sala"},
      {Opening::kFractionalOp, "x", "handshake OBS inesperado"},
      {Opening::kNoOp, "x", "handshake OBS inesperado"},
      {Opening::kTextOp, "x", "handshake OBS inesperado"},
      {Opening::kIdentifyFirst, "x", "handshake OBS inesperado"},
      {Opening::kNotJson, "x", not_json},
      {Opening::kClose4008, "x", "OBS fechou a conex\xc3\xa3o: 4008 Sess\xc3\xa3o expirada"},
      // Without a code the close text is empty: the text ends in a blank.
      {Opening::kCloseWithoutCode, "x", "OBS fechou a conex\xc3\xa3o: "},
      {Opening::kClose4009, "x", "senha do OBS WebSocket incorreta"},
      {Opening::kSilent, "x", "OBS n\xc3\xa3o respondeu ao handshake"},
      {Opening::kDropped, "x", "conex\xc3\xa3o OBS encerrada"},
      {Opening::kEventForIdentified, "x", "OBS recusou identifica\xc3\xa7\xc3\xa3o"},
      {Opening::kRejectIdentify, "x", "senha do OBS WebSocket incorreta"},
  };
  // The 1 s middle timing is the wait for Hello, which bounds how long the kSilent case takes.
  const ObsTimings short_wait{2'000ms, 1'000ms, 2'000ms};
  for (const OpeningCase& c : cases) {
    SCOPED_TRACE(c.error);
    Seen seen;
    auto facts = run_both(opening_server(c.opening, seen), connect_and_leave(url, c.password, short_wait));
    ASSERT_FALSE(facts.ok());
    EXPECT_EQ(facts.error(), c.error);
    // A failed opening never gets as far as a request.
    EXPECT_TRUE(seen.requests.empty()) << seen.requests.front();
  }
}

// Sends `pings` pings 40 ms apart before anything else, then runs the normal identified exchange
// with GetVersion answered.
asio::awaitable<void> pings_then_hello(net::WsLink link, Seen& seen, int pings) {
  for (int i = 0; i < pings; ++i) {
    co_await runtime::sleep_for(40ms);
    (void)co_await link.send_ping("oi");
  }
  co_await testing::serve_identified(link, seen, answer_version);
}

class ObsPingTest : public ObsClientTest {
 protected:
  asio::awaitable<void> server(Seen& seen, int pings) {
    net::WsLink link = co_await accept();
    co_await pings_then_hello(link, seen, pings);
  }
};

// With a 400 ms Hello wait, success is only possible if each ping restarts that wait.
TEST_F(ObsPingTest, PingsBeforeHelloRestartTheWait) {
  const std::string url = serve_scripted();
  Seen seen;
  // Twenty pings 40 ms apart keep a 400 ms wait going for 800 ms: twice the
  // wait, with room for a loaded machine to be late between two pings.
  auto facts = run_both(server(seen, 20), connect_and_leave(url, "x", {2'000ms, 400ms, 2'000ms}));
  ASSERT_TRUE(facts.ok()) << facts.error();
  // The version arrives, so the exchange after the pings completed fully.
  EXPECT_EQ(facts->obsVersion, "31.0.2");
}

// Passes secure=true and port 1 so that a scheme and port written in `host` can be seen to
// override both.
asio::awaitable<Result<Facts>> connect_secure_to_port_1(std::string host) {
  auto client = co_await connect_obs(host, 1, true, "x", kQuick);
  if (!client.ok()) co_return make_error(client.error());
  co_return facts_of(*client);
}

TEST_F(ObsClientTest, AddressTypedByTheOperatorWinsOverPortAndScheme) {
  const std::string url = serve_scripted();  // ws://127.0.0.1:port
  const std::string port = url.substr(url.rfind(':') + 1);
  {
    Seen seen;
    // ws:// written in the text beats secure=true; its port beats 1; the path is dropped.
    auto facts = run_both(identified_server(seen, answer_version),
                          connect_secure_to_port_1(fmt::format("ws://127.0.0.1:{}/obs/painel?x=1", port)));
    ASSERT_TRUE(facts.ok()) << facts.error();
  }
  // wss:// written in the text: a TLS opening, which a plain server fails.
  auto tls = run(within(connect_and_leave(fmt::format("WSS://127.0.0.1:{}", port), "x", kQuick)));
  ASSERT_FALSE(tls.ok());
  // The plain server cannot complete TLS, so connecting fails with the unreachable prefix.
  EXPECT_TRUE(tls.error().starts_with("OBS inacess\xc3\xadvel: ")) << tls.error();
}

// A port that was bound and then released gives a refused connection, with no server to script.
TEST_F(ObsClientTest, UnreachableObsIsReportedWithTheConnectionError) {
  std::uint16_t port = 0;
  {
    auto listener = net::bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    port = listener->port();
  }  // nothing listens there any more
  // A host:port text with no scheme.
  auto facts = run(within(connect_and_leave(fmt::format("127.0.0.1:{}", port), "x", kQuick)));
  ASSERT_FALSE(facts.ok());
  EXPECT_TRUE(facts.error().starts_with("OBS inacess\xc3\xadvel: ")) << facts.error();
  // The connection error may add at most 400 bytes after the prefix, which is room for 100
  // characters of up to four UTF-8 bytes each.
  EXPECT_LE(facts.error().size(), std::string("OBS inacess\xc3\xadvel: ").size() + 100 * 4);
}

// ---- requests -------------------------------------------------------------------------

Document answer_requests(const Document& request) {
  const std::string type = request["d"]["requestType"].get<std::string>();
  if (type == "GetVersion") return answer_version(request);
  // Without a comment, the failure shows as "GetStats: erro" in the results.
  if (type == "GetStats") return testing::reply_to(request, false);
  if (type == "GetRecordStatus")
    return testing::reply_to(request, false, Document(), "sem grava\xc3\xa7\xc3\xa3o");
  if (type == "GetInputList")
    return testing::reply_to(request, true, {{"echo", request["d"]["requestData"]}});
  // Success with no response data shows as "null".
  if (type == "GetSceneList") return testing::reply_to(request, true);
  return Document();  // no answer
}

struct RequestOutcomes {
  std::vector<std::string> results;  // value or "error: text", in order
  std::uint64_t requestCounter = 0;
};

// The 1 s last timing bounds the wait for GetHotkeyList, which is never answered.
asio::awaitable<RequestOutcomes> make_requests(std::string url) {
  RequestOutcomes out;
  auto client = co_await connect_obs(url, 4455, false, "x", {2'000ms, 2'000ms, 1'000ms});
  if (!client.ok()) co_return out;
  out.results.push_back(testing::show_reply(co_await send_obs_request(*client, "GetStats", Document())));
  out.results.push_back(
      testing::show_reply(co_await send_obs_request(*client, "GetRecordStatus", Document())));
  Document data = {{"inputKind", "ffmpeg"}};  // built outside co_await: g++ 12
  out.results.push_back(
      testing::show_reply(co_await send_obs_request(*client, "GetInputList", std::move(data))));
  out.results.push_back(testing::show_reply(co_await send_obs_request(*client, "GetSceneList", Document())));
  out.results.push_back(testing::show_reply(co_await send_obs_request(*client, "GetHotkeyList", Document())));
  out.results.push_back(testing::show_reply(co_await send_obs_request(*client, "GetSceneList", Document())));
  out.requestCounter = client->requestCounter();
  co_return out;
}

TEST_F(ObsClientTest, RequestsCarryGrowingIdsAndGiveResponseDataOrTheirFailure) {
  const std::string url = serve_scripted();
  Seen seen;
  RequestOutcomes out = run_both(identified_server(seen, answer_requests), make_requests(url));
  const std::vector<std::string> expected = {
      "error: GetStats: erro",
      "error: GetRecordStatus: sem grava\xc3\xa7\xc3\xa3o",
      R"({"echo":{"inputKind":"ffmpeg"}})",
      "null",
      "error: OBS n\xc3\xa3o respondeu GetHotkeyList",
      "null",  // the request after a time-out still works, with its own number
  };
  EXPECT_EQ(out.results, expected);
  // 7 = GetVersion plus the six requests made here, counting the one that timed out.
  EXPECT_EQ(out.requestCounter, 7u);
  const std::vector<std::string> sent = {
      R"({"d":{"requestId":"kpw1","requestType":"GetVersion"},"op":6})",
      R"({"d":{"requestId":"kpw2","requestType":"GetStats"},"op":6})",
      R"({"d":{"requestId":"kpw3","requestType":"GetRecordStatus"},"op":6})",
      R"({"d":{"requestData":{"inputKind":"ffmpeg"},"requestId":"kpw4","requestType":"GetInputList"},"op":6})",
      R"({"d":{"requestId":"kpw5","requestType":"GetSceneList"},"op":6})",
      R"({"d":{"requestId":"kpw6","requestType":"GetHotkeyList"},"op":6})",
      R"({"d":{"requestId":"kpw7","requestType":"GetSceneList"},"op":6})",
  };
  // The ids grow by one per request, and requestData appears only in the request that had data.
  EXPECT_EQ(seen.requests, sent);
}

// Holds the reply to kpw2 until kpw3 has arrived, then sends both: the late
// one first.
class ObsLateReplyTest : public ObsClientTest {
 protected:
  // Runs the handshake and answers GetVersion, then reads the next two requests before replying.
  // The reply to the first is sent first, after the client has already given up on it.
  asio::awaitable<void> server() {
    net::WsLink link = co_await accept();
    co_await testing::send_json(link, testing::hello_message(false));
    (void)co_await testing::next_text(link);
    co_await testing::send_json(link, testing::identified_message());
    const Document version = co_await testing::next_json(link);
    co_await testing::send_json(link, answer_version(version));
    const Document held = co_await testing::next_json(link);
    const Document next = co_await testing::next_json(link);
    const Document late = testing::reply_to(held, true, {{"late", true}});
    const Document fresh = testing::reply_to(next, true, {{"fresh", true}});
    co_await testing::send_json(link, late);
    co_await testing::send_json(link, fresh);
    // Drains until the client disconnects, so the link outlives both replies.
    while (co_await testing::next_text(link)) {
    }
  }
};

asio::awaitable<std::vector<std::string>> late_requests(std::string url) {
  std::vector<std::string> out;
  // The first reply is held until the second request arrives, so the first
  // always times out; the second is answered at once and the wait is long
  // enough for a loaded machine to deliver it.
  auto client = co_await connect_obs(url, 4455, false, "x", {2'000ms, 2'000ms, 2'000ms});
  if (!client.ok()) co_return out;
  out.push_back(testing::show_reply(co_await send_obs_request(*client, "GetStats", Document())));
  out.push_back(testing::show_reply(co_await send_obs_request(*client, "GetStats", Document())));
  // Still alive means the late reply was dropped without ending the connection.
  out.push_back(client->alive() ? "alive" : "dead");
  co_return out;
}

TEST_F(ObsLateReplyTest, AReplyAfterItsDeadlineIsDroppedWithoutEffect) {
  const std::string url = serve_scripted();
  const std::vector<std::string> expected = {"error: OBS n\xc3\xa3o respondeu GetStats", R"({"fresh":true})",
                                             "alive"};
  EXPECT_EQ(run_both(server(), late_requests(url)), expected);
}

// ---- meters and the end of the connection -----------------------------------------

class ObsEventsTest : public ObsClientTest {
 protected:
  // Identifies, then sends the events of `script` (a text per message; an
  // empty text sends a binary message) before each reply.
  asio::awaitable<void> server(std::vector<std::vector<std::string>> before_replies, bool close_after) {
    // For each entry of before_replies, reads one request, sends that entry's messages, and then
    // sends the reply. The first entry therefore goes with GetVersion.
    net::WsLink link = co_await accept();
    co_await testing::send_json(link, testing::hello_message(false));
    (void)co_await testing::next_text(link);
    co_await testing::send_json(link, testing::identified_message());
    for (const auto& events : before_replies) {
      const Document request = co_await testing::next_json(link);
      for (const std::string& event : events) {
        if (event.empty()) {
          (void)co_await link.send_binary(R"({"op":7})");
        } else {
          (void)co_await link.send_text(event);
        }
      }
      // Every reply carries the same data, including replies to GetStats, which is why a GetStats
      // result shows obsVersion.
      const Document reply = testing::reply_to(request, true, {{"obsVersion", "31.0.2"}});
      co_await testing::send_json(link, reply);
    }
    // With close_after, the server ends with a normal close (code 1000) right after its last reply
    // instead of waiting for the client.
    if (close_after) {
      (void)co_await link.close(1000);
    } else {
      while (co_await testing::next_text(link)) {
      }
    }
  }
};

// Meter readings in order, plus the time just before connecting, which serves as a lower bound for
// updatedAt.
struct MeterReadings {
  std::vector<ObsMeters> meters;
  std::optional<std::chrono::steady_clock::time_point> start;
};

// Reads meters once after connecting and again after each GetStats. Because the server sends each
// batch of events before its reply, each reading follows the events of the request just made.
asio::awaitable<MeterReadings> read_meters(std::string url, int requests) {
  MeterReadings out;
  out.start = std::chrono::steady_clock::now();
  auto client = co_await connect_obs(url, 4455, false, "x", kQuick);
  if (!client.ok()) co_return out;
  out.meters.push_back(client->meters());  // after GetVersion
  for (int i = 0; i < requests; ++i) {
    (void)co_await send_obs_request(*client, "GetStats", Document());
    out.meters.push_back(client->meters());
  }
  co_return out;
}

TEST_F(ObsEventsTest, MeterEventsAreFoldedAsTheyArriveAndOtherMessagesIgnored) {
  const std::string url = serve_scripted();
  const std::string spec_event = records::json::write_document(testing::meters_event(testing::parse(
      R"([{"inputLevelsMul":[[0.1,0.5,0.6]]},{"inputLevelsMul":[[0.0,0.2,0.2],[0.0,0.3,0.3]]}])")));
  const std::string empty_event = records::json::write_document(testing::meters_event(Document::array()));
  // Entry 0 goes before the GetVersion reply, and entries 1 to 3 go before the three GetStats
  // replies.
  const std::vector<std::vector<std::string>> script = {
      // Before GetVersion's reply: nothing yet.
      {},
      {spec_event},
      // Messages that change nothing: another event, a binary reply, a
      // fractional op, junk, a reply nobody waits for.
      {R"({"op":5,"d":{"eventType":"SceneChanged","eventData":{"inputs":[]}}})", "",
       R"({"op":5.0,"d":{"eventType":"InputVolumeMeters","eventData":{"inputs":[]}}})", "not json",
       R"({"op":7,"d":{"requestId":"kpw99","requestStatus":{"result":true}}})"},
      {empty_event},
  };
  MeterReadings out = run_both(server(script, false), read_meters(url, 3));
  ASSERT_EQ(out.meters.size(), 4u);
  // No event came before the GetVersion reply, so the reading is the default, with no updatedAt.
  EXPECT_EQ(out.meters[0], ObsMeters{});
  EXPECT_DOUBLE_EQ(out.meters[1].left, 0.5);
  EXPECT_DOUBLE_EQ(out.meters[1].right, 0.5);
  ASSERT_TRUE(out.meters[1].updatedAt.has_value());
  EXPECT_GE(*out.meters[1].updatedAt, *out.start);
  // Equal including updatedAt: nothing in the third batch folded, not even the InputVolumeMeters
  // event sent with op 5.0.
  EXPECT_EQ(out.meters[2], out.meters[1]);
  EXPECT_DOUBLE_EQ(out.meters[3].left, 0.0);
  EXPECT_DOUBLE_EQ(out.meters[3].right, 0.0);
  ASSERT_TRUE(out.meters[3].updatedAt.has_value());
  // The empty event still folds, giving zeros with a new stamp.
  EXPECT_GE(*out.meters[3].updatedAt, *out.meters[1].updatedAt);
}

// Makes one request, waits up to 2 s for the reader to notice the close, then makes another
// request and records the counter.
asio::awaitable<std::vector<std::string>> request_after_close(std::string url) {
  std::vector<std::string> out;
  auto client = co_await connect_obs(url, 4455, false, "x", kQuick);
  if (!client.ok()) co_return out;
  out.push_back(testing::show_reply(co_await send_obs_request(*client, "GetStats", Document())));
  // The server closes right after its reply; the reader sees it soon after.
  const auto limit = std::chrono::steady_clock::now() + 2s;
  while (client->alive() && std::chrono::steady_clock::now() < limit) co_await runtime::sleep_for(2ms);
  // Sent after the close, this request fails at once instead of waiting for a time-out.
  out.push_back(testing::show_reply(co_await send_obs_request(*client, "GetStats", Document())));
  out.push_back(std::to_string(client->requestCounter()));
  co_return out;
}

// Two replies are scripted, for GetVersion and GetStats, before the close. The counter is 2
// because the request after the close is not counted.
TEST_F(ObsEventsTest, AfterTheServerClosesRequestsFailAtOnceUncounted) {
  const std::string url = serve_scripted();
  const std::vector<std::string> expected = {R"({"obsVersion":"31.0.2"})",
                                             "error: conex\xc3\xa3o OBS perdida", "2"};
  EXPECT_EQ(run_both(server({{}, {}}, true), request_after_close(url)), expected);
}

}  // namespace
}  // namespace tvm::sources
