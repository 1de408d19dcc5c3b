#pragma once
// The loop every hostile-client table runs against a server: one offender at
// a time connects and misbehaves, a healthy client is served meanwhile, and
// the server closes the offender on its own, within its time-outs.

#include "net/connection_limit.h"
#include "raw_http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tvm::net::testing {

// Far longer than any time-out of these tests: only a server that never
// closes the offender reaches it.
inline constexpr std::chrono::milliseconds kHostileHang{5000};

struct Offender {
  std::string_view what;
  std::function<void(RawClient&)> offend;
};

// `serve_healthy` connects a client of its own and checks that it is served
// while the offender still holds its connection.
inline void expect_each_offender_closed(std::uint16_t port, std::span<const Offender> offenders,
                                        const ConnectionRegistry& registry,
                                        const std::function<void(std::uint16_t)>& serve_healthy) {
  for (const Offender& o : offenders) {
    SCOPED_TRACE(std::string(o.what));
    RawClient offender(port);
    ASSERT_TRUE(offender.connected());
    o.offend(offender);
    serve_healthy(port);
    // Gone on the server's side before the offender reads a byte.
    EXPECT_TRUE(registry.wait_until_at_most(0, kHostileHang));
    EXPECT_TRUE(offender.closed_by_peer());
  }
}

}  // namespace tvm::net::testing
