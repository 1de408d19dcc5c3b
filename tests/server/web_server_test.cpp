// The server's start: the listen address, the run of 15 ports from the start
// port (ports held by the test), the error when none is free, and the table
// served on the port bound.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub/central_state.h"
#include "net/http_server.h"
#include "net/raw_http_client.h"
#include "runtime/runtime_test_util.h"
#include "server/web_server.h"
#include "web_test_util.h"

namespace tvm::server {
namespace {

using boost::asio::ip::make_address;

TEST(ListenAddress, BindAddressElseNetworkElseLoopback) {
  struct Case {
    std::optional<std::string> bind;
    bool network;
    std::string address;
  };
  const Case cases[] = {
      {std::nullopt, false, "127.0.0.1"},
      {std::nullopt, true, "0.0.0.0"},
      {"127.0.0.2", true, "127.0.0.2"},
      {"192.168.1.5", false, "192.168.1.5"},
      {"::1", false, "::1"},
  };
  for (const Case& c : cases) {
    std::optional<boost::asio::ip::address> bind;
    if (c.bind) bind = make_address(*c.bind);
    EXPECT_EQ(listen_address(bind, c.network).to_string(), c.address);
  }
}

class StartTest : public runtime::testing::RuntimeTest {
 protected:
  Result<std::uint16_t> start(std::uint16_t start_port) {
    return run(start_http_server(state_, make_address("127.0.0.1"), start_port, false, SampleSink()));
  }

  // Holds `count` consecutive loopback ports from a free run above the
  // kernel's ephemeral range (so no test's client takes one meanwhile),
  // then frees the last `spare` of them; the first port.
  std::uint16_t hold_run(std::uint16_t count, std::uint16_t spare) {
    for (std::uint32_t base = 61'000; base + count < 65'000; base += count) {
      std::vector<net::Listener> run;
      for (std::uint16_t i = 0; i < count; ++i) {
        auto listener = net::bind_listener("127.0.0.1", static_cast<std::uint16_t>(base + i));
        if (!listener.ok()) break;
        run.push_back(std::move(*listener));
      }
      if (run.size() != count) continue;
      run.erase(run.end() - spare, run.end());
      held_ = std::move(run);
      return static_cast<std::uint16_t>(base);
    }
    ADD_FAILURE() << "no free run of ports";
    return 0;
  }

  std::shared_ptr<hub::CentralState> state_ = std::make_shared<hub::CentralState>();
  std::vector<net::Listener> held_;
};

TEST_F(StartTest, SkipsHeldPortsAndReportsTheOneBound) {
  const std::uint16_t base = hold_run(3, 1);
  ::testing::internal::CaptureStderr();
  const auto bound = start(base);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bound.ok()) << bound.error();
  EXPECT_EQ(*bound, base + 2);
  EXPECT_EQ(state_->port.load(), base + 2);
  EXPECT_NE(log.find(fmt::format("[INFO] Central em http://127.0.0.1:{} (rede: false)", base + 2)),
            std::string::npos)
      << log;
}

TEST_F(StartTest, AllFifteenHeldIsAnError) {
  const std::uint16_t base = hold_run(15, 0);
  const auto bound = start(base);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), fmt::format("nenhuma porta livre a partir de {}: 127.0.0.1:{}: endereço já em uso",
                                       base, base + 14));
  EXPECT_EQ(state_->port.load(), 0);
}

// The run ends at 65534: 65535 is never tried, even when free.
TEST_F(StartTest, RunStopsBelow65535) {
  std::vector<net::Listener> held;
  for (std::uint32_t port = 65'530; port < 65'535; ++port) {
    auto listener = net::bind_listener("127.0.0.1", static_cast<std::uint16_t>(port));
    if (listener.ok()) held.push_back(std::move(*listener));  // else someone else holds it
  }
  const auto bound = start(65'530);
  ASSERT_FALSE(bound.ok()) << "bound " << *bound;
  EXPECT_EQ(bound.error().rfind("nenhuma porta livre a partir de 65530: 127.0.0.1:65534: ", 0), 0u)
      << bound.error();
}

TEST_F(StartTest, StartAt65535TriesNothing) {
  const auto bound = start(65'535);
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(bound.error(), "nenhuma porta livre a partir de 65535: nenhuma porta no intervalo");
}

TEST_F(StartTest, ServesTheTableOnThePortBound) {
  const auto bound = start(0);  // the kernel's choice
  ASSERT_TRUE(bound.ok()) << bound.error();
  ASSERT_NE(*bound, 0);
  EXPECT_EQ(state_->port.load(), *bound);
  net::testing::RawClient client(*bound);
  ASSERT_TRUE(client.send(testing::request_text("GET", "/health")));
  const auto answer = client.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body,
            R"({"mode":"tarvo-vondra-monitor","readOnly":true,"status":"ok","version":"1.1.0"})");
}

}  // namespace
}  // namespace tvm::server
