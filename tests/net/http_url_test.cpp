/*
 * Checks that build_url turns an HttpUrl's scheme, host, port, path and query pairs into URL text,
 * or refuses it. Each case pairs a url with the expected text, and a refused build's error must
 * not repeat the host text.
 */
#include "net/http_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tvm::net {
namespace {

TEST(HttpUrlTest, BuildsEachPartAsWhatItIs) {
  struct Case {
    HttpUrl url;
    std::optional<std::string> text;  // nullopt: refused
  };
  // Port 0 drops the ":port" part and an empty path becomes "/". An IPv6 host gets brackets
  // (bracketed ones are kept as they are), and the zone's '%' is escaped as %25.
  const Case cases[] = {
      {{"http", "10.0.0.5", 8088, "/api/", {}}, "http://10.0.0.5:8088/api/"},
      {{"https", "vmix-sala3", 9000, "/api/", {}}, "https://vmix-sala3:9000/api/"},
      {{"http", "::1", 8088, "/api/", {}}, "http://[::1]:8088/api/"},
      {{"http", "[::1]", 8088, "/api/", {}}, "http://[::1]:8088/api/"},
      {{"http", "fe80::1%eth0", 80, "/", {}}, "http://[fe80::1%25eth0]:80/"},
      {{"http", "host", 0, "", {}}, "http://host/"},
      {{"http", "host", 80, "/a b?c#d%", {}}, "http://host:80/a%20b%3fc%23d%25"},
      {{"http", "host", 80, "/x", {{"id", "a b&c=d"}, {"k", ""}}}, "http://host:80/x?id=a+b%26c%3Dd&k="},
      // An operator's host text can carry no other part.
      {{"http", "user:pw@host", 80, "/", {}}, std::nullopt},
      {{"http", "host/x", 80, "/", {}}, std::nullopt},
      {{"http", "host?x", 80, "/", {}}, std::nullopt},
      {{"http", "host#x", 80, "/", {}}, std::nullopt},
      {{"http", "host:81", 80, "/", {}}, std::nullopt},
      {{"http", "ho st", 80, "/", {}}, std::nullopt},
      {{"http", "host\r\nX: y", 80, "/", {}}, std::nullopt},
      {{"http", "[::1]x", 80, "/", {}}, std::nullopt},
      {{"http", "", 80, "/", {}}, std::nullopt},
      {{"ftp", "host", 80, "/", {}}, std::nullopt},
      {{"HTTP", "host", 80, "/", {}}, std::nullopt},
      {{"http", "host", 80, "api", {}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.scheme + " " + c.url.host + " " + c.url.path);
    const Result<std::string> built = build_url(c.url);
    if (c.text) {
      // gtest evaluates the streamed message only when the assertion fails, so error() is read
      // only on a refused build.
      ASSERT_TRUE(built) << built.error();
      EXPECT_EQ(*built, *c.text);
    } else {
      // The message is evaluated only when built holds text, so *built prints the URL that should
      // have been refused.
      ASSERT_FALSE(built) << *built;
      // find of an empty needle returns 0, not npos, so an empty host is swapped for a one-byte
      // needle the error should not contain.
      EXPECT_EQ(built.error().find(c.url.host.empty() ? "\x01" : c.url.host), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tvm::net
