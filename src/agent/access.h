#pragma once
// The two access rules of the agent's HTTP interface, as pure checks of a
// request:
//  - the central's routes (status, file) ask for the agent token, by the
//    header x-agent-token or the query parameter "token";
//  - the page and settings routes answer this machine only: a loopback peer,
//    a Host naming the loopback with the agent's port, and for anything but
//    GET an Origin that is absent or that Host's own. A web page open on the
//    production machine therefore cannot re-point the agent: its requests
//    carry another Origin, or another Host after a DNS rebinding.

#include <cstdint>
#include <string_view>

#include "net/router.h"

namespace tvm::agent {

// True when `token` is empty, or the request carries it exactly (compared in
// constant time, so the time of a refusal tells nothing of the token).
bool check_agent_token(std::string_view token, const net::Request& request);

// IPv4 127.0.0.0/8 or IPv6 ::1, as the server writes the peer's address.
bool is_loopback_peer(std::string_view peer_ip);

// The whole loopback rule of the page and settings routes.
bool is_local_request(const net::Request& request, std::uint16_t agent_port);

}  // namespace tvm::agent
