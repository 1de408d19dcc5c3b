#include "net/web_origin.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tvm::net {
namespace {

constexpr std::string_view kCentralBase = "http://127.0.0.1:8765/";

struct OriginNavigationCase {
  std::string_view target;
  bool stays;
};

TEST(WebOriginTest, NavigationStaysOnlyOnTheBasesOwnOrigin) {
  const OriginNavigationCase cases[] = {
      {"http://127.0.0.1:8765/", true},
      {"http://127.0.0.1:8765", true},
      {"http://127.0.0.1:8765/x?y#z", true},
      {"http://127.0.0.1:8765?y", true},
      {"http://127.0.0.1:8765#z", true},
      {"http://127.0.0.1:08765/", true},  // the same port, as a browser reads it
      {"about:blank", true},
      {"about:", true},
      {"data:text/html,x", true},
      {"blob:http://127.0.0.1:8765/uuid", true},
      // user info: a browser goes to "elsewhere"
      {"http://127.0.0.1:8765@elsewhere/", false},
      {"http://127.0.0.1:8765\\@evil/", false},
      {"http://127.0.0.1@evil:8765/", false},
      {"http://127.0.0.1:87650/", false},
      {"http://127.0.0.1:876/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:/", false},
      {"http://127.0.0.1:8765:80/", false},
      {"http://127.0.0.1:99999999999999999999/", false},
      {"http://127.0.0.10:8765/", false},
      {"http://127.0.0.1.evil:8765/", false},
      {"https://127.0.0.1:8765/", false},
      {"http://localhost:8765/", false},
      {"HTTP://127.0.0.1:8765/", false},
      {"ftp://127.0.0.1:8765/", false},
      {"http://:8765/", false},
      {"http://127.0.0.1%3a8765/", false},
      {"http://127.0.0.1 :8765/", false},
      {"//127.0.0.1:8765/", false},
      {"/relative", false},
      {"abou", false},
      {"About:blank", false},
      {"javascript:alert(1)", false},
      {"https://example.com/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stays_in_window(c.target, kCentralBase), c.stays) << c.target;
  }
}

TEST(WebOriginTest, BaseIsReadTheSameWayWithOrWithoutSlashes) {
  for (const std::string_view base :
       {"http://127.0.0.1:8765", "http://127.0.0.1:8765/", "http://127.0.0.1:8765///"}) {
    EXPECT_TRUE(stays_in_window("http://127.0.0.1:8765/api/state", base)) << base;
    EXPECT_TRUE(stays_in_window("http://127.0.0.1:8765", base)) << base;
    EXPECT_FALSE(stays_in_window("http://127.0.0.1:87650/", base)) << base;
    EXPECT_FALSE(stays_in_window("http://127.0.0.1:8765@elsewhere/", base)) << base;
  }
}

TEST(WebOriginTest, AbsentPortIsTheSchemesOwn) {
  EXPECT_TRUE(same_origin("http://127.0.0.1:80/x", "http://127.0.0.1/"));
  EXPECT_TRUE(same_origin("http://127.0.0.1/x", "http://127.0.0.1:80"));
  EXPECT_TRUE(same_origin("https://central.local/x", "https://central.local:443/"));
  EXPECT_FALSE(same_origin("http://127.0.0.1:443/", "https://127.0.0.1/"));
  EXPECT_TRUE(same_origin("http://[::1]:8765/x", "http://[::1]:8765/"));
  EXPECT_FALSE(same_origin("http://[::1]:8765/x", "http://[0::1]:8765/"));  // compared as text
  EXPECT_FALSE(same_origin("http://[::1/", "http://[::1]/"));
  EXPECT_FALSE(same_origin("http://[::1]x/", "http://[::1]/"));
}

TEST(WebOriginTest, SameOriginHasNoInnerDocumentException) {
  for (const std::string_view address :
       {"about:blank", "data:text/html,x", "blob:http://127.0.0.1:8765/uuid", "", "garbage"}) {
    EXPECT_FALSE(same_origin(address, kCentralBase)) << address;
  }
  EXPECT_FALSE(same_origin(kCentralBase, "not an address"));
  EXPECT_FALSE(stays_in_window("http://127.0.0.1:8765/", ""));
}

}  // namespace
}  // namespace tvm::net
