// The central's client of a room agent: identity check, token header, status
// texts, strict JSON reading, the body cap and the file query.

#include "sources/agent_client.h"

#include "net/http_client.h"
#include "net/http_server.h"
#include "net/query_string.h"
#include "net/raw_http_fixture.h"
#include "net/router.h"
#include "runtime/runtime_test_util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvm::sources {
namespace {

using namespace std::chrono_literals;
using records::AgentFile;
using records::AgentStatus;

// The text the client puts before the JSON reader's message when a body fails to decode.
constexpr std::string_view kDecodePrefix = "error decoding response body: ";

bool starts_with(const std::string& text, std::string_view prefix) {
  // rfind starting at position 0 can match only at the start of the text, so this is a prefix
  // test; an empty prefix always matches.
  return text.rfind(prefix, 0) == 0;
}

struct SeenRequest {
  std::string method;
  std::string path;
  std::string query_string;
  std::map<std::string, std::string> query;
  std::optional<std::string> token;
};

// A stand-in agent on 127.0.0.1: answers every path with the reply set by
// the test and remembers what it was asked.
class AgentClientTest : public runtime::testing::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    auto router = std::make_shared<net::Router>();
    // The request is recorded and the reply copied under the lock, and any delay runs after the
    // lock is released, so reply() and seen() on the test thread never wait behind a slow answer.
    router->set_fallback([this](net::Request& request) -> boost::asio::awaitable<net::Response> {
      std::chrono::milliseconds delay{0};
      net::Response reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The request is recorded before any delay, so a request the client gives up on still
        // shows up in seen().
        seen_.push_back(SeenRequest{request.method, request.path, request.query_string, request.query,
                                    request.header("x-agent-token")});
        reply = reply_;
        delay = delay_;
      }
      if (delay.count() > 0) co_await runtime::sleep_for(delay);
      co_return reply;
    });
    auto listener = net::bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    port_ = listener->port();
    server_ = runtime::spawn(*runtime_, net::serve(std::move(*listener), std::move(router)));
    client_ = std::make_unique<net::HttpClient>(runtime_->io_context());
  }

  void TearDown() override {
    // The server is cancelled and the client destroyed before the base TearDown tears down the
    // runtime they both use.
    server_.cancel();
    client_.reset();
    RuntimeTest::TearDown();
  }

  // Sets the reply used for every request that follows, until the next call; the body is sent as
  // JSON with the given status.
  void reply(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = net::Response::json(status, std::move(body));
    delay_ = delay;
  }

  // Returns a copy, so the caller can inspect it without holding the lock while the server keeps
  // recording.
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  Result<AgentStatus> status(std::string host, std::string token = "",
                             std::chrono::milliseconds timeout = kAgentRequestTimeout) {
    return run(fetch_agent_status(*client_, std::move(host), port_, std::move(token), timeout));
  }

  Result<AgentFile> file(std::string path, std::string token = "") {
    return run(fetch_agent_file(*client_, "127.0.0.1", port_, std::move(token), std::move(path)));
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<net::HttpClient> client_;

 private:
  runtime::TaskHandle<Result<void>> server_;
  std::mutex mutex_;
  // The default reply is a 200 carrying the identity, so tests that never call reply() get a
  // success.
  net::Response reply_ = net::Response::json(200, R"({"agent":"tarvo-vondra-agent"})");
  std::chrono::milliseconds delay_{0};
  std::vector<SeenRequest> seen_;
};

TEST_F(AgentClientTest, StatusRepliesAreReadStrictlyAndMustComeFromAnAgent) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    const char* error;  // null: success; ends with ':' for the decoding error (prefix checked)
  };
  const Case cases[] = {
      {"identity only", 200, R"({"agent":"tarvo-vondra-agent"})", nullptr},
      {"array form", 200, R"(["tarvo-vondra-agent","1.4.0","sala-01",12.5])", nullptr},
      {"unknown members skipped", 200, R"({"x":{"a":[1,{}]},"agent":"tarvo-vondra-agent","y":[null]})",
       nullptr},
      {"white space around", 200, " \r\n\t{\"agent\":\"tarvo-vondra-agent\",\"netTxMbps\":null}\n ", nullptr},
      {"status 299", 299, R"({"agent":"tarvo-vondra-agent"})", nullptr},
      {"identity in upper case", 200, R"({"agent":"TARVO-VONDRA-AGENT"})", "resposta não é do agente TARVO"},
      {"identity missing", 200, R"({"cpu":3})", "resposta não é do agente TARVO"},
      {"identity with a blank", 200, R"({"agent":"tarvo-vondra-agent "})", "resposta não é do agente TARVO"},
      {"status 300", 300, R"({"agent":"tarvo-vondra-agent"})", "agente HTTP 300"},
      {"status 401", 401, "", "agente HTTP 401"},
      {"status 500", 500, "not json", "agente HTTP 500"},
      {"files null", 200, R"({"agent":"tarvo-vondra-agent","files":null})", "error decoding response body:"},
      {"battery past 8 bits", 200, R"({"agent":"tarvo-vondra-agent","batteryPct":300})",
       "error decoding response body:"},
      {"member twice", 200, R"({"agent":"tarvo-vondra-agent","agent":"tarvo-vondra-agent"})",
       "error decoding response body:"},
      {"text after the value", 200, R"({"agent":"tarvo-vondra-agent"} x)", "error decoding response body:"},
      {"empty body", 200, "", "error decoding response body:"},
      {"not JSON", 200, "<html></html>", "error decoding response body:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reply(c.status, c.body);
    const Result<AgentStatus> got = status("127.0.0.1");
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << got.error();
      // The identity must match kAgentIdentity in every accepted form, including the array form,
      // where it comes from the first element.
      EXPECT_EQ(got->agent, kAgentIdentity);
      continue;
    }
    ASSERT_FALSE(got.ok());
    const std::string expected = c.error;
    // An expectation ending in ':' marks a decoding error, and only its prefix is compared, since
    // the rest is the reader's own text.
    if (expected.back() == ':') {
      EXPECT_TRUE(starts_with(got.error(), kDecodePrefix)) << got.error();
      EXPECT_GT(got.error().size(), kDecodePrefix.size()) << "the reader's message is carried";
    } else {
      EXPECT_EQ(got.error(), expected);
    }
  }
}

// A null netRxMbps must stay an empty optional instead of turning into 0, and the other members
// must keep the values that were sent.
TEST_F(AgentClientTest, StatusKeepsEveryFigureAsSent) {
  reply(200,
        R"({"agent":"tarvo-vondra-agent","version":"0.0.1","cpu":97.5,"uptimeS":12,)"
        R"("files":[{"path":"D:\\rec.mp4","size":5}],"batteryPct":80,"netRxMbps":null,"srtCapture":"on"})");
  const Result<AgentStatus> got = status("127.0.0.1");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->version, "0.0.1");
  EXPECT_EQ(got->cpu, 97.5);
  EXPECT_EQ(got->uptimeS, 12u);
  ASSERT_EQ(got->files.size(), 1u);
  EXPECT_EQ(got->files[0].path, "D:\\rec.mp4");
  EXPECT_EQ(got->batteryPct, 80);
  EXPECT_FALSE(got->netRxMbps.has_value());
  EXPECT_EQ(got->srtCapture, "on");
}

TEST_F(AgentClientTest, DecodingErrorCarriesTheReadersMessage) {
  reply(200, R"({"agent":"tarvo-vondra-agent","agent":"x"})");
  const Result<AgentStatus> got = status("127.0.0.1");
  ASSERT_FALSE(got.ok());
  const auto reader = records::read_agent_status_json(R"({"agent":"tarvo-vondra-agent","agent":"x"})");
  ASSERT_FALSE(reader.ok());
  // The client's error must equal the prefix followed by the reader's text for the same body, with
  // nothing else added.
  EXPECT_EQ(got.error(), std::string(kDecodePrefix) + reader.error().text());
  EXPECT_NE(got.error().find("duplicate field `agent`"), std::string::npos);
}

TEST_F(AgentClientTest, HostTextKeepsOnlyItsHostAndTheTokenGoesInItsHeader) {
  const std::string port = std::to_string(port_);
  // The scheme, the ":9" port, the path and surrounding blanks are dropped from the host text; all
  // three requests must still arrive on port_, which the count of 3 below confirms.
  ASSERT_TRUE(status("https://127.0.0.1:9/painel", "").ok());
  ASSERT_TRUE(status(" 127.0.0.1:1 ", "segredo com espaço").ok());
  ASSERT_TRUE(status("127.0.0.1", "tab\there").ok());
  const auto asked = seen();
  ASSERT_EQ(asked.size(), 3u);
  for (const SeenRequest& r : asked) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/agent/status");
    EXPECT_EQ(r.query_string, "");
  }
  EXPECT_FALSE(asked[0].token.has_value()) << "an empty token sends no header at all";
  EXPECT_EQ(asked[1].token, "segredo com espaço");
  EXPECT_EQ(asked[2].token, "tab\there");
}

TEST_F(AgentClientTest, TokenThatIsNotAHeaderValueIsABuilderErrorAndNothingIsSent) {
  // The three-argument constructor keeps the embedded NUL, which a plain literal would cut off;
  // the list covers CR, LF, NUL, other control bytes, ESC and DEL.
  const std::string tokens[] = {"abc\r\nx-other: 1", "abc\n",   "ab\rc", std::string("a\0b", 3), "a\x01z",
                                "\x1b[2J",           "tok\x7f", "\x1f"};
  for (const std::string& token : tokens) {
    const Result<AgentStatus> got = status("127.0.0.1", token);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(starts_with(got.error(), "builder error")) << got.error();
    // The refused token must not be echoed in the error text.
    EXPECT_EQ(got.error().find(token), std::string::npos);
  }
  const Result<AgentFile> file_got = file("x", "a\r\nb");
  ASSERT_FALSE(file_got.ok());
  EXPECT_TRUE(starts_with(file_got.error(), "builder error")) << file_got.error();
  EXPECT_TRUE(seen().empty());
}

TEST_F(AgentClientTest, ErrorStatusDecidesBeforeTheBodyIsRead) {
  // Bodies over the cap or never ending, with the client's own time-out far
  // beyond the test's limit: only the status can end these calls.
  using net::testing::Answer;
  // One byte over the cap, so reading the body would fail if the status were not checked first.
  const std::string over_cap(kAgentBodyLimit + 1, 'x');
  struct Case {
    const char* what;
    Answer answer;
    const char* error;
  };
  const Case cases[] = {
      {"over the cap", Answer(net::testing::http_answer(500, over_cap)), "agente HTTP 500"},
      {"announced, never sent", Answer("HTTP/1.1 401 X\r\nContent-Length: 100000\r\n\r\n{", true),
       "agente HTTP 401"},
      {"chunked, never ending",
       Answer("HTTP/1.1 404 X\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n", true), "agente HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    net::testing::RawHttpFixture agent(runtime_->io_context(), net::testing::answer_with(c.answer));
    // A 10-minute client time-out means a call that waited for the body would outlast the test;
    // the same answer is then used for the file fetch.
    const Result<AgentStatus> got = run(fetch_agent_status(*client_, "127.0.0.1", agent.port(), "", 10min));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.error);
    const Result<AgentFile> file_got =
        run(fetch_agent_file(*client_, "127.0.0.1", agent.port(), "", "D:\\a.mp4", 10min));
    ASSERT_FALSE(file_got.ok());
    EXPECT_EQ(file_got.error(), c.error);
  }
}

TEST_F(AgentClientTest, ClientFailuresPassThroughUnchanged) {
  // Nothing listening: the port of a listener already closed.
  std::uint16_t closed_port = 0;
  {
    auto listener = net::bind_listener("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    closed_port = listener->port();
  }
  // A connection refused on the closed port comes back with the client's own "error sending
  // request" text.
  const Result<AgentStatus> refused = run(fetch_agent_status(*client_, "127.0.0.1", closed_port, ""));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(starts_with(refused.error(), "error sending request")) << refused.error();

  const Result<AgentStatus> no_host = status("http:///painel");
  ASSERT_FALSE(no_host.ok());
  EXPECT_TRUE(starts_with(no_host.error(), "builder error")) << no_host.error();

  reply(200, R"({"agent":"tarvo-vondra-agent"})", 2000ms);
  const Result<AgentStatus> late = status("127.0.0.1", "", 100ms);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(starts_with(late.error(), "error sending request")) << late.error();
}

TEST_F(AgentClientTest, BodyIsCappedAtFourMebibytes) {
  const std::string value = R"({"agent":"tarvo-vondra-agent"})";
  // The padding is the cap minus the JSON's length, so the body is exactly kAgentBodyLimit bytes
  // of valid JSON followed by blanks; one more blank below goes over the cap and is reported as a
  // decoding error.
  std::string at_cap = value + std::string(kAgentBodyLimit - value.size(), ' ');
  reply(200, at_cap);
  const Result<AgentStatus> fits = status("127.0.0.1");
  EXPECT_TRUE(fits.ok()) << fits.error();

  reply(200, at_cap + " ");
  const Result<AgentStatus> over = status("127.0.0.1");
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(starts_with(over.error(), "error decoding response body")) << over.error();
}

TEST_F(AgentClientTest, FilePathTravelsFormEncodedInTheQuery) {
  // The paths cover backslashes and a space, an empty path, query delimiters and escapes,
  // non-ASCII UTF-8 bytes, and unescaped marks.
  const std::string paths[] = {
      "C:\\Gravacoes\\sala 1.mp4",
      "",
      "a&b=c+d%20e#f?g",
      "Grava\xc3\xa7\xc3\xb5"
      "es/*-._~!",
  };
  reply(200, R"({"folder":"","path":"x","size":10,"modifiedAgoS":3})");
  for (const std::string& path : paths) {
    const Result<AgentFile> got = file(path, "t0k");
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, (AgentFile{"", "x", 10, 3}));
  }
  auto asked = seen();
  ASSERT_EQ(asked.size(), std::size(paths));
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(asked[i].path, "/agent/file");
    // Exactly one pair, so nothing in the path text split it.
    EXPECT_EQ(asked[i].query.size(), 1u);
    // The server decodes the query back to exactly the path that was sent.
    EXPECT_EQ(asked[i].query["path"], paths[i]);
    EXPECT_EQ(asked[i].token, "t0k");
    // The token travels only in its header and never appears in the query string.
    EXPECT_EQ(asked[i].query_string.find("t0k"), std::string::npos);
    // Form encoding leaves letters, digits and "*-._" alone and escapes the rest.
    for (char c : asked[i].query_string.substr(5)) {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) ||
                  std::string_view("*-._%+").find(c) != std::string_view::npos)
          << asked[i].query_string;
    }
  }
  // ':' becomes %3A, '\' becomes %5C and the space becomes '+', as form encoding requires.
  EXPECT_EQ(asked[0].query_string, "path=C%3A%5CGravacoes%5Csala+1.mp4");
  EXPECT_EQ(asked[1].query_string, "path=");
}

TEST_F(AgentClientTest, FileRepliesAreReadWithoutIdentityCheck) {
  struct Case {
    const char* what;
    int status;
    const char* body;
    std::optional<AgentFile> expected;
    const char* error;
  };
  const Case cases[] = {
      {"object", 200, R"({"path":"D:\\a.mp4","size":1,"modifiedAgoS":2,"agent":"x"})",
       AgentFile{"", "D:\\a.mp4", 1, 2}, nullptr},
      {"array form, defaults after", 200, R"(["rec","D:\\a.mp4"])", AgentFile{"rec", "D:\\a.mp4", 0, 0},
       nullptr},
      {"array too long", 200, R"(["a","b",1,2,3])", std::nullopt, "error decoding response body:"},
      {"size negative", 200, R"({"size":-1})", std::nullopt, "error decoding response body:"},
      {"not found", 404, R"({"error":"arquivo não encontrado"})", std::nullopt, "agente HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reply(c.status, c.body);
    const Result<AgentFile> got = file("D:\\a.mp4");
    if (c.expected) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.ok());
      // As in the status test, a ':' ending means only the decoding prefix is compared.
      if (std::string_view(c.error).back() == ':') {
        EXPECT_TRUE(starts_with(got.error(), kDecodePrefix)) << got.error();
      } else {
        EXPECT_EQ(got.error(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace tvm::sources
