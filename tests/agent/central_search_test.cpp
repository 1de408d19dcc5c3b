// The agent's search for centrals: the reply reader as a table, then the
// search against stand-in centrals on free loopback ports (the search bound
// to 127.0.0.1, so every probe stays on this machine's loopback).

#include "agent/central_search.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/discovery_wire.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace tvm::agent {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using records::DiscoveredCentral;

// make_address throws on text that is not an address; every sender in these tables is valid.
asio::ip::address address(const char* text) {
  return asio::ip::make_address(text);
}

TEST(CentralReply, ReadsWhatACentralAnswers) {
  struct Case {
    const char* name;
    std::string datagram;
    const char* sender;
    std::optional<DiscoveredCentral> expected;
  };
  const Case cases[] = {
      {"good reply", R"({"name":"Congresso","port":8770,"t":"tarvo-central","version":"1.1.0"})",
       "192.168.1.20", DiscoveredCentral{"192.168.1.20", 8770, "Congresso", "1.1.0"}},
      {"loopback sender", R"({"name":"A","port":8765,"t":"tarvo-central","version":"1.1.0"})", "127.4.5.6",
       DiscoveredCentral{"127.0.0.1", 8765, "A", "1.1.0"}},
      {"IPv6 loopback", R"({"name":"A","port":8765,"t":"tarvo-central","version":"1.1.0"})", "::1",
       DiscoveredCentral{"127.0.0.1", 8765, "A", "1.1.0"}},
      {"IPv4 in IPv6 form", R"({"name":"A","port":8765,"t":"tarvo-central","version":"1.1.0"})",
       "::ffff:10.0.0.8", DiscoveredCentral{"10.0.0.8", 8765, "A", "1.1.0"}},
      {"no port", R"({"name":"A","t":"tarvo-central","version":"1.1.0"})", "10.0.0.8",
       DiscoveredCentral{"10.0.0.8", 8765, "A", "1.1.0"}},
      {"port over 16 bits", R"({"port":73301,"t":"tarvo-central"})", "10.0.0.8",
       DiscoveredCentral{"10.0.0.8", 7765, "", ""}},
      {"negative port", R"({"port":-1,"t":"tarvo-central"})", "10.0.0.8",
       DiscoveredCentral{"10.0.0.8", 8765, "", ""}},
      {"port as text", R"({"port":"9000","t":"tarvo-central"})", "10.0.0.8",
       DiscoveredCentral{"10.0.0.8", 8765, "", ""}},
      {"name and version not texts", R"({"name":7,"port":8765,"t":"tarvo-central","version":null})",
       "10.0.0.8", DiscoveredCentral{"10.0.0.8", 8765, "", ""}},
      {"wrong t", R"({"name":"A","port":8765,"t":"tarvo-agent","version":"1.1.0"})", "10.0.0.8",
       std::nullopt},
      {"t not a text", R"({"port":8765,"t":1})", "10.0.0.8", std::nullopt},
      {"no t", R"({"name":"A","port":8765})", "10.0.0.8", std::nullopt},
      {"not JSON", "TARVO-VONDRA-DISCOVER", "10.0.0.8", std::nullopt},
      {"not an object", R"(["tarvo-central"])", "10.0.0.8", std::nullopt},
      {"cut short", R"({"port":8765,"t":"tarvo-central")", "10.0.0.8", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_central_reply(c.datagram, address(c.sender)), c.expected);
  }
}

TEST(CentralReply, ThisMachinesOwnAddressIsListedAsLoopback) {
  // Own addresses are given as host-order 32-bit values.
  const std::vector<std::uint32_t> own{0x7F000001, 0x0A000005};  // 127.0.0.1, 10.0.0.5
  struct Case {
    const char* sender;
    const char* listed;
  };
  // A sender equal to an own address, in plain or IPv4-mapped form, is listed as 127.0.0.1. Any
  // other sender, including an IPv6 link-local one, is listed unchanged.
  const Case cases[] = {
      {"10.0.0.5", "127.0.0.1"},
      {"::ffff:10.0.0.5", "127.0.0.1"},
      {"10.0.0.6", "10.0.0.6"},
      {"fe80::1", "fe80::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sender);
    EXPECT_EQ(listed_sender(address(c.sender), own), address(c.listed));
  }
}

// A stand-in central on a free loopback port: answers every probe with each
// of its replies, in order, until the run time ends.
class FakeCentral {
 public:
  // Port 0 lets the system pick a free loopback port. The socket and the counter are shared with
  // the answering coroutine, so it never outlives what it uses.
  FakeCentral(runtime::Runtime& runtime, std::vector<std::string> replies)
      : socket_(std::make_shared<udp::socket>(runtime.io_context(),
                                              udp::endpoint(asio::ip::address_v4::loopback(), 0))),
        probes_(std::make_shared<std::atomic<int>>(0)) {
    runtime::spawn(runtime, answer(socket_, std::move(replies), probes_));
  }

  std::uint16_t port() const { return socket_->local_endpoint().port(); }
  int probes() const { return probes_->load(); }

 private:
  static asio::awaitable<void> answer(std::shared_ptr<udp::socket> socket, std::vector<std::string> replies,
                                      std::shared_ptr<std::atomic<int>> probes) {
    std::array<char, 256> buffer{};
    for (;;) {
      udp::endpoint from;
      const std::size_t n =
          co_await socket->async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
      // Any datagram other than the exact probe is neither counted nor answered.
      if (std::string_view(buffer.data(), n) != net::kDiscoveryProbe) continue;
      ++*probes;
      // Every reply is sent, in list order, to the probe's sender. This lets a case make one
      // central answer twice or several centrals answer in a chosen order.
      for (const std::string& reply : replies)
        co_await socket->async_send_to(asio::buffer(reply), from, asio::use_awaitable);
    }
  }

  std::shared_ptr<udp::socket> socket_;
  std::shared_ptr<std::atomic<int>> probes_;
};

class SearchOnLoopback : public ::testing::Test {
 protected:
  // Each test gets a fresh runtime, which is shut down in TearDown.
  void SetUp() override { runtime_ = runtime::build_runtime(); }
  void TearDown() override { runtime_->shutdown(); }

  std::vector<DiscoveredCentral> search(std::uint16_t port) {
    return runtime::block_on(*runtime_, discover_centrals(kWindow, "127.0.0.1", port));
  }

  // Long enough for a loopback answer on a loaded machine; the empty case
  // waits it out once.
  static constexpr std::chrono::milliseconds kWindow{500};
  std::unique_ptr<runtime::Runtime> runtime_;
};

TEST_F(SearchOnLoopback, CollectsEachCentralOnceInTheOrderItAnswered) {
  const std::string central =
      R"({"name":"Sala de controle","port":8765,"t":"tarvo-central","version":"1.1.0"})";
  const std::string second = R"({"name":"Reserva","port":8780,"t":"tarvo-central","version":"1.1.0"})";
  struct Case {
    const char* name;
    std::vector<std::string> replies;
    std::vector<DiscoveredCentral> expected;
  };
  // A repeated reply is listed once. Two replies are listed in arrival order, which is why Reserva
  // comes first. A missing port gives 8765. Replies that are not a central's are dropped while
  // later ones are kept. A lone wrong t leaves the list empty after the full window.
  const std::vector<Case> cases = {
      {"the same central answering again",
       {central, central},
       {DiscoveredCentral{"127.0.0.1", 8765, "Sala de controle", "1.1.0"}}},
      {"two centrals with their own web ports",
       {second, central},
       {DiscoveredCentral{"127.0.0.1", 8780, "Reserva", "1.1.0"},
        DiscoveredCentral{"127.0.0.1", 8765, "Sala de controle", "1.1.0"}}},
      {"a reply without a port",
       {R"({"name":"Antiga","t":"tarvo-central","version":"1.0.0"})"},
       {DiscoveredCentral{"127.0.0.1", 8765, "Antiga", "1.0.0"}}},
      {"what is not a central's reply is skipped",
       {"TARVO-VONDRA-DISCOVER", R"({"port":8765,"t":"tarvo-agent"})", central},
       {DiscoveredCentral{"127.0.0.1", 8765, "Sala de controle", "1.1.0"}}},
      {"a wrong t alone", {R"({"port":8765,"t":"outro"})"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fake, with its own port and a probe count starting at zero.
    FakeCentral fake(*runtime_, c.replies);
    EXPECT_EQ(search(fake.port()), c.expected);
    EXPECT_EQ(fake.probes(), 1);  // the loopback probe; nothing else reaches 127.0.0.1
  }
}

TEST_F(SearchOnLoopback, NoAnswerGivesAnEmptyListAfterTheWindow) {
  FakeCentral silent(*runtime_, {});
  // No reply ever comes, so the search waits out the whole window and returns empty. The probe was
  // still sent once.
  EXPECT_TRUE(search(silent.port()).empty());
  EXPECT_EQ(silent.probes(), 1);
}

TEST_F(SearchOnLoopback, AnAddressThatCannotBeBoundGivesAnEmptyList) {
  FakeCentral fake(*runtime_, {R"({"port":8765,"t":"tarvo-central"})"});
  // An empty text, a text that is not an address, and an address this machine is not expected to
  // hold all fail to bind. The search then returns empty without sending anything.
  for (const char* local : {"", "não é endereço", "192.0.2.1"}) {
    SCOPED_TRACE(local);
    EXPECT_TRUE(runtime::block_on(*runtime_, discover_centrals(kWindow, local, fake.port())).empty());
  }
  // No probe reached the fake across all three attempts.
  EXPECT_EQ(fake.probes(), 0);
}

}  // namespace
}  // namespace tvm::agent
