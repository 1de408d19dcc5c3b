// The search across a real link: two network namespaces made by the test,
// joined by a veth pair. "Here" holds the agent's search and a central of the
// same machine; "there" holds a second central. Both centrals are the hub's
// own responder. The probes go out by broadcast (limited and directed) and
// on the loopback; the central of this machine answers several of them and
// is listed once, as 127.0.0.1; the other is listed with its address on the
// link. Needs root and `ip netns`; skipped without them. The namespaces (and
// with them the pair) are removed even when the test fails.

#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/central_search.h"
#include "agent/netns_test_util.h"
#include "hub/central_state.h"
#include "records/config.h"
#include "server/discovery_responder.h"

namespace tvm::agent {
namespace {

namespace asio = boost::asio;
using records::DiscoveredCentral;

// An I/O context served by a thread that lives in one namespace: whatever it
// runs makes its sockets there and lists that namespace's interfaces.
asio::awaitable<bool> reached();

class NamespaceLoop {
 public:
  explicit NamespaceLoop(const std::string& name) {
    std::promise<bool> entered;
    std::future<bool> joined = entered.get_future();
    thread_ = std::thread([this, name, entered = std::move(entered)]() mutable {
      entered.set_value(testing::enter_namespace(name));
      io_.run();
    });
    entered_ = joined.get();
  }
  ~NamespaceLoop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  NamespaceLoop(const NamespaceLoop&) = delete;
  NamespaceLoop& operator=(const NamespaceLoop&) = delete;

  bool entered() const { return entered_; }

  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(io_, std::move(work), asio::use_future).get();
  }
  // Starts `work` and returns once it has run up to its first wait: the
  // loop has one thread and serves jobs in order, so a job queued behind it
  // runs only then (a responder has bound its port by that time).
  void start(asio::awaitable<void> work) {
    asio::co_spawn(io_, std::move(work), asio::detached);
    run(reached());
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  bool entered_ = false;
};

asio::awaitable<bool> reached() {
  co_return true;
}

// A UDP port nothing holds in the calling namespace.
asio::awaitable<std::uint16_t> free_udp_port() {
  asio::ip::udp::socket socket(co_await asio::this_coro::executor,
                               asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  co_return socket.local_endpoint().port();
}

std::shared_ptr<hub::CentralState> hub_central(const std::string& name, std::uint16_t web_port) {
  auto state = std::make_shared<hub::CentralState>();
  state->port = web_port;
  state->config.update([&](records::Config& config) {
    config.settings.acceptAgents = true;
    config.event.name = name;
  });
  return state;
}

class SearchAcrossALink : public ::testing::Test {
 protected:
  void SetUp() override {
    // 198.18.0.0/15 is set aside for test networks; these addresses exist
    // only inside the test's namespaces, never on the host.
    const std::string subnet = "198.19." + std::to_string(::getpid() % 250 + 1);
    here_address_ = subnet + ".129";
    there_address_ = subnet + ".130";
    TVM_MAKE_LINKED_NAMESPACES(link_, {.tag = "d",
                                       .here_cidr = here_address_ + "/30",
                                       .there_cidr = there_address_ + "/30",
                                       .broadcast = true,
                                       .default_route_here = true});
    here_ = link_.here();
    there_ = link_.there();
  }

  testing::LinkedNamespaces link_;
  std::string here_;
  std::string there_;
  std::string here_address_;
  std::string there_address_;
};

TEST_F(SearchAcrossALink, FindsTheCentralOfThisMachineOnceAndThePeerByItsAddress) {
  NamespaceLoop here(here_);
  NamespaceLoop there(there_);
  ASSERT_TRUE(here.entered() && there.entered());
  const std::uint16_t discovery_port = here.run(free_udp_port());
  here.start(server::run_discovery_responder(hub_central("Aqui", 8765), asio::ip::address_v4::any(),
                                             discovery_port));
  there.start(
      server::run_discovery_responder(hub_central("Lá", 8790), asio::ip::address_v4::any(), discovery_port));

  const std::vector<DiscoveredCentral> expected{DiscoveredCentral{"127.0.0.1", 8765, "Aqui", "1.1.0"},
                                                DiscoveredCentral{there_address_, 8790, "Lá", "1.1.0"}};
  // Every interface, the address on the link, and every interface through
  // an IPv6 socket (an agent started with --bind ::).
  for (const std::string& local : {std::string("0.0.0.0"), here_address_, std::string("::")}) {
    SCOPED_TRACE(local);
    std::vector<DiscoveredCentral> found =
        here.run(discover_centrals(std::chrono::milliseconds(1000), local, discovery_port));
    // The two answer at about the same moment: either may come first.
    std::sort(found.begin(), found.end(),
              [](const DiscoveredCentral& a, const DiscoveredCentral& b) { return a.ip < b.ip; });
    EXPECT_EQ(found, expected);
  }
}

}  // namespace
}  // namespace tvm::agent
