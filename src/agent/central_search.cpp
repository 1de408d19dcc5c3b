/*
 * Finds centrals on the local network over UDP: a socket bound to the agent's address sends one
 * probe to every destination, then collects replies until a timer set after the last send fires.
 * Each reply's sender goes through listed_sender and then read_central_reply, so a central on this
 * machine reached both by broadcast and by loopback is listed once, under 127.0.0.1.
 * network_central_search fixes the window and port for discover_centrals, and search_centrals
 * calls whichever search the agent's services hold.
 */
#include "agent/central_search.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "net/discovery_wire.h"
#include "records/json/document.h"
#include "sources/local_networks.h"

namespace tvm::agent {

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using records::json::Document;

constexpr std::size_t kReplyBufferBytes = 1024;
// Keeps only the low 16 bits of a reply's port; for example 65536 + 8765 becomes 8765.
constexpr std::uint64_t kPortMask = 0xFFFF;

// An absent member, or one that is not a string, gives an empty string.
std::string text_member(const Document& reply, std::string_view key) {
  const Document* member = records::json::find_member(reply, key);
  return member != nullptr && member->is_string() ? member->get<std::string>() : std::string();
}

// An IPv6 socket reports IPv4 senders as ::ffff:a.b.c.d. Turning them back into IPv4 lets the
// is_v4, is_loopback and own-address checks see them as IPv4.
asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

// Where the probe goes, in sending order: the limited broadcast, this
// machine, then each interface's broadcast address.
std::vector<asio::ip::address> probe_destinations(const sources::Ipv4Interfaces& interfaces) {
  // The loopback entry still reaches a central on this machine when broadcasting is refused.
  std::vector<asio::ip::address> destinations{asio::ip::address_v4::broadcast(),
                                              asio::ip::address_v4::loopback()};
  for (const std::uint32_t broadcast : interfaces.broadcasts)
    destinations.emplace_back(asio::ip::address_v4(broadcast));
  return destinations;
}

// An IPv6 socket (an agent bound to ::) reaches IPv4 hosts through the
// mapped form of their addresses.
udp::endpoint destination_for(const udp::endpoint& local, const asio::ip::address& to, std::uint16_t port) {
  if (local.address().is_v6() && to.is_v4())
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, to.to_v4()), port};
  return {to, port};
}

void throw_if_aborted(const boost::system::error_code& ec) {
  // Only a cancellation of the calling task aborts a socket operation here.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace

asio::ip::address listed_sender(const asio::ip::address& sender,
                                const std::vector<std::uint32_t>& own_addresses) {
  const asio::ip::address from = unmapped(sender);
  // to_uint() is in host order, the same order as own_addresses, so the values compare directly.
  if (from.is_v4() &&
      std::find(own_addresses.begin(), own_addresses.end(), from.to_v4().to_uint()) != own_addresses.end())
    return asio::ip::address_v4::loopback();
  // The sender is returned as given, possibly still mapped; read_central_reply unmaps it again.
  return sender;
}

std::optional<records::DiscoveredCentral> read_central_reply(std::string_view datagram,
                                                             const asio::ip::address& sender) {
  auto parsed = records::json::parse_document(datagram);
  if (!parsed.ok()) return std::nullopt;
  const Document& reply = *parsed;
  const Document* tag = records::json::find_member(reply, "t");
  if (tag == nullptr || !tag->is_string() || tag->get<std::string>() != net::kDiscoveryReplyTag)
    return std::nullopt;

  const asio::ip::address from = unmapped(sender);
  records::DiscoveredCentral central;
  central.ip = from.is_loopback() ? std::string("127.0.0.1") : from.to_string();
  const Document* port = records::json::find_member(reply, "port");
  // A missing or non-unsigned port falls back to kCentralDefaultPort.
  central.port = port != nullptr && port->is_number_unsigned()
                     ? static_cast<std::uint16_t>(port->get<std::uint64_t>() & kPortMask)
                     : kCentralDefaultPort;
  central.name = text_member(reply, "name");
  central.version = text_member(reply, "version");
  return central;
}

asio::awaitable<std::vector<records::DiscoveredCentral>> discover_centrals(std::chrono::milliseconds window,
                                                                           std::string local_ip,
                                                                           std::uint16_t port) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<records::DiscoveredCentral> found;
  boost::system::error_code ec;
  const asio::ip::address local_address = asio::ip::make_address(local_ip, ec);
  // An unparsable local address gives an empty list rather than an error.
  if (ec) co_return found;
  const udp::endpoint local(local_address, 0);
  udp::socket socket(co_await asio::this_coro::executor);
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (ec) co_return found;
  // The error is ignored on purpose: the loopback and interface destinations need no broadcast
  // permission.
  socket.set_option(asio::socket_base::broadcast(true), ec);  // refused: the unicast destinations remain

  const sources::Ipv4Interfaces interfaces = sources::list_ipv4_interfaces();
  for (const asio::ip::address& to : probe_destinations(interfaces)) {
    const udp::endpoint destination = destination_for(local, to, port);
    co_await socket.async_send_to(asio::buffer(net::kDiscoveryProbe.data(), net::kDiscoveryProbe.size()),
                                  destination, asio::redirect_error(asio::use_awaitable, ec));
    throw_if_aborted(ec);  // any other failure loses this destination only
  }

  // The deadline is absolute and counted from after the last send. Waiting on it again in each
  // pass therefore never extends the window.
  asio::steady_timer timer(socket.get_executor(), std::chrono::steady_clock::now() + window);
  std::array<char, kReplyBufferBytes> buffer{};
  for (;;) {
    udp::endpoint sender;
    auto receive = socket.async_receive_from(asio::buffer(buffer), sender,
                                             asio::redirect_error(asio::use_awaitable, ec));
    // Each pass races a fresh receive against the timer. The || operator cancels whichever loses,
    // so a reply arriving as the window ends is dropped.
    auto window_end = timer.async_wait(asio::use_awaitable);
    const auto first = co_await (std::move(receive) || std::move(window_end));
    // Index 1 is the timer: the window has closed.
    if (first.index() == 1) break;
    throw_if_aborted(ec);
    // Any other receive failure ends the search with the centrals found so far.
    if (ec) break;
    const std::size_t size = std::get<0>(first);
    std::optional<records::DiscoveredCentral> central = read_central_reply(
        std::string_view(buffer.data(), size), listed_sender(sender.address(), interfaces.addresses));
    // Datagrams that are not central replies are skipped, and the window keeps running.
    if (!central) continue;
    // Duplicates are matched on ip and port. The first reply wins, which keeps arrival order.
    const bool known = std::any_of(found.begin(), found.end(), [&](const records::DiscoveredCentral& c) {
      return c.ip == central->ip && c.port == central->port;
    });
    if (!known) found.push_back(std::move(*central));
  }
  co_return found;
}

CentralSearch network_central_search() {
  return [](std::string local_ip) {
    return discover_centrals(kCentralSearchWindow, std::move(local_ip), net::kDiscoveryPort);
  };
}

asio::awaitable<std::vector<records::DiscoveredCentral>> search_centrals(std::shared_ptr<AgentState> state) {
  // With no search plugged into the services, the result is an empty list.
  if (!state->services.find_centrals) co_return std::vector<records::DiscoveredCentral>{};
  co_return co_await state->services.find_centrals(state->bindIp);
}

}  // namespace tvm::agent
