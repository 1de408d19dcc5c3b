// Hostile clients against the simulator's TCP API: each offender is closed
// within its time-out (milliseconds here) while a healthy client is served;
// a flood over the cap makes room; a descriptor shortage never ends the
// listener.

#include "simulators/vmix_simulator.h"

#include "net/connection_limit.h"
#include "net/hostile_client_util.h"
#include "net/http_server.h"
#include "net/raw_http_client.h"
#include "runtime/runtime_test_util.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tvm::simulators {
namespace {

using namespace std::chrono_literals;
using net::testing::Offender;
using net::testing::RawClient;

class TcpApiHostileTest : public runtime::testing::RuntimeTest {
 protected:
  // The server task is cancelled and then joined before the base TearDown runs, so the task
  // finishes unwinding while the runtime it runs on still exists; server_ stays empty when start
  // was never called or binding failed.
  void TearDown() override {
    if (server_) {
      server_->cancel();
      auto task = std::move(*server_);
      (void)runtime::block_on(*runtime_, task.join());
    }
    RuntimeTest::TearDown();
  }

  // Binds port 0 so the system picks a free port, and places the test's own registry in the
  // options so the counters the server keeps can be read afterwards; returns 0 after a non-fatal
  // failure when binding fails.
  std::uint16_t start(TcpApiOptions options) {
    // The registry is sized from the cap in options.limits, for example 8 in the flood test.
    registry_ = std::make_shared<net::ConnectionRegistry>(options.limits.max_connections);
    options.registry = registry_;
    auto listener = net::bind_listener("127.0.0.1", 0);
    EXPECT_TRUE(listener.ok());
    if (!listener.ok()) return 0;
    const std::uint16_t port = listener->port();
    server_ = runtime::spawn(*runtime_,
                             run_vmix_simulator_tcp(std::move(*listener), make_simulator_state(0), options));
    return port;
  }

  // Idle and write time-outs of 50 ms make each offender's close come quickly enough for the
  // helper's wait.
  static TcpApiOptions short_timeouts() {
    TcpApiOptions options;
    options.idle_timeout = 50ms;
    options.write_timeout = 50ms;
    return options;
  }

  // A document, whole.
  static void expect_served(RawClient& client) {
    // The framing read here is "XML ", decimal digits up to CR, then LF, then exactly that many
    // bytes, which must begin with <vmix>; for "XML 123\r\n" the document is the next 123 bytes.
    // An ASSERT failure returns only from this helper.
    ASSERT_TRUE(client.send("XML\r\n"));
    std::string head = client.read_bytes(4);
    ASSERT_EQ(head, "XML ");
    std::string length;
    // The length is read one byte at a time until CR, or until an empty read when the peer has
    // closed; an empty length would make stoul throw.
    for (std::string c = client.read_bytes(1); !c.empty() && c != "\r"; c = client.read_bytes(1)) length += c;
    ASSERT_EQ(client.read_bytes(1), "\n");
    const std::string document = client.read_bytes(std::stoul(length));
    EXPECT_EQ(document.substr(0, 6), "<vmix>");
  }

  // Each call opens a new connection, so it proves the server still accepts and answers at that
  // moment.
  void expect_healthy_client_served(std::uint16_t port) {
    RawClient healthy(port);
    expect_served(healthy);
  }

  std::shared_ptr<net::ConnectionRegistry> registry_;
  std::optional<runtime::TaskHandle<void>> server_;
};

TEST_F(TcpApiHostileTest, EachOffenderIsClosedWithinItsTimeOutWhileAHealthyClientIsServed) {
  std::string flood_of_commands;
  // 20,000 four-byte commands come to 80,000 bytes of requests whose replies are never read, so
  // the server's writes back up and must end on the write time-out rather than the idle one.
  for (int i = 0; i < 20'000; ++i) flood_of_commands += "XML\n";
  const Offender offenders[] = {
      {"connects and sends nothing", [](RawClient&) {}},
      {"half a command, then silence", [](RawClient& c) { c.send("XM"); }},
      {"asks once, then idles", [](RawClient& c) { c.send("XML\r\n"); }},
      {"asks again and again and never reads", [&](RawClient& c) { c.send(flood_of_commands); }},
  };
  const std::uint16_t port = start(short_timeouts());
  // The helper gets the registry to see the closes, and a callback that checks a healthy client is
  // still served.
  net::testing::expect_each_offender_closed(port, offenders, *registry_,
                                            [this](std::uint16_t p) { expect_healthy_client_served(p); });
}

TEST_F(TcpApiHostileTest, AFloodOverTheCapMakesRoomForAHealthyClient) {
  TcpApiOptions options;
  options.limits.max_connections = 8;
  const std::uint16_t port = start(options);
  // This client is served before the flood arrives, and is served again at the end, so eviction
  // has to spare it.
  RawClient polling(port);  // a client that asked: identified
  expect_served(polling);
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 20; ++i) flood.push_back(std::make_unique<RawClient>(port));
  for (int i = 0; i < 3; ++i) expect_healthy_client_served(port);
  // The earliest flood connection must have been closed by the server, not just left waiting.
  EXPECT_TRUE(flood.front()->closed_by_peer());
  expect_served(polling);
  // 1 polling connection plus 20 flood connections is 21 against a cap of 8, so at least 21 - 8 =
  // 13 connections must have been closed for room; the healthy clients can only add to that.
  EXPECT_GE(registry_->closed_for_room(), 13u);
}

TEST_F(TcpApiHostileTest, OutOfDescriptorsTheListenerClosesVictimsAndGoesOn) {
  // accept(2) finds no descriptor once: as when the process is at its limit.
  // (Lowering the real limit would also starve the sanitizers' own checks.)
  auto shortages = std::make_shared<std::atomic<int>>(0);
  TcpApiOptions options;
  options.limits.accept_retry_delay = 10min;  // only closing victims may cure it
  // The counter is shared through a shared_ptr, so the test arms it and the lambda consumes it;
  // each armed call fails once with EMFILE, and otherwise the real accept4 runs with the
  // close-on-exec and non-blocking flags.
  options.limits.accept_call = [shortages](int listening) {
    if (shortages->load() > 0) {
      --*shortages;
      errno = EMFILE;
      return -1;
    }
    return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  };
  const std::uint16_t port = start(options);
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < 20; ++i) flood.push_back(std::make_unique<RawClient>(port));
  {
    // Because the probe is served, the server has already accepted all 20 flood connections, so
    // they are registered before the shortage is armed.
    RawClient probe(port);  // every flood connection is accepted before it
    expect_served(probe);
  }
  *shortages = 1;
  // Accepting this client first fails with EMFILE; the client is served only if the listener
  // closes a victim and accepts again.
  expect_healthy_client_served(port);
  // A counter back at 0 shows that the injected failure was actually hit.
  EXPECT_EQ(shortages->load(), 0);
  EXPECT_GE(registry_->closed_for_room(), 1u);
  EXPECT_TRUE(flood.front()->closed_by_peer());
  // The listener still serves.
  expect_healthy_client_served(port);
}

}  // namespace
}  // namespace tvm::simulators
