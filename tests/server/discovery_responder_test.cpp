// The UDP discovery responder on a loopback port of the test's choosing: the
// reply's exact bytes, what is not a probe, the configuration read per probe,
// and a port already taken.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "hub/central_state.h"
#include "records/config.h"
#include "server/discovery_responder.h"

namespace tvm::server {
namespace {

using hub::CentralState;
using net::kDiscoveryDatagramMax;
using net::kDiscoveryProbe;

namespace asio = boost::asio;
using asio::ip::udp;

const std::string kProbe(kDiscoveryProbe);

void set_config(CentralState& state, bool accept, const std::string& name) {
  state.config.update([&](records::Config& c) {
    c.settings.acceptAgents = accept;
    c.event.name = name;
  });
}

TEST(DiscoveryReply, AnswersOnlyTheProbeWithTheNameAndPortOfTheMoment) {
  CentralState state;
  state.port = 8765;
  set_config(state, true, "Congresso • Operação Multissalas");
  const std::string standard =
      R"({"name":"Congresso • Operação Multissalas","port":8765,"t":"tarvo-central","version":"1.1.0"})";
  struct Case {
    std::string datagram;
    bool answered;
  };
  const std::vector<Case> cases = {
      {kProbe, true},
      {kProbe + "mais bytes", true},
      {kProbe + std::string(kDiscoveryDatagramMax - kProbe.size(), 'x'), true},
      {kProbe + std::string(kDiscoveryDatagramMax - kProbe.size() + 1, 'x'), false},
      {"tarvo-vondra-discover", false},
      {kProbe.substr(0, 20), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.datagram.size());
    const std::optional<std::string> reply = discovery_reply(state, c.datagram);
    ASSERT_EQ(reply.has_value(), c.answered);
    if (reply) {
      EXPECT_EQ(*reply, standard);
    }
  }

  set_config(state, true, R"(Sala "A" \ B)");
  EXPECT_EQ(discovery_reply(state, kProbe),
            R"({"name":"Sala \"A\" \\ B","port":8765,"t":"tarvo-central","version":"1.1.0"})");
  set_config(state, true, "");
  EXPECT_EQ(discovery_reply(state, kProbe),
            R"({"name":"","port":8765,"t":"tarvo-central","version":"1.1.0"})");
  set_config(state, false, "");
  EXPECT_EQ(discovery_reply(state, kProbe), std::nullopt);
}

// The responder and a client on one single-threaded I/O context: the
// responder binds before the client's first send, and answers datagrams in
// their order, so the first reply the client reads belongs to the first
// datagram that deserved one.
class DiscoveryResponderTest : public ::testing::Test {
 protected:
  DiscoveryResponderTest() {
    state_->port = 8765;
    set_config(*state_, true, "Evento");
    // A free port: taken, read and given back (a rare race is accepted).
    udp::socket probe(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = probe.local_endpoint().port();
  }

  // Runs the responder and `client` until the client ends; false when the
  // guard had to stop them.
  bool run(std::function<asio::awaitable<void>(udp::socket&)> client) {
    asio::co_spawn(io_, run_discovery_responder(state_, asio::ip::make_address("127.0.0.1"), port_),
                   asio::detached);
    bool done = false;
    auto body = [&]() -> asio::awaitable<void> {
      udp::socket socket(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      co_await client(socket);
      done = true;
      io_.stop();
    };
    asio::co_spawn(io_, body(), asio::detached);
    // Only a hang ever reaches it.
    asio::steady_timer guard(io_, std::chrono::seconds(20));
    guard.async_wait([this](auto) { io_.stop(); });
    io_.run();
    return done;
  }

  asio::awaitable<void> send(udp::socket& socket, const std::string& datagram) {
    co_await socket.async_send_to(asio::buffer(datagram), responder(), asio::use_awaitable);
  }

  asio::awaitable<std::string> receive(udp::socket& socket) {
    std::string buffer(512, '\0');
    udp::endpoint from;
    const std::size_t n = co_await socket.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
    EXPECT_EQ(from, responder());
    buffer.resize(n);
    co_return buffer;
  }

  udp::endpoint responder() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

  asio::io_context io_;
  std::shared_ptr<CentralState> state_ = std::make_shared<CentralState>();
  std::uint16_t port_ = 0;
};

TEST_F(DiscoveryResponderTest, RepliesToTheSenderAndSkipsWhatIsNotAProbe) {
  std::vector<std::string> replies;
  ASSERT_TRUE(run([&](udp::socket& socket) -> asio::awaitable<void> {
    co_await send(socket, "");
    co_await send(socket, kProbe.substr(0, 20));
    co_await send(socket, kProbe + std::string(kDiscoveryDatagramMax, 'x'));
    co_await send(socket, kProbe + "1");
    replies.push_back(co_await receive(socket));
    // Read afresh for every probe.
    set_config(*state_, true, "Outro nome");
    co_await send(socket, kProbe + "2");
    replies.push_back(co_await receive(socket));
  }));
  EXPECT_EQ(replies, (std::vector<std::string>{
                         R"({"name":"Evento","port":8765,"t":"tarvo-central","version":"1.1.0"})",
                         R"({"name":"Outro nome","port":8765,"t":"tarvo-central","version":"1.1.0"})"}));
}

TEST_F(DiscoveryResponderTest, APortAlreadyTakenEndsTheTask) {
  udp::socket holder(io_, responder());
  bool ended = false;
  asio::co_spawn(io_, run_discovery_responder(state_, asio::ip::make_address("127.0.0.1"), port_),
                 [&](const std::exception_ptr& e) {
                   EXPECT_FALSE(e);
                   ended = true;
                 });
  ::testing::internal::CaptureStderr();
  io_.run();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ended);
  EXPECT_NE(log.find("[WARN] descoberta UDP indisponível (porta " + std::to_string(port_) + "): "),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace tvm::server
