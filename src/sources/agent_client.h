#pragma once
// The central's client of a room agent's HTTP API: the machine's status
// (GET /agent/status) and one file on it (GET /agent/file). Each call makes
// exactly one request on the caller's HTTP client and keeps nothing between
// calls; failures are texts for the operator and nothing here logs.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "records/agent.h"

namespace tvm::net {
class HttpClient;
}  // namespace tvm::net

namespace tvm::sources {

// What a real agent puts in `agent`: tells it apart from any other HTTP
// server that happens to answer on the port.
inline constexpr std::string_view kAgentIdentity = "tarvo-vondra-agent";
// Carries the room's agent token; left out entirely when the token is empty.
inline constexpr std::string_view kAgentTokenHeader = "x-agent-token";
// The whole exchange, connect to last body byte.
inline constexpr std::chrono::milliseconds kAgentRequestTimeout{1800};
// A status reply is a few kilobytes; anything near this is not an agent.
inline constexpr std::size_t kAgentBodyLimit = std::size_t{4} * 1024 * 1024;

// The host text is taken as the operator typed it: only its host part is
// used (scheme, port and path written into it are dropped); the scheme is
// always http and the port is `port`. The status must come from an agent
// (kAgentIdentity), else "resposta não é do agente TARVO".
boost::asio::awaitable<Result<records::AgentStatus>> fetch_agent_status(
    net::HttpClient& client, std::string host, std::uint16_t port, std::string token,
    std::chrono::milliseconds timeout = kAgentRequestTimeout);

// One file by its path on the agent's machine; no identity check.
boost::asio::awaitable<Result<records::AgentFile>> fetch_agent_file(
    net::HttpClient& client, std::string host, std::uint16_t port, std::string token, std::string path,
    std::chrono::milliseconds timeout = kAgentRequestTimeout);

}  // namespace tvm::sources
