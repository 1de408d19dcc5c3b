/*
 * Table-driven tests of the agent's three access checks: the shared-token rule, the loopback-peer
 * test and the local-request rule. Each case builds a request with request_of and runs under
 * SCOPED_TRACE, so a failing expectation names its case. The tables hold the rules themselves,
 * including the near misses that must be refused.
 */
#include "agent/access.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/query_string.h"

namespace tvm::agent {
namespace {

// Fills only the fields the access checks read; the peer address is stored as given, without any
// parsing.
net::Request request_of(std::string method, std::string peer, net::HeaderList headers,
                        std::string query = {}) {
  net::Request request;
  request.method = std::move(method);
  request.peer_ip = std::move(peer);
  request.headers = std::move(headers);
  request.query_string = std::move(query);
  // Parses the stored member rather than the query parameter, which has already been moved from
  // and would give an empty query.
  request.query = net::parse_query(request.query_string);
  return request;
}

TEST(AgentAccess, TokenRule) {
  struct Case {
    const char* name;
    std::string token;
    net::HeaderList headers;
    std::string query;
    bool allowed;
  };
  // An empty configured token lets every request through. The header name matches in any case, but
  // its value and the query name "token" must match exactly. Either source is enough, and a
  // prefix, a longer value or a value with a space is refused.
  const Case cases[] = {
      {"no token configured", "", {}, "", true},
      {"no token configured, any offered", "", {{"x-agent-token", "x"}}, "", true},
      {"header, lower case name", "s3cr3t", {{"x-agent-token", "s3cr3t"}}, "", true},
      {"header, mixed case name", "s3cr3t", {{"X-Agent-Token", "s3cr3t"}}, "", true},
      {"header value in other case", "s3cr3t", {{"X-Agent-Token", "S3CR3T"}}, "", false},
      {"query", "s3cr3t", {}, "token=s3cr3t", true},
      {"query name in other case", "s3cr3t", {}, "Token=s3cr3t", false},
      {"wrong header, right query", "s3cr3t", {{"x-agent-token", "nope"}}, "token=s3cr3t", true},
      {"header with a space", "s3 t", {{"x-agent-token", "s3 t"}}, "", false},
      {"prefix of the token", "s3cr3t", {{"x-agent-token", "s3cr"}}, "", false},
      {"longer than the token", "s3cr3t", {}, "token=s3cr3tX", false},
      {"nothing offered", "s3cr3t", {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer is a non-loopback address, so these cases pass or fail on the token alone.
    EXPECT_EQ(check_agent_token(c.token, request_of("GET", "203.0.113.9", c.headers, c.query)), c.allowed);
  }
}

TEST(AgentAccess, LoopbackPeers) {
  struct Case {
    const char* ip;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},     {"127.0.0.2", true},         {"127.255.0.9", true}, {"::1", true},
      {"192.168.1.20", false}, {"::ffff:127.0.0.1", false}, {"10.0.0.1", false},   {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(is_loopback_peer(c.ip), c.loopback);
  }
}

TEST(AgentAccess, LocalRequestRule) {
  constexpr std::uint16_t kPort = 8799;
  struct Case {
    const char* name;
    const char* method;
    const char* peer;
    net::HeaderList headers;
    bool allowed;
  };
  const Case cases[] = {
      {"page from 127.0.0.1", "GET", "127.0.0.1", {{"Host", "127.0.0.1:8799"}}, true},
      {"peer 127.0.0.2", "GET", "127.0.0.2", {{"Host", "127.0.0.1:8799"}}, true},
      {"localhost", "GET", "127.0.0.1", {{"Host", "LocalHost:8799"}}, true},
      {"IPv6", "GET", "::1", {{"Host", "[::1]:8799"}}, true},
      {"non-loopback peer", "GET", "192.168.1.20", {{"Host", "127.0.0.1:8799"}}, false},
      {"no Host", "GET", "127.0.0.1", {}, false},
      {"Host without port", "GET", "127.0.0.1", {{"Host", "127.0.0.1"}}, false},
      {"Host of another port", "GET", "127.0.0.1", {{"Host", "127.0.0.1:80"}}, false},
      {"rebound name", "GET", "127.0.0.1", {{"Host", "evil.example:8799"}}, false},
      {"GET with a foreign Origin",
       "GET",
       "127.0.0.1",
       {{"Host", "127.0.0.1:8799"}, {"Origin", "http://evil.example"}},
       true},
      {"POST without Origin", "POST", "127.0.0.1", {{"Host", "127.0.0.1:8799"}}, true},
      {"POST from its own page",
       "POST",
       "127.0.0.1",
       {{"Host", "127.0.0.1:8799"}, {"Origin", "http://127.0.0.1:8799"}},
       true},
      {"POST from another page",
       "POST",
       "127.0.0.1",
       {{"Host", "127.0.0.1:8799"}, {"Origin", "http://evil.example"}},
       false},
      {"POST with Origin null", "POST", "127.0.0.1", {{"Host", "127.0.0.1:8799"}, {"Origin", "null"}}, false},
      {"POST, Origin of the other name",
       "POST",
       "127.0.0.1",
       {{"Host", "localhost:8799"}, {"Origin", "http://127.0.0.1:8799"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No query is passed, so request_of parses an empty query string.
    EXPECT_EQ(is_local_request(request_of(c.method, c.peer, c.headers), kPort), c.allowed);
  }
}

}  // namespace
}  // namespace tvm::agent
