#include <gtest/gtest.h>

#include "server/access_guard.h"

// Placeholder until the web server's own tests land with it.
TEST(ServerLibrary, Links) {
  EXPECT_TRUE(static_cast<bool>(tvm::server::access_guard(nullptr)));
}
