// The route table: which method and path reach which answer, the 404 and
// 405 around it, HEAD, the guard around everything, and the built-in
// documents served byte for byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "server/api_test_util.h"
#include "server/replies.h"
#include "server/web_resources.h"
#include "web_test_util.h"

namespace tvm::server {
namespace {

using testing::request_text;
using testing::WebTest;
// Tables that reach handlers of the history: a data folder of their own.
using RoutesTest = testing::ApiTest;

constexpr std::string_view kJsonHeader = "Content-Type: application/json\r\n";

struct RouteCase {
  std::string_view method;
  std::string_view target;
  int status;
  std::optional<std::string_view> allow;  // the Allow header of a 405
};

TEST_F(RoutesTest, MethodAndPathGiveStatusAndAllow) {
  serve_table();
  const RouteCase cases[] = {
      {"GET", "/", 200, {}},
      {"GET", "/icon.png", 200, {}},
      {"GET", "/health", 200, {}},
      {"GET", "/login", 200, {}},
      {"GET", "/api/state", 200, {}},
      {"GET", "/api/state?x=1", 200, {}},
      {"HEAD", "/health", 200, {}},
      {"HEAD", "/", 200, {}},
      {"POST", "/api/state", 405, "GET, HEAD"},
      {"PUT", "/", 405, "GET, HEAD"},
      {"GET", "/api/login", 405, "POST"},
      {"GET", "/api/logout", 405, "POST"},
      {"GET", "/api/nothing", 404, {}},
      {"GET", "/api/state/", 404, {}},
      {"GET", "/health/", 404, {}},
      {"GET", "/api", 404, {}},
      {"GET", "/API/STATE", 404, {}},
      // A literal segment wins over {id}, and only its own method counts.
      {"DELETE", "/api/rooms/bulk", 405, "POST"},
      {"DELETE", "/api/rooms/move", 405, "POST"},
      {"DELETE", "/api/rooms/7", 200, {}},
      {"POST", "/api/rooms/7", 405, "DELETE"},
      {"POST", "/api/incidents/ack-all", 200, {}},
      {"POST", "/api/incidents/12/ack", 200, {}},
      {"GET", "/api/incidents/12/ack", 405, "POST"},
      {"POST", "/api/incidents//ack", 404, {}},
      {"GET", "/api/preview/3", 404, {}},
      {"GET", "/api/preview", 404, {}},
      {"POST", "/api/agents/key", 200, {}},
      {"GET", "/api/agents/key", 405, "POST"},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    const auto answer = exchange(c.method, c.target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->header("Allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt);
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(answer->body, "");
    }
  }
}

// Every one of the 37 routes is in the table with its method: none answers
// 404 or 405. GET routes are asked with HEAD, so the stream does not stay open;
// the agents' WebSocket with GET, since its upgrade refuses any other method
// with a 405 of its own.
TEST_F(RoutesTest, TableHoldsEveryRoute) {
  serve_table();
  const std::pair<std::string_view, std::string_view> routes[] = {
      {"GET", "/"},
      {"GET", "/icon.png"},
      {"GET", "/health"},
      {"GET", "/login"},
      {"POST", "/api/login"},
      {"POST", "/api/logout"},
      {"GET", "/api/state"},
      {"GET", "/api/stream"},
      {"POST", "/api/mode"},
      {"POST", "/api/arm"},
      {"POST", "/api/event"},
      {"POST", "/api/rooms"},
      {"POST", "/api/rooms/bulk"},
      {"DELETE", "/api/rooms/1"},
      {"POST", "/api/rooms/move"},
      {"POST", "/api/test-connection"},
      {"POST", "/api/settings"},
      {"GET", "/api/config/export"},
      {"POST", "/api/config/import"},
      {"POST", "/api/incidents/1/ack"},
      {"POST", "/api/incidents/ack-all"},
      {"POST", "/api/incidents/archive"},
      {"POST", "/api/stats/reset"},
      {"POST", "/api/demo/scenario"},
      {"GET", "/api/discovery"},
      {"POST", "/api/discovery/scan"},
      {"GET", "/api/netinfo"},
      {"GET", "/api/report"},
      {"POST", "/api/report/save"},
      {"POST", "/api/open"},
      {"POST", "/api/notify/test"},
      {"GET", "/api/preview/1"},
      {"GET", "/api/audit"},
      {"GET", "/api/agent/ws"},
      {"POST", "/api/agents/approve"},
      {"POST", "/api/agents/reject"},
      {"POST", "/api/agents/key"},
  };
  static_assert(std::size(routes) == 37);
  // A room without a picture answers 404 by design; this one has one.
  state_->rooms.put_preview(1, {0xff, 0xd8});
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(std::string(method) + " " + std::string(path));
    const std::string_view asked = method == "GET" && path != "/api/agent/ws" ? "HEAD" : method;
    const auto answer = exchange(asked, path, kJsonHeader, method == "POST" ? "{}" : "");
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->status, 404);
    EXPECT_NE(answer->status, 405);
  }
}

// The guard runs before the route, the 404 and the 405 alike.
TEST_F(WebTest, GuardRunsAroundRoutesAndFallback) {
  RouterOptions options;
  options.guard = [](net::Request&, const net::Handler&) -> boost::asio::awaitable<net::Response> {
    co_return reply_error(403, "barrado");
  };
  serve_table(std::move(options));
  for (const auto& [method, target] :
       {std::pair{"GET", "/health"}, std::pair{"GET", "/api/nothing"}, std::pair{"POST", "/api/state"},
        std::pair{"DELETE", "/api/rooms/x"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    const auto answer = exchange(method, target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
    EXPECT_EQ(answer->body, R"({"error":"barrado","ok":false})");
    EXPECT_FALSE(answer->header("Allow"));
  }
}

TEST_F(WebTest, GuardSeesTheRequestsThatEndInNotFound) {
  serve_table();
  ASSERT_TRUE(exchange("GET", "/api/nothing"));
  ASSERT_TRUE(exchange("POST", "/api/state"));
  EXPECT_EQ(guard_calls_->load(), 2);
}

// A page as stored under src/server/web/; the dashboard as the build
// assembled it from its sources.
std::string source_file(std::string_view name) {
  const std::string path =
      name == "index.html" ? std::string(TVM_DASHBOARD_PAGE)
                           : std::string(TVM_TEST_DATA_DIR) + "/../../src/server/web/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ResourceCase {
  std::string_view path;
  std::string_view file;  // under src/server/web/ (the dashboard: assembled)
  std::string_view content_type;
  std::optional<std::string_view> cache_control;
  bool unframed;  // X-Frame-Options and frame-ancestors
};

TEST_F(WebTest, BuiltInDocumentsAreServedByteForByte) {
  serve_table();
  const ResourceCase cases[] = {
      {"/", "index.html", "text/html; charset=utf-8", "no-store", true},
      {"/login", "login.html", "text/html; charset=utf-8", {}, true},
      {"/icon.png", "icon.png", "image/png", "max-age=86400", false},
  };
  for (const ResourceCase& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string stored = source_file(c.file);
    ASSERT_FALSE(stored.empty());
    for (int round = 0; round < 2; ++round) {
      const auto answer = exchange("GET", c.path);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      EXPECT_TRUE(answer->body == stored) << "served bytes differ from " << c.file;
      EXPECT_EQ(answer->header("Content-Type"), c.content_type);
      EXPECT_EQ(answer->header("Cache-Control"),
                c.cache_control ? std::optional<std::string>(c.cache_control) : std::nullopt);
      EXPECT_EQ(answer->header("X-Frame-Options"),
                c.unframed ? std::optional<std::string>("DENY") : std::nullopt);
      EXPECT_EQ(answer->header("Content-Security-Policy"),
                c.unframed ? std::optional<std::string>("frame-ancestors 'none'") : std::nullopt);
    }
  }
  EXPECT_EQ(exchange("GET", "/")->header("X-Content-Type-Options"), "nosniff");
}

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t out = 0;
  for (std::size_t i = 0; i < 4; ++i) out = out << 8 | static_cast<unsigned char>(bytes[at + i]);
  return out;
}

TEST(WebResources, IconIsA256PixelRgbaPng) {
  const std::string_view png = web::kIconPng;
  ASSERT_EQ(png.size(), 10'708u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(big_endian(png, 16), 256u);  // width
  EXPECT_EQ(big_endian(png, 20), 256u);  // height
  EXPECT_EQ(png[24], 8);                 // bits per channel
  EXPECT_EQ(png[25], 6);                 // colour type: RGB with alpha
  EXPECT_EQ(png[28], 0);                 // not interlaced
}

TEST(WebResources, LoginPageCarriesItsTexts) {
  const std::string_view page = web::kLoginHtml;
  for (const std::string_view text :
       {"lang=\"pt-BR\"", "<title>TARVO · Vondra Ops — Acesso</title>", "Senha de acesso",
        "autocomplete=\"current-password\"", ">Entrar<", "\"/api/login\"",
        "\"Senha incorreta ou acesso remoto desativado.\"", "VONDRA OPS · ACESSO REMOTO"}) {
    EXPECT_NE(page.find(text), std::string_view::npos) << text;
  }
}

TEST_F(WebTest, HeadIsAnsweredByGetWithoutBody) {
  serve_table();
  const auto get = exchange("GET", "/health");
  net::testing::RawClient client(port_);
  ASSERT_TRUE(client.send(request_text("HEAD", "/health") + request_text("GET", "/api/nothing")));
  const auto head = client.read_response(/*head_only=*/true);
  ASSERT_TRUE(get && head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), get->header("Content-Type"));
  EXPECT_EQ(head->header("Content-Length"), get->header("Content-Length"));
  // No body came: the next answer on the connection follows at once.
  const auto next = client.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 404);
}

TEST_F(WebTest, HealthDocumentIsFixed) {
  serve_table();
  const auto answer = exchange("GET", "/health");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header("Content-Type"), "application/json");
  EXPECT_EQ(answer->body,
            R"({"mode":"tarvo-vondra-monitor","readOnly":true,"status":"ok","version":"1.1.0"})");
}

// The server's own limit refuses a body past 2,097,152 bytes with the same
// text as the handlers' reader, before any handler runs; one of exactly the
// limit reaches the route.
TEST_F(RoutesTest, BodyLimitHoldsAtTheServer) {
  serve_table();
  const std::string at_limit(kBodyLimit, ' ');
  const auto taken = exchange("POST", "/api/mode", kJsonHeader, at_limit);
  ASSERT_TRUE(taken);
  // The handler's own reader saw it: blanks alone are no JSON.
  EXPECT_EQ(taken->status, 400);
  EXPECT_TRUE(taken->body.starts_with("Failed to parse the request body as JSON")) << taken->body;

  // Refused from the declared length alone: the body is never sent.
  net::testing::RawClient client(port_);
  ASSERT_TRUE(
      client.send(fmt::format("POST /api/mode HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n\r\n",
                              kJsonHeader, kBodyLimit + 1)));
  const auto refused = client.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused->body, "Failed to buffer the request body: length limit exceeded");
}

}  // namespace
}  // namespace tvm::server
