#pragma once
// POST /api/test-connection: the room form's "test" button. The central
// reads the room's vMix or OBS once, and its agent when the room names an
// agent port, and answers with a one-line summary, the inputs found and the
// agent's line. Nothing is stored and no audit row is written.
//
// Testing whatever host the operator types is the route's whole job, so no
// address is filtered here; what is guarded is the room's stored secrets:
// a test borrows them only for the very source they were saved for.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "net/router.h"
#include "records/agent.h"
#include "records/json/document.h"
#include "records/requests.h"
#include "records/room.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

// Fills the empty password (keepPassword) and agent token (keepAgentToken)
// of the request's room, already normalized, from the first stored room with
// its id, but only when the test goes where that secret was saved for: the
// password when kind, host (ASCII case aside), port and scheme equal the
// stored room's (a password saved for TLS never goes out in clear), the agent token when host and agentPort
// do. Otherwise the test runs without it, so a typed address can never draw a saved secret to another
// machine.
void borrow_stored_secrets(records::RoomReq& request, const std::vector<records::Room>& stored_rooms);

// "Agente OK · {hostname} · CPU {cpu, no decimals}% · {n} disco(s)".
std::string agent_line(const records::AgentStatus& status);

// POST /api/test-connection with a RoomReq. 400 "informe o IP ou host" for
// an empty host; otherwise 200 with host, port, kind, ok and what the
// source (and agent) answered.
boost::asio::awaitable<net::Response> handle_test_connection(std::shared_ptr<hub::CentralState> state,
                                                             net::Request& request);

}  // namespace tvm::server
