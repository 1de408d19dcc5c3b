#pragma once
// The operator's hand on the agents' list: approve a pending agent into a
// room, reject an agent, draw a new pairing key.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "net/router.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

// POST /api/agents/approve with AgentReq: the agent is placed in a room
// (bound to it, or a free room by name, host or none, or a new one), marked
// approved and sent "welcome": {"ok":true,"roomId":n}. 400 "agente não
// encontrado" for an unknown identity, 400 "limite de salas atingido" when
// the configuration is full. Audit ("operador", "aprovar agente").
boost::asio::awaitable<net::Response> handle_approve_agent(std::shared_ptr<hub::CentralState> state,
                                                           net::Request& request);

// POST /api/agents/reject with AgentReq: the entry is removed and the agent
// sent {"t":"rejected"}, after which its link closes: {"ok":true}, also for
// an unknown identity (then no audit row). Audit ("operador", "recusar
// agente"). The configuration is not touched.
boost::asio::awaitable<net::Response> handle_reject_agent(std::shared_ptr<hub::CentralState> state,
                                                          net::Request& request);

// POST /api/agents/key: a new pairing key stored and saved:
// {"key":k,"ok":true}. Audit (operator, "agentes").
boost::asio::awaitable<net::Response> handle_agents_key(std::shared_ptr<hub::CentralState> state,
                                                        net::Request& request);

}  // namespace tvm::server
