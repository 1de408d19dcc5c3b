// The route table: exact paths, {name} segments, methods, HEAD, fallback,
// the configurable 404/405/500 answers and the guard.

#include "net/router.h"
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace tvm::net {
namespace {

namespace asio = boost::asio;
using testing::ServerTest;

// A handler answering `name` followed by its parameters.
Handler answer(std::string name) {
  // The body is the name, then ":key=value" for each parameter in r.params order. DELETE
  // /api/rooms/7 gives "del:id=7".
  return [name](Request& r) -> asio::awaitable<Response> {
    std::string body = name;
    for (const auto& [key, value] : r.params) body += ":" + key + "=" + value;
    co_return Response::text(200, body);
  };
}

class RouterTest : public ServerTest {
 protected:
  // Builds a bare Request whose target equals its path, with no query, and runs the router's
  // awaitable to completion through ServerTest's run.
  Response dispatch(const Router& router, std::string method, std::string path, HeaderList headers = {}) {
    Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    request.target = request.path;
    request.headers = std::move(headers);
    return run(router.dispatch(request));
  }
};

TEST_F(RouterTest, RoutesByPathAndMethod) {
  Router router;
  // /items/x/{b} is added after /items/{a}/{b} yet still takes "x", so a literal segment beats a
  // parameter whatever the order of add calls.
  router.add("GET", "/", answer("root"))
      .add("GET", "/api/", answer("api/"))
      .add("GET", "/api", answer("api"))
      .add("GET", "/api/state", answer("state"))
      .add("POST", "/api/rooms/bulk", answer("bulk"))
      .add("DELETE", "/api/rooms/{id}", answer("del"))
      .add("POST", "/api/incidents/{id}/ack", answer("ack"))
      .add("GET", "/items/{a}/{b}", answer("ab"))
      .add("GET", "/items/x/{b}", answer("xb"))
      .add("GET", "/multi", answer("multi-get"))
      .add("POST", "/multi", answer("multi-post"));

  // allow is the expected Allow header, and nullopt means none. A GET route also admits HEAD, so
  // /multi lists "GET, HEAD, POST".
  struct Case {
    const char* method;
    const char* path;
    int status;
    std::string body;
    std::optional<std::string> allow;
  } cases[] = {
      {"GET", "/", 200, "root", {}},
      {"GET", "/api", 200, "api", {}},
      {"GET", "/api/", 200, "api/", {}},
      {"GET", "/api/state/", 404, "", {}},  // no trailing-slash variant
      {"GET", "/api/stat", 404, "", {}},    // no prefix match
      {"GET", "", 404, "", {}},
      {"GET", "*", 404, "", {}},
      {"get", "/api/state", 405, "", "GET, HEAD"},  // methods are case-sensitive
      {"POST", "/api/state", 405, "", "GET, HEAD"},
      {"HEAD", "/api/state", 200, "state", {}},  // the GET route; the server drops the body
      {"DELETE", "/api/rooms/7", 200, "del:id=7", {}},
      {"DELETE", "/api/rooms/a%20b%2F", 200, "del:id=a b/", {}},
      {"DELETE", "/api/rooms/", 404, "", {}},  // a parameter is never empty
      {"DELETE", "/api/rooms/7/x", 404, "", {}},
      {"DELETE", "/api/rooms/bulk", 405, "", "POST"},  // the literal segment wins
      {"POST", "/api/incidents/42/ack", 200, "ack:id=42", {}},
      {"GET", "/items/x/9", 200, "xb:b=9", {}},
      {"GET", "/items/y/9", 200, "ab:a=y:b=9", {}},
      {"PUT", "/multi", 405, "", "GET, HEAD, POST"},
      {"POST", "/multi", 200, "multi-post", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Response r = dispatch(router, c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // header() gives nullopt when the header is absent, so 200 and 404 answers must carry no Allow
    // header.
    EXPECT_EQ(r.header("Allow"), c.allow);
  }
}

// A fallback takes any method on an unregistered path. A registered path hit with a wrong method
// still gets 405 and its Allow list.
TEST_F(RouterTest, FallbackTakesUnknownPathsButNotWrongMethods) {
  Router router;
  router.add("GET", "/known", answer("known")).set_fallback(answer("fallback"));
  EXPECT_EQ(dispatch(router, "GET", "/other/path").body, "fallback");
  EXPECT_EQ(dispatch(router, "POST", "/other").body, "fallback");
  const Response refused = dispatch(router, "POST", "/known");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.header("Allow"), "GET, HEAD");
}

TEST_F(RouterTest, ConfiguredAnswersAndGuard) {
  Router router;
  router.add("GET", "/ok", answer("ok"))
      .add("GET", "/boom",
           [](Request&) -> asio::awaitable<Response> {
             // The co_return after the throw makes the lambda a coroutine, so the exception
             // surfaces while the router awaits it and becomes the configured 500.
             throw std::runtime_error("falhou");
             co_return Response::empty(200);
           })
      .set_not_found(Response::json(404, R"({"error":"não encontrado","ok":false})"))
      .set_method_not_allowed(Response::json(405, R"({"error":"método","ok":false})"))
      .set_internal_error(Response::json(500, R"({"error":"interno","ok":false})"))
      .set_guard([](Request& r, const Handler& next) -> asio::awaitable<Response> {
        // Header names match ignoring case, so the "X-Deny" sent below trips this lowercase
        // lookup.
        if (r.header("x-deny")) co_return Response::text(403, "negado");
        // next is the router's own matching, including its 404 and 405 answers, so the guard wraps
        // every outcome.
        co_return co_await next(r);
      });

  const Response missing = dispatch(router, "GET", "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"não encontrado","ok":false})");
  // The configured answer keeps the content type that Response::json set.
  EXPECT_EQ(missing.header("content-type"), "application/json");

  const Response wrong = dispatch(router, "DELETE", "/ok");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, R"({"error":"método","ok":false})");
  EXPECT_EQ(wrong.header("Allow"), "GET, HEAD");

  const Response failed = dispatch(router, "GET", "/boom");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"interno","ok":false})");

  // The guard answers before the route, the 404 and the 405.
  for (const char* path : {"/ok", "/nothing"}) {
    for (const char* method : {"GET", "DELETE"}) {
      const Response denied = dispatch(router, method, path, {{"X-Deny", "1"}});
      EXPECT_EQ(denied.status, 403) << method << " " << path;
      // The guard answers before method matching, so even a wrong method on a known path gets no
      // Allow header.
      EXPECT_FALSE(denied.header("Allow"));
    }
  }
}

TEST(RequestTest, HeadersAndCookies) {
  Request r;
  // A cookie value may contain '=' ("abc=def"), spaces around a pair are trimmed, and pairs are
  // looked up across every Cookie header line whatever the case of its name.
  r.headers = {{"Content-Type", "application/json"},
               {"Cookie", "a=1; vondra_session=abc=def ;b=2"},
               {"cookie", "late=3"}};
  EXPECT_EQ(r.header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(r.header("content-length"), std::nullopt);
  EXPECT_EQ(r.cookie("vondra_session"), "abc=def");
  EXPECT_EQ(r.cookie("b"), "2");
  EXPECT_EQ(r.cookie("late"), "3");
  EXPECT_EQ(r.cookie("A"), std::nullopt);  // cookie names are case-sensitive
  // A name must match whole, so "vondra" does not find "vondra_session".
  EXPECT_EQ(r.cookie("vondra"), std::nullopt);
}

}  // namespace
}  // namespace tvm::net
