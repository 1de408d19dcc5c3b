// The simulator mode: its console lines, its port layout (instance 12 meets
// instance 1's TCP API port), ports past 65535, a taken OBS port and the
// password setting. Ctrl+C and SIGTERM on the real executable are tested
// with the entry point (tests/shell).

#include "simulators/simulator_mode.h"

#include "net/http_server.h"
#include "runtime/runtime_test_util.h"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tvm::simulators {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const std::string kStartedLine = "Simuladores ativos. Ctrl+C para encerrar.\n";

// The first of `count` consecutive free loopback ports. Another process may
// take one of them before the test binds it again: a rare race we accept.
std::uint16_t free_port_range(std::uint16_t count) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    Result<net::Listener> probe = net::bind_listener("127.0.0.1", 0);
    if (!probe) continue;
    const std::uint32_t first = probe->port();
    if (first + count > 65536) continue;
    std::vector<net::Listener> held;
    held.push_back(std::move(*probe));
    bool all = true;
    for (std::uint32_t p = first + 1; p < first + count && all; ++p) {
      Result<net::Listener> next = net::bind_listener("127.0.0.1", static_cast<std::uint16_t>(p));
      if (next) {
        held.push_back(std::move(*next));
      } else {
        all = false;
      }
    }
    if (all) return static_cast<std::uint16_t>(first);
  }
  ADD_FAILURE() << "no free port range of " << count;
  return 0;
}

// Whether something listens on 127.0.0.1:port (a bind there fails).
bool port_held(std::uint16_t port) {
  return !net::bind_listener("127.0.0.1", port).ok();
}

// The bind error a listener on a held port gets, as the mode prints it.
std::string bind_error(std::uint16_t port) {
  Result<net::Listener> again = net::bind_listener("127.0.0.1", port);
  return again ? std::string("(porta livre)") : again.error();
}

// One request, read to the end; "" when the connection fails.
asio::awaitable<std::string> exchange(std::uint16_t port, std::string bytes) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                             asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::string();
  auto [wec, written] =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) co_return std::string();
  std::string received;
  std::string chunk(4096, '\0');
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    received.append(chunk, 0, n);
    // The TCP API keeps the connection open: its header line is enough.
    if (ec || (received.rfind("XML ", 0) == 0 && received.find("\r\n") != std::string::npos)) break;
  }
  co_return received;
}

asio::awaitable<void> armed_at_once(std::function<void()> armed) {
  armed();
  co_return;
}

// A console whose signals could not be watched.
asio::awaitable<void> never_armed(std::function<void()>) {
  co_return;
}

class SimulatorModeTest : public runtime::testing::RuntimeTest {
 protected:
  void run_mode(SimulatorModeOptions options, StopWait wait = armed_at_once) {
    SimulatorConsole console;
    console.out = &out_;
    console.err = &err_;
    console.wait_for_stop = std::move(wait);
    run(run_simulators(*runtime_, std::move(options), std::move(console)));
  }

  std::string http_status_line(std::uint16_t port, const std::string& target) {
    const std::string answer =
        run(exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    return answer.substr(0, answer.find("\r\n"));
  }

  std::ostringstream out_;
  std::ostringstream err_;
};

TEST(SimulatorModePorts, FollowTheBasePortAndStopAtTheTop) {
  struct Case {
    std::uint16_t base;
    std::uint32_t index;
    std::optional<VmixSimulatorPorts> ports;
  };
  const Case cases[] = {
      {18088, 0, VmixSimulatorPorts{18088, 18099}},
      {18088, 2, VmixSimulatorPorts{18090, 18101}},
      // At the default base, instance 12's HTTP port is instance 1's TCP API port.
      {18088, 11, VmixSimulatorPorts{18099, 18110}},
      {65524, 0, VmixSimulatorPorts{65524, 65535}},
      {65525, 0, std::nullopt},
      {65535, 0, std::nullopt},
      {18088, 47436, VmixSimulatorPorts{65524, 65535}},
      {18088, 47437, std::nullopt},
      {0, 70000, std::nullopt},
      {1, 4294967295u, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("base {} index {}", c.base, c.index));
    EXPECT_EQ(vmix_simulator_ports(c.base, c.index), c.ports);
  }
  EXPECT_EQ(vmix_simulator_ports(18088, 11)->http, vmix_simulator_ports(18088, 0)->tcp);
}

TEST(SimulatorModePassword, EnvironmentValueOrTheDefault) {
  EXPECT_EQ(obs_simulator_password(nullptr), "pelut");
  EXPECT_EQ(obs_simulator_password(""), "pelut");
  EXPECT_EQ(obs_simulator_password("outra senha"), "outra senha");
}

TEST_F(SimulatorModeTest, ThreeVmixInstancesPrintTheirLinesThenTheStartUpLine) {
  const std::uint16_t base = free_port_range(3 + 11);
  SimulatorModeOptions options;
  options.vmix_count = 3;
  options.base_port = base;
  run_mode(options);

  EXPECT_EQ(out_.str(), fmt::format("vMix simulado 1 em http://127.0.0.1:{}/api/ (TCP API {})\n"
                                    "vMix simulado 2 em http://127.0.0.1:{}/api/ (TCP API {})\n"
                                    "vMix simulado 3 em http://127.0.0.1:{}/api/ (TCP API {})\n",
                                    base, base + 11, base + 1, base + 12, base + 2, base + 13) +
                            kStartedLine);
  EXPECT_EQ(err_.str(), "");
  for (std::uint16_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(http_status_line(base + i, "/api/"), "HTTP/1.1 200 OK");
    EXPECT_EQ(http_status_line(base + i, "/"), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(run(exchange(base + 11 + i, "XML\r\n")).substr(0, 4), "XML ");
  }
}

TEST_F(SimulatorModeTest, OnlyObsPrintsItsLineWithThePasswordSetting) {
  const std::uint16_t obs_port = free_port_range(1);
  SimulatorModeOptions options;
  options.obs = true;
  options.obs_port = obs_port;
  options.obs_password = "senha-do-teste";
  run_mode(options);

  EXPECT_EQ(out_.str(), fmt::format("OBS simulado em ws://127.0.0.1:{} (senha: senha-do-teste)\n", obs_port) +
                            kStartedLine);
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(port_held(obs_port));
}

// Instance 12's HTTP port is instance 1's TCP API port whatever the base:
// instances 1 to 11 run, instance 12's TCP API runs, one error line, and OBS
// still starts.
TEST_F(SimulatorModeTest, TwelfthInstanceMeetsTheFirstInstancesTcpPort) {
  const std::uint16_t base = free_port_range(13 + 11);
  const std::uint16_t obs_port = free_port_range(1);
  SimulatorModeOptions options;
  options.vmix_count = 13;
  options.base_port = base;
  options.obs = true;
  options.obs_port = obs_port;
  run_mode(options);

  std::string expected;
  for (int i = 0; i < 11; ++i) {
    expected += fmt::format("vMix simulado {} em http://127.0.0.1:{}/api/ (TCP API {})\n", i + 1, base + i,
                            base + i + 11);
  }
  expected += fmt::format("OBS simulado em ws://127.0.0.1:{} (senha: pelut)\n", obs_port);
  expected += kStartedLine;
  EXPECT_EQ(out_.str(), expected);
  EXPECT_EQ(err_.str(), "erro no simulador vMix: " + bind_error(base + 11) + "\n");

  EXPECT_TRUE(port_held(base + 22)) << "instance 12's TCP API keeps running";
  EXPECT_EQ(run(exchange(base + 22, "XML\r\n")).substr(0, 4), "XML ");
  EXPECT_FALSE(port_held(base + 23)) << "instance 13 was never set up";
  // Instance 1's TCP API still answers on the port instance 12 wanted.
  EXPECT_EQ(run(exchange(base + 11, "XML\r\n")).substr(0, 4), "XML ");
}

TEST_F(SimulatorModeTest, PortPastTheTopIsRefusedWithTheErrorLine) {
  // Nothing is bound: the first instance's TCP API port would be 65541.
  SimulatorModeOptions options;
  options.vmix_count = 2;
  options.base_port = 65530;
  run_mode(options);

  EXPECT_EQ(out_.str(), kStartedLine);
  EXPECT_EQ(err_.str(), "erro no simulador vMix: porta 65541 acima de 65535\n");
}

TEST_F(SimulatorModeTest, TakenObsPortGivesItsErrorLineAndTheVmixInstancesRun) {
  const std::uint16_t base = free_port_range(1 + 11);
  Result<net::Listener> taken = net::bind_listener("127.0.0.1", 0);
  ASSERT_TRUE(taken.ok());
  SimulatorModeOptions options;
  options.vmix_count = 1;
  options.base_port = base;
  options.obs = true;
  options.obs_port = taken->port();
  // The signals could not be watched: the start-up line still comes.
  run_mode(options, never_armed);

  EXPECT_EQ(out_.str(),
            fmt::format("vMix simulado 1 em http://127.0.0.1:{}/api/ (TCP API {})\n", base, base + 11) +
                kStartedLine);
  EXPECT_EQ(err_.str(), "erro no simulador OBS: " + bind_error(taken->port()) + "\n");
  EXPECT_EQ(http_status_line(base, "/api/"), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tvm::simulators
