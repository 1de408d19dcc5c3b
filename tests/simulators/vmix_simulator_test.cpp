// The simulated vMix instance: its document, its switches, its HTTP routes
// and its TCP API.

#include "simulators/vmix_simulator.h"

#include "base/text.h"
#include "net/http_server.h"
#include "net/router.h"
#include "runtime/runtime_test_util.h"
#include "sources/vmix_xml.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvm::simulators {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fixed instant far past the steady clock's epoch that serves both as every instance's creation
// time and as the pinned clock in fixed_hooks, so each test's elapsed time is just the offset
// added to it.
const Clock::time_point kCreated = Clock::time_point{} + 1000h;

// Instance 1 as created, during its first second, both meters at 0.4375.
const std::string kGoldenDocument =
    "<vmix><version>28.0.0.42</version><edition>4K</edition><preset>C:\\Eventos\\Sala01.vmix</"
    "preset><inputs>\n"
    "<input key=\"k1\" number=\"1\" type=\"Capture\" title=\"CAM A \xc2\xb7 Palco\" state=\"Running\" "
    "position=\"0\" duration=\"0\" loop=\"False\">CAM A \xc2\xb7 Palco</input>\n"
    "<input key=\"k2\" number=\"2\" type=\"Capture\" title=\"CAM B \xc2\xb7 Plateia\" state=\"Running\">"
    "CAM B \xc2\xb7 Plateia</input>\n"
    "<input key=\"k3\" number=\"3\" type=\"SRT\" title=\"SRT Remoto\" state=\"Running\">SRT Remoto</input>\n"
    "<input key=\"k4\" number=\"4\" type=\"PowerPoint\" title=\"Slides &amp; Vinhetas\" state=\"Paused\">"
    "Slides</input></inputs>\n"
    "<overlays><overlay number=\"1\"/></overlays><preview>2</preview><active>1</active>"
    "<fadeToBlack>False</fadeToBlack>\n"
    "<recording duration=\"0\" "
    "filename1=\"C:\\Gravacoes\\sala01.mp4\">True</recording><external>False</external>\n"
    "<streaming channel1=\"False\" channel2=\"False\">False</streaming><playList>False</playList>"
    "<multiCorder>True</multiCorder><fullscreen>False</fullscreen>\n"
    "<audio><master volume=\"100\" muted=\"False\" meterF1=\"0.4375\" meterF2=\"0.4375\" "
    "headphonesVolume=\"74\"/></audio></vmix>";

// Only the creation time and the instance number are set; every switch keeps its SimulatorFlags
// default, which the control test's empty first step reports as rec and multi on, the rest off.
SimulatorFlags fresh_flags(std::uint16_t number = 1) {
  SimulatorFlags flags;
  flags.created_at = kCreated;
  flags.number = number;
  return flags;
}

// 0.4375 prints exactly at four decimals, so both meters in a document built with it are fixed
// text and the golden document can be compared byte for byte.
double fixed_meter() {
  return 0.4375;
}

// The clock always returns kCreated, so every document an instance built with these hooks serves
// is at elapsed zero (input 1 active, recording duration 0) and equals kGoldenDocument.
SimulatorHooks fixed_hooks(Clock::duration down_delay = 10s) {
  SimulatorHooks hooks;
  hooks.down_delay = down_delay;
  hooks.meter = fixed_meter;
  hooks.clock = [] { return kCreated; };
  return hooks;
}

// ---- the document ---------------------------------------------------------------

TEST(SimulatedVmixDocument, FirstDocumentOfInstanceOneIsPinned) {
  // 999 ms is still inside the first second, so the whole-second recording duration stays 0; the
  // size 1040 is also the number the TCP API puts in its header line.
  const std::string doc = build_simulated_vmix_xml(fresh_flags(), kCreated + 999ms, fixed_meter);
  EXPECT_EQ(doc.size(), 1040u);
  EXPECT_EQ(doc, kGoldenDocument);
}

// Each case starts from fresh flags for its instance number, applies one change, builds at
// kCreated plus the offset and checks that every listed fragment appears.
TEST(SimulatedVmixDocument, FollowsSwitchesClockAndInstanceNumber) {
  struct Case {
    const char* what;
    std::uint16_t number;
    void (*change)(SimulatorFlags&);
    Clock::duration elapsed;
    std::vector<std::string> contains;
  };
  auto none = [](SimulatorFlags&) {};
  // The active input alternates every 20 s: 19 999 ms gives 19 s and input 1, 20 s gives input 2,
  // 59 s is in the third span and gives input 1 again; a clock 5 s before creation reads as
  // duration 0; instance 1 is written 01, 10 and 123 as they are.
  const Case cases[] = {
      {"instance 10",
       10,
       none,
       0s,
       {"<preset>C:\\Eventos\\Sala10.vmix</preset>", "filename1=\"C:\\Gravacoes\\sala10.mp4\""}},
      {"instance 123", 123, none, 0s, {"Sala123.vmix", "sala123.mp4"}},
      {"end of first 20 s", 1, none, 19999ms, {"<active>1</active>", "<recording duration=\"19\""}},
      {"second 20 s", 1, none, 20s, {"<active>2</active>", "<recording duration=\"20\""}},
      {"third 20 s", 1, none, 59s, {"<active>1</active>", "<recording duration=\"59\""}},
      {"clock before creation", 1, none, -5s, {"<active>1</active>", "<recording duration=\"0\""}},
      {"streaming",
       1,
       [](SimulatorFlags& f) { f.stream = true; },
       0s,
       {"<streaming channel1=\"True\" channel2=\"False\">True</streaming>"}},
      {"recording off", 1, [](SimulatorFlags& f) { f.rec = false; }, 0s, {"sala01.mp4\">False</recording>"}},
      {"multicorder off",
       1,
       [](SimulatorFlags& f) { f.multi = false; },
       0s,
       {"<multiCorder>False</multiCorder>"}},
      {"silent",
       1,
       [](SimulatorFlags& f) { f.silent = true; },
       0s,
       {"meterF1=\"0.0000\" meterF2=\"0.0000\""}},
      {"down changes nothing in the document",
       1,
       [](SimulatorFlags& f) { f.down = true; },
       0s,
       {"sala01.mp4\">True</recording>"}},
  };
  // Building fresh flags per case keeps one case's switch from leaking into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatorFlags flags = fresh_flags(c.number);
    c.change(flags);
    const std::string doc = build_simulated_vmix_xml(flags, kCreated + c.elapsed, fixed_meter);
    for (const std::string& part : c.contains)
      EXPECT_NE(doc.find(part), std::string::npos) << part << "\n" << doc;
  }
}

TEST(SimulatedVmixDocument, MetersAreDrawnLeftThenRightAndNotWhileSilent) {
  int draws = 0;
  // The first draw goes to meterF1 and the second to meterF2; 0.79999 comes out as 0.8000, so the
  // value is rounded to four decimals, not cut.
  const MeterDraw meter = [&] { return ++draws == 1 ? 0.25 : 0.79999; };
  std::string doc = build_simulated_vmix_xml(fresh_flags(), kCreated, meter);
  EXPECT_NE(doc.find("meterF1=\"0.2500\" meterF2=\"0.8000\""), std::string::npos);
  EXPECT_EQ(draws, 2);

  SimulatorFlags silent = fresh_flags();
  silent.silent = true;
  doc = build_simulated_vmix_xml(silent, kCreated, meter);
  // A silent instance writes zero meters without calling the draw at all, so the count stays at
  // the two draws from the first document.
  EXPECT_EQ(draws, 2);
}

// Draws are checked against [0.1, 0.8), while the printed value may round up to exactly 0.8000,
// hence the upper bound of the document check is inclusive.
TEST(SimulatedVmixDocument, RandomMetersStayInTheirInterval) {
  for (int i = 0; i < 20000; ++i) {
    const double x = draw_master_meter();
    ASSERT_GE(x, 0.1);
    ASSERT_LT(x, 0.8);
  }
  const std::string doc = build_simulated_vmix_xml(fresh_flags());
  auto meter_at = [&](const char* name) {
    const std::size_t at = doc.find(name);
    EXPECT_NE(at, std::string::npos);
    // Skipping the name plus the two characters of =" leaves six characters such as 0.4375; the
    // point at position 1 proves a single digit before it.
    const std::string text = doc.substr(at + std::string(name).size() + 2, 6);
    EXPECT_EQ(text.find('.'), 1u) << text;
    return std::strtod(text.c_str(), nullptr);
  };
  for (const char* name : {"meterF1", "meterF2"}) {
    const double value = meter_at(name);
    EXPECT_GE(value, 0.1);
    EXPECT_LE(value, 0.8);
  }
}

TEST(SimulatedVmixDocument, ReadsBackWithTheVmixStateReader) {
  // The golden document must parse with the reader used for real vMix, including the escaped
  // ampersand in input 4's title attribute coming back as a plain &.
  Result<sources::VmixState> state = sources::parse_vmix_xml(kGoldenDocument);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(state->version, "28.0.0.42");
  EXPECT_EQ(state->edition, "4K");
  EXPECT_EQ(state->preset, "C:\\Eventos\\Sala01.vmix");
  ASSERT_EQ(state->inputs.size(), 4u);
  EXPECT_EQ(state->inputs[0].title, "CAM A \xc2\xb7 Palco");
  EXPECT_EQ(state->inputs[3].title, "Slides & Vinhetas");
  EXPECT_EQ(state->preview, 2u);
  EXPECT_EQ(state->active, 1u);
  EXPECT_EQ(state->recording, true);
  EXPECT_EQ(state->multiCorder, true);
  EXPECT_EQ(state->streaming, false);
  EXPECT_EQ(state->recordingAttrs["filename1"], "C:\\Gravacoes\\sala01.mp4");
  ASSERT_TRUE(state->master.has_value());
  EXPECT_EQ(state->master->volume, 100.0);
  EXPECT_EQ(state->master->meterF1, 0.4375);
}

// ---- the switches -------------------------------------------------------------------

TEST(SimulatorControl, AppliesSwitchesInTurnAndReportsThem) {
  struct Step {
    std::map<std::string, std::string> query;
    const char* report;
  };
  // A present key is set true only by exactly 1 or true, case-sensitively; any other value (TRUE,
  // empty, yes, 0, " 1") sets it false. Absent keys keep their value and unknown or differently
  // cased keys such as foo and Rec are ignored.
  const Step steps[] = {
      {{}, "rec=true multi=true stream=false silent=false down=false"},
      {{{"stream", "true"}}, "rec=true multi=true stream=true silent=false down=false"},
      {{{"rec", "TRUE"}}, "rec=false multi=true stream=true silent=false down=false"},  // case-sensitive
      {{{"rec", "1"}}, "rec=true multi=true stream=true silent=false down=false"},
      {{{"rec", ""}}, "rec=false multi=true stream=true silent=false down=false"},
      {{{"foo", "1"}, {"Rec", "1"}}, "rec=false multi=true stream=true silent=false down=false"},
      {{{"multi", "0"}, {"silent", "yes"}, {"down", "1"}},
       "rec=false multi=false stream=true silent=false down=true"},
      {{{"rec", "1"}, {"multi", "true"}, {"stream", " 1"}, {"silent", "1"}, {"down", "false"}},
       "rec=true multi=true stream=false silent=true down=false"},
  };
  // Steps run on one state, so each report shows the switches after all earlier steps.
  SimulatorState state(fresh_flags());
  for (const Step& step : steps) {
    EXPECT_EQ(state.apply_control(step.query), step.report);
  }
  const SimulatorFlags after = state.copy();
  EXPECT_EQ(after.created_at, kCreated);  // never touched by the control route
  EXPECT_EQ(after.number, 1);
}

TEST(SimulatorControl, FreshInstanceCountsFromOne) {
  // Index 9 yields number 10, the instance number being the index plus one; the creation time
  // comes from the hooks' clock.
  auto state = make_simulator_state(9, fixed_hooks());
  const SimulatorFlags flags = state->copy();
  EXPECT_EQ(flags.number, 10);
  EXPECT_EQ(flags.created_at, kCreated);
  EXPECT_TRUE(flags.rec && flags.multi);
  EXPECT_FALSE(flags.stream || flags.silent || flags.down);
}

// ---- loopback clients ----------------------------------------------------------------

struct Exchange {
  std::string received;
  boost::system::error_code end;  // how reading ended (eof for a clean close)
};

// Connects to 127.0.0.1:port, writes `bytes` (then half-closes when asked)
// and reads until the peer closes.
asio::awaitable<Exchange> exchange(std::uint16_t port, std::string bytes, bool half_close) {
  // No as_tuple here, so a failed connect throws out of the coroutine rather than returning an
  // empty exchange.
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), asio::use_awaitable);
  auto [wec, written] =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)written;
  (void)wec;  // a peer that cut us off shows in the read below
  boost::system::error_code ignored;
  // The half-close lets the server read end of input, which is how a last line without a line feed
  // gets processed and how a session with nothing to send back ends.
  if (half_close) socket.shutdown(tcp::socket::shutdown_send, ignored);
  Exchange out;
  std::string chunk(4096, '\0');
  // Reading goes on until any error, so received holds everything the peer sent before it closed
  // or reset.
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    out.received.append(chunk, 0, n);
    if (ec) {
      out.end = ec;
      break;
    }
  }
  co_return out;
}

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request with Connection: close, read until the server closes.
asio::awaitable<HttpAnswer> http_request(std::uint16_t port, std::string method, std::string target) {
  // Connection: close makes the server end the connection after one answer, which is what ends
  // exchange's read loop.
  Exchange ex = co_await exchange(
      port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", false);
  HttpAnswer answer;
  const std::size_t head_end = ex.received.find("\r\n\r\n");
  if (head_end == std::string::npos) co_return answer;
  const std::string head = ex.received.substr(0, head_end);
  answer.body = ex.received.substr(head_end + 4);
  // The status line starts with "HTTP/1.1 ", nine characters, so the three-digit code follows at
  // offset 9.
  answer.status = std::atoi(head.substr(9, 3).c_str());
  // The first CRLF ends the status line; each header runs from after one CRLF to the next, or to
  // the end of the head for the last.
  std::size_t line = head.find("\r\n");
  while (line != std::string::npos) {
    const std::size_t next = head.find("\r\n", line + 2);
    const std::string header =
        head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
    const std::size_t colon = header.find(':');
    // The value is taken after the colon and one space, and names are lower-cased so lookups such
    // as content-type match whatever case the server sends.
    answer.headers[base::ascii_lowercase(header.substr(0, colon))] = header.substr(colon + 2);
    line = next;
  }
  co_return answer;
}

// The documents of a TCP API stream: "XML {n}\r\n" then n bytes, repeated.
// Nothing when the bytes do not split that way.
std::optional<std::vector<std::string>> split_tcp_answers(std::string_view bytes) {
  // Example: "XML 4\r\nabcd" has eol 5 and n 4, needs at least 5 + 2 + 4 = 11 bytes, yields "abcd"
  // and leaves nothing; a stream cut short inside a document gives nullopt.
  std::vector<std::string> docs;
  while (!bytes.empty()) {
    const std::size_t eol = bytes.find("\r\n");
    if (eol == std::string_view::npos || bytes.substr(0, 4) != "XML ") return std::nullopt;
    const std::size_t n = std::stoul(std::string(bytes.substr(4, eol - 4)));
    if (bytes.size() < eol + 2 + n) return std::nullopt;
    docs.emplace_back(bytes.substr(eol + 2, n));
    bytes.remove_prefix(eol + 2 + n);
  }
  return docs;
}

// One instance started on free ports with fixed meters and clock.
class SimulatorInstanceTest : public runtime::testing::RuntimeTest {
 protected:
  // Both ports must come back non-zero; an ASSERT failing here returns only from start, and gtest
  // still counts the test as failed.
  void start(Clock::duration down_delay = 10s) {
    Result<SimulatorInstance> started =
        start_vmix_simulator_instance(*runtime_, 0, 0, 0, fixed_hooks(down_delay));
    ASSERT_TRUE(started.ok()) << started.error();
    instance_ = *started;
    ASSERT_NE(instance_.httpPort, 0);
    ASSERT_NE(instance_.tcpPort, 0);
  }

  HttpAnswer get(std::string target, std::string method = "GET") {
    return run(http_request(instance_.httpPort, std::move(method), std::move(target)));
  }

  SimulatorInstance instance_;
};

// ---- HTTP -------------------------------------------------------------------------------

TEST_F(SimulatorInstanceTest, HttpRoutesAnswerAsVmixDoes) {
  start();
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* content_type;  // null: not checked
    const char* body;          // null: the golden document
  };
  // /api and /api/ serve the same document, a Function query is answered but not acted on, HEAD
  // sends the headers without a body, other methods get 405 and any other path 404.
  const Case cases[] = {
      {"GET", "/api/", 200, "text/xml; charset=utf-8", nullptr},
      {"GET", "/api", 200, "text/xml; charset=utf-8", nullptr},
      {"GET", "/api/?Function=StartStreaming", 200, "text/xml; charset=utf-8", nullptr},
      {"HEAD", "/api/", 200, "text/xml; charset=utf-8", ""},
      {"GET", "/mock", 200, "text/plain; charset=utf-8",
       "rec=true multi=true stream=false silent=false down=false"},
      {"POST", "/api/", 405, nullptr, ""},
      {"DELETE", "/mock", 405, nullptr, ""},
      {"GET", "/", 404, nullptr, ""},
      {"GET", "/api/xml", 404, nullptr, ""},
      {"GET", "/status", 404, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpAnswer answer = get(c.target, c.method);
    EXPECT_EQ(answer.status, c.status);
    if (c.content_type) {
      EXPECT_EQ(answer.headers["content-type"], c.content_type);
    }
    EXPECT_EQ(answer.body, c.body ? std::string(c.body) : kGoldenDocument);
  }
  // The function call changed nothing.
  EXPECT_EQ(instance_.state->copy().stream, false);
}

// Query values are percent-decoded and plus is read as a space: %31 gives 1 and %74rue gives true,
// while tr+ue becomes "tr ue" and so turns multi off.
TEST_F(SimulatorInstanceTest, MockRouteDecodesItsQueryAndTheNextDocumentFollows) {
  start();
  EXPECT_EQ(get("/mock?stream=true").body, "rec=true multi=true stream=true silent=false down=false");
  EXPECT_NE(get("/api/").body.find("<streaming channel1=\"True\" channel2=\"False\">True</streaming>"),
            std::string::npos);
  EXPECT_EQ(get("/mock?rec=%31&multi=tr+ue&silent=%74rue").body,
            "rec=true multi=false stream=true silent=true down=false");
  EXPECT_NE(get("/api").body.find("meterF1=\"0.0000\" meterF2=\"0.0000\""), std::string::npos);
  // rec=0 turns recording off, foo is ignored, and the switches set by earlier requests stay as
  // they were.
  EXPECT_EQ(get("/mock?rec=0&foo=1").body, "rec=false multi=false stream=true silent=true down=false");
}

// A down instance still answers HTTP with status 200 and the normal document, but only after
// down_delay has passed.
TEST_F(SimulatorInstanceTest, DownInstanceAnswersHttpOnlyAfterTheDelay) {
  constexpr auto kDelay = 150ms;
  start(kDelay);
  EXPECT_EQ(get("/mock?down=1").body, "rec=true multi=true stream=false silent=false down=true");
  const auto began = Clock::now();
  const HttpAnswer answer = get("/api/");
  EXPECT_GE(Clock::now() - began, kDelay);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, kGoldenDocument);
  // The control route itself never waits, so the instance can be brought back.
  EXPECT_EQ(get("/mock?down=0").body, "rec=true multi=true stream=false silent=false down=false");
}

// ---- TCP API --------------------------------------------------------------------------------

TEST_F(SimulatorInstanceTest, TcpApiAnswersEachXmlLine) {
  start();
  struct Case {
    const char* what;
    std::string sent;
    std::size_t answers;
  };
  // Lines are trimmed of blanks and matched without regard to case; a bare line feed ends a line;
  // other commands get no answer. The cap counts the line feed: kMaxTcpCommandLine - 1 characters
  // plus the feed is accepted, one more character ends the session before the following XML line.
  const Case cases[] = {
      {"plain", "XML\r\n", 1},
      {"lower case, bare line feed", "xml\n", 1},
      {"blanks around", "  XML  \r\n", 1},
      {"mixed case", "Xml\r\n", 1},
      {"tab and ideographic space", "\tXML\xe3\x80\x80\r\n", 1},
      {"other commands ignored", "XMLS\r\nXML 1\r\nFUNCTION Cut\r\n", 0},
      {"ignored then asked", "\r\nXMLS\r\nXML\r\n", 1},
      {"two on one connection", "XML\r\nXML\r\n", 2},
      {"last line ended by the stream", "XML\r\nXML", 2},
      {"invalid UTF-8 ends the connection", "XML\r\n\xff\xfe\r\nXML\r\n", 1},
      {"a line of exactly the cap", std::string(kMaxTcpCommandLine - 1, 'a') + "\nXML\n", 1},
      {"a line past the cap ends the connection", std::string(kMaxTcpCommandLine, 'a') + "\nXML\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Half-closing after each case's bytes lets the session end once the server has answered every
    // line it accepts.
    const Exchange ex = run(exchange(instance_.tcpPort, c.sent, true));
    const auto docs = split_tcp_answers(ex.received);
    // An ASSERT inside the loop stops the whole test at the first case whose bytes do not split
    // into documents.
    ASSERT_TRUE(docs.has_value()) << ex.received.substr(0, 200);
    ASSERT_EQ(docs->size(), c.answers);
    for (const std::string& doc : *docs) EXPECT_EQ(doc, kGoldenDocument);
  }
}

TEST_F(SimulatorInstanceTest, TcpAnswerIsHeaderLineThenDocument) {
  start();
  const Exchange ex = run(exchange(instance_.tcpPort, "XML\r\n", true));
  // The answer is exactly the header with the document's byte count, then the document; eof shows
  // the server closed cleanly after the half-close.
  EXPECT_EQ(ex.received, "XML 1040\r\n" + kGoldenDocument);
  EXPECT_EQ(ex.end, asio::error::eof);
}

TEST_F(SimulatorInstanceTest, TcpCutsOffALineOverTheCapWithoutWaitingForItsEnd) {
  start();
  // No line feed and no half-close: the session must end on its own.
  const Exchange ex = run(exchange(instance_.tcpPort, std::string(kMaxTcpCommandLine + 1, 'X'), false));
  EXPECT_EQ(ex.received, "");
  // Closing a socket with unread bytes still pending can reach the client as a reset instead of a
  // clean end of stream, so both are accepted.
  EXPECT_TRUE(ex.end == asio::error::eof || ex.end == asio::error::connection_reset) << ex.end.message();
}

TEST_F(SimulatorInstanceTest, DownInstanceClosesTcpInsteadOfAnswering) {
  start();
  // Setting down through the control route keeps the HTTP side reachable while the TCP API stops
  // answering.
  EXPECT_EQ(get("/mock?down=true").status, 200);
  // Without a half-close: only the simulator can end this exchange.
  const Exchange ex = run(exchange(instance_.tcpPort, "XML\r\n", false));
  EXPECT_EQ(ex.received, "");
  EXPECT_EQ(ex.end, asio::error::eof);
  // Other commands still get nothing and keep the connection open until the
  // client leaves.
  EXPECT_EQ(run(exchange(instance_.tcpPort, "XMLS\r\n", true)).received, "");
}

TEST_F(SimulatorInstanceTest, SecondInstanceOnAPortInUseFails) {
  start();
  // Starting a second instance on the first instance's TCP port must fail, with an error that
  // names the port.
  Result<SimulatorInstance> clash = start_vmix_simulator_instance(*runtime_, 1, 0, instance_.tcpPort);
  ASSERT_FALSE(clash.ok());
  EXPECT_NE(clash.error().find(std::to_string(instance_.tcpPort)), std::string::npos) << clash.error();
  // The first instance is unharmed.
  EXPECT_EQ(get("/api/").status, 200);
}

}  // namespace
}  // namespace tvm::simulators
