/*
 * Decides whether a request may reach the agent. check_agent_token compares the configured token
 * with the x-agent-token header, then with the token query value. is_local_request combines
 * is_loopback_peer with a Host check against three loopback spellings carrying the agent's port,
 * and adds an Origin check for methods other than GET and HEAD. The helpers hold no state.
 */
#include "agent/access.h"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <optional>
#include <string>

#include "base/text.h"

namespace tvm::agent {

namespace {

// Example: a "abc" and b "abd" differ in the last byte, giving false; a shorter b starts diff at
// 1, and its missing bytes count as 0.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // The loop runs over the expected value whatever is offered, so only the
  // offered length can show in the timing.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned char offered = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ offered);
  }
  return diff == 0;
}

bool is_visible_ascii_or_tab(std::string_view text) {
  for (const char c : text) {
    // Only tab and 0x21..0x7e pass: a space, a control byte or any byte above 0x7e makes the
    // header unusable.
    if (c != '\t' && (c < 0x21 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace

bool check_agent_token(std::string_view token, const net::Request& request) {
  // An empty configured token turns the check off, so every request passes.
  if (token.empty()) return true;
  const std::optional<std::string> header = request.header("x-agent-token");
  if (header && is_visible_ascii_or_tab(*header) && equal_in_constant_time(token, *header)) return true;
  const auto query = request.query.find("token");
  // A header that is missing, malformed or wrong does not refuse the request alone: the query
  // value is tried next.
  return query != request.query.end() && equal_in_constant_time(token, query->second);
}

bool is_loopback_peer(std::string_view peer_ip) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(peer_ip), ec);
  if (ec) return false;
  // Any 127.x.y.z address counts, for example 127.0.0.2.
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

bool is_local_request(const net::Request& request, std::uint16_t agent_port) {
  if (!is_loopback_peer(request.peer_ip)) return false;
  const std::optional<std::string> host = request.header("host");
  if (!host) return false;
  const std::string port = ":" + std::to_string(agent_port);
  const std::array<std::string, 3> allowed{"127.0.0.1" + port, "localhost" + port, "[::1]" + port};
  bool host_ok = false;
  for (const std::string& name : allowed) host_ok = host_ok || base::ascii_iequals(*host, name);
  if (!host_ok) return false;
  if (request.method == "GET" || request.method == "HEAD") return true;
  const std::optional<std::string> origin = request.header("origin");
  return !origin || base::ascii_iequals(*origin, "http://" + *host);
}

}  // namespace tvm::agent
