#pragma once
// POST /api/event: the event's profile and alert rules, replaced whole by the
// body's EventCfg after its name is fixed and its counts of seconds, its
// silence threshold and its grid width are held inside their ranges.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "net/router.h"
#include "records/config.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

// The event as it is stored: name trimmed and cut to 120 characters ("Evento
// sem nome" when nothing is left), cols at most 6, confirmSeconds 1..600,
// criticalSeconds 3..600, offlineSeconds 2..600, silenceSeconds 3..3600,
// recStallSeconds 5..3600, silenceDb -90..-10. Everything else as received.
records::EventCfg fixed_event(records::EventCfg event);

// "perfil {} · REC {} · MULTI {} · TX {} · SRT {} · ÁUDIO {}" with the
// profile and the five watched outputs as "true" or "false".
std::string event_audit_detail(const records::EventCfg& event);

boost::asio::awaitable<net::Response> handle_save_event(std::shared_ptr<hub::CentralState> state,
                                                        net::Request& request);

}  // namespace tvm::server
