// The desk's small routes: a room's preview picture, the test notice against
// webhook and Telegram stand-ins on loopback, and opening folders and
// addresses on the central's own desktop (observed through the launcher).

#include "server/desk_routes.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/alert_endpoint.h"
#include "net/http_client.h"
#include "records/json/document.h"
#include "server/api_test_util.h"
#include "server/launch_log.h"

namespace tvm::server {
namespace {

using engine::testing::Arrival;
using engine::testing::Endpoint;
using engine::testing::EndpointServers;
using testing::ApiTest;
using testing::LaunchLog;
using Argv = std::vector<std::string>;

// Sets up data and report folders under the test directory, an HTTP client that reaches loopback
// without a proxy, and local endpoint servers that record every request they receive.
class DeskRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Set before any table is served, so the open route launches these paths.
    state_->dataDir = dir_.path() / "dados";
    state_->reportsDir = dir_.path() / "dados" / "relatorios";
    net::HttpClientSettings settings;
    settings.use_proxy = false;  // every stand-in is on loopback
    state_->httpClient = std::make_shared<net::HttpClient>(runtime_->io_context(), settings);
    // Kept in an optional so the servers can be built here on the runtime and destroyed in
    // TearDown at a chosen point.
    endpoints_.emplace(*runtime_);
  }
  // Teardown order matters. The served routes stop first, then the endpoints they may still be
  // calling, then the client, and the base fixture last.
  void TearDown() override {
    stop();
    endpoints_.reset();
    state_->httpClient.reset();
    ApiTest::TearDown();
  }

  // The route table with the test notice's Telegram at `telegram_base`.
  void serve_with_telegram(std::string telegram_base) {
    // Stops any table already served, so the new one with its own RouterOptions takes its place.
    stop();
    RouterOptions options;
    options.telegramBase = std::move(telegram_base);
    serve_table(std::move(options));
  }

  // Every call writes all three channel settings, so a later case never inherits a webhook or
  // token from an earlier one. The event name set here appears in the notice text.
  void set_channels(std::string webhook, std::string token, std::string chat) {
    state_->config.update([&](records::Config& config) {
      config.event.name = "Congresso 2025";
      config.settings.webhookUrl = std::move(webhook);
      config.settings.telegramToken = std::move(token);
      config.settings.telegramChat = std::move(chat);
    });
  }

  // Built in SetUp once the runtime exists, and reset in TearDown.
  std::optional<EndpointServers> endpoints_;
};

// Stored bytes come back unchanged as image/jpeg with no-store, with or without a query string. A
// room without a preview gets 404, and an id outside uint32_t gets 400.
TEST_F(DeskRoutesTest, PreviewHandsOutTheStoredBytes) {
  serve_table();
  // Bytes a text reader would trip on: a zero, a lone 0xFF, CR LF.
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x0D, 0x0A, 0xFF, 0xD9};
  // Only room 3 gets a preview, so room 4 has none.
  state_->rooms.put_preview(3, jpeg);
  // The query part "?r=17" does not change which room is matched.
  for (const std::string_view target : {"/api/preview/3", "/api/preview/3?r=17"}) {
    SCOPED_TRACE(target);
    const auto answer = exchange("GET", target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // Comparing against a std::string built from the vector checks every byte, including the zero
    // byte, so nothing is cut short.
    EXPECT_EQ(answer->body, std::string(jpeg.begin(), jpeg.end()));
    EXPECT_EQ(answer->header("Content-Type"), "image/jpeg");
    EXPECT_EQ(answer->header("Cache-Control"), "no-store");
  }

  const auto missing = exchange("GET", "/api/preview/4");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
  // A 404 carries no Content-Type at all, not even an empty one.
  EXPECT_EQ(missing->header("Content-Type"), std::nullopt);

  // "x" is not a number, "-1" is negative, and 4294967296 is one past the largest uint32_t. Each
  // fails the id parse with 400.
  for (const std::string_view target : {"/api/preview/x", "/api/preview/-1", "/api/preview/4294967296"}) {
    SCOPED_TRACE(target);
    const auto bad = exchange("GET", target);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_TRUE(bad->body.starts_with("Invalid URL: ")) << bad->body;
  }
  // Reading previews never marks the feed changed.
  EXPECT_FALSE(state_->feed.take_dirty());
}

// The test notice needs either a webhook, or a Telegram token together with a chat. Each
// incomplete case answers 400, and nothing reaches the Telegram endpoint.
TEST_F(DeskRoutesTest, TestNoticeWithoutAUsableChannelSendsNothing) {
  Endpoint& telegram = endpoints_->endpoint(200);
  // serve returns the endpoint's base address, which becomes the router's telegramBase.
  serve_with_telegram(endpoints_->serve(telegram));
  struct Case {
    const char* name;
    std::string webhook, token, chat;
  };
  const Case cases[] = {
      {"nothing", "", "", ""},
      {"token without chat", "", "123:abc", ""},
      {"chat without token", "", "", "-100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_channels(c.webhook, c.token, c.chat);
    const auto answer = exchange("POST", "/api/notify/test");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    EXPECT_EQ(answer->body, R"({"error":"configure um webhook ou Telegram primeiro","ok":false})");
  }
  EXPECT_TRUE(telegram.arrivals().empty());
}

// With only a webhook, one POST arrives carrying the notice as JSON fields. With only Telegram,
// one chat message arrives. A webhook with another scheme is skipped and still answers 200.
TEST_F(DeskRoutesTest, TestNoticeGoesToTheConfiguredChannels) {
  Endpoint& hook = endpoints_->endpoint(200);
  Endpoint& telegram = endpoints_->endpoint(200);
  const std::string hook_url = endpoints_->serve(hook) + "/hook";
  serve_with_telegram(endpoints_->serve(telegram));
  // The notice line ends with the event name that set_channels writes.
  const std::string line = "✅ Teste de notificação · TARVO Vondra Monitor · Congresso 2025";

  // The webhook alone: the dashboard sends a bare POST, no body.
  set_channels(hook_url, "", "");
  auto answer = exchange("POST", "/api/notify/test");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"ok":true})");
  std::vector<Arrival> posts = hook.arrivals();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/hook");
  // The parse result is dereferenced without a check, so a body that is not JSON would end the
  // test here.
  const records::json::Document doc = *records::json::parse_document(posts[0].body);
  EXPECT_EQ(doc["text"], line);
  EXPECT_EQ(doc["title"], "TESTE");
  EXPECT_EQ(doc["room"], "Central");
  EXPECT_EQ(doc["message"], "teste de notificação");
  EXPECT_TRUE(telegram.arrivals().empty());

  // Telegram alone.
  set_channels("", "123:abc", "-100");
  answer = exchange("POST", "/api/notify/test");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  posts = telegram.arrivals();
  ASSERT_EQ(posts.size(), 1u);
  // The Telegram body holds exactly chat_id and text, in that order, with the chat kept as a
  // string.
  EXPECT_EQ(posts[0].body, fmt::format(R"({{"chat_id":"-100","text":"{}"}})", line));
  // The webhook count stays at one, which shows the Telegram-only round sent nothing to it.
  EXPECT_EQ(hook.arrivals().size(), 1u);

  // A webhook of another scheme is passed over: nothing to report.
  set_channels("ftp://127.0.0.1/hook", "", "");
  answer = exchange("POST", "/api/notify/test");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // A test notice writes no audit row, even when no channel was used.
  EXPECT_TRUE(audit().empty());
}

// The webhook answers 500 and Telegram points at a closed address. The single 502 body lists both
// failures, webhook first and Telegram second, joined by " · ".
TEST_F(DeskRoutesTest, FailedDeliveriesAnswer502InOrder) {
  Endpoint& failing = endpoints_->endpoint(500);
  const std::string hook_url = endpoints_->serve(failing) + "/hook";
  serve_with_telegram(EndpointServers::closed_address());
  set_channels(hook_url, "123:abc", "-100");
  const auto answer = exchange("POST", "/api/notify/test");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 502);
  EXPECT_EQ(answer->body, R"({"error":"webhook HTTP 500 · telegram: falha de conexão","ok":false})");
  // The failing webhook was still called exactly once.
  EXPECT_EQ(failing.arrivals().size(), 1u);
}

// Runs through the full router. "data" and "reports" open their folders, and "url:" followed by
// http or https opens that address. Any other "url:" value answers 200 without launching, and
// everything else is 400.
TEST_F(DeskRoutesTest, OpenFromThisMachine) {
  LaunchLog launches;
  RouterOptions options;
  // launches.launched() then lists each argv this launcher was given, in order.
  options.launcher = launches.launcher();
  serve_table(std::move(options));
  const std::string data = state_->dataDir.string();
  const std::string reports = state_->reportsDir.string();
  struct Case {
    std::string what;
    int status;
    std::optional<Argv> launched;
  };
  const std::vector<Case> cases = {
      {"data", 200, Argv{"xdg-open", data}},
      {"reports", 200, Argv{"xdg-open", reports}},
      {"url:https://exemplo.com.br/programa?dia=2", 200,
       Argv{"xdg-open", "https://exemplo.com.br/programa?dia=2"}},
      {"url:http://192.168.1.20:8088/", 200, Argv{"xdg-open", "http://192.168.1.20:8088/"}},
      {"url:", 200, std::nullopt},
      {"url:file:///etc/passwd", 200, std::nullopt},
      {"url:javascript:alert(1)", 200, std::nullopt},
      {"url:HTTP://exemplo.com.br", 200, std::nullopt},
      {"url: https://exemplo.com.br", 200, std::nullopt},
      {"logs", 400, std::nullopt},
      {"Data", 400, std::nullopt},
      {"URL:https://exemplo.com.br", 400, std::nullopt},
      {"", 400, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The count taken before the request lets each case check only the launch it made, if any.
    const std::size_t before = launches.launched().size();
    // Building the body with write_document escapes c.what as JSON.
    records::json::Document body = {{"what", c.what}};
    const auto answer = post_json("/api/open", records::json::write_document(body));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body,
              c.status == 200 ? R"({"ok":true})" : R"({"error":"destino inválido","ok":false})");
    const std::vector<Argv> launched = launches.launched();
    if (c.launched) {
      ASSERT_EQ(launched.size(), before + 1);
      EXPECT_EQ(launched.back(), *c.launched);
    } else {
      EXPECT_EQ(launched.size(), before);
    }
  }
  // A body without "what" gets 422. A valid body sent with an empty content type gets 415.
  EXPECT_EQ(post_json("/api/open", "{}")->status, 422);
  EXPECT_EQ(exchange("POST", "/api/open", "", R"({"what":"data"})")->status, 415);
  // Neither launches nor refusals write an audit row.
  EXPECT_TRUE(audit().empty());
}

// The handler's own check of the peer, asked directly: the access guard in
// front of it already refuses other machines that hold no session.
TEST_F(DeskRoutesTest, OpenOnlyForThisMachine) {
  // handle_open is called directly with hand-built requests, so the peer address and Host header
  // can be set freely.
  LaunchLog launches;
  state_->dataDir = "/srv/dados";
  struct Case {
    const char* peer;
    const char* host;
    std::string body;
    int status;
  };
  // Any 127.x peer and ::1 are accepted, but an IPv4-mapped loopback peer is refused. A Host
  // header that does not name loopback is refused even from 127.0.0.1. The last row shows the
  // body's 422 comes before the peer check.
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:8765", R"({"what":"data"})", 200},
      {"127.0.0.9", "localhost:8765", R"({"what":"data"})", 200},
      {"::1", "[::1]:8765", R"({"what":"data"})", 200},
      {"192.168.1.5", "192.168.1.2:8765", R"({"what":"data"})", 403},
      {"::ffff:127.0.0.1", "127.0.0.1:8765", R"({"what":"data"})", 403},
      // A page whose name was pointed at 127.0.0.1.
      {"127.0.0.1", "sala.exemplo.com:8765", R"({"what":"data"})", 403},
      // The body's refusal comes first, for every peer.
      {"192.168.1.5", "192.168.1.2:8765", R"({"x":1})", 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    net::Request request;
    request.method = "POST";
    request.target = request.path = "/api/open";
    request.peer_ip = c.peer;
    request.headers = {{"Host", c.host}, {"Content-Type", "application/json"}};
    request.body = c.body;
    // run drives the handler's awaitable to completion and returns its response.
    const net::Response response = run(handle_open(state_, launches.launcher(), request));
    EXPECT_EQ(response.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(response.body, R"({"error":"disponível apenas na máquina da central","ok":false})");
    }
  }
  // There are three launches, one per 200 row, all with the dataDir set above.
  EXPECT_EQ(launches.launched(),
            (std::vector<Argv>{
                {"xdg-open", "/srv/dados"}, {"xdg-open", "/srv/dados"}, {"xdg-open", "/srv/dados"}}));
}

}  // namespace
}  // namespace tvm::server
