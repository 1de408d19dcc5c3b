#pragma once
// The history routes: acknowledging one incident or every pending one,
// archiving finished incidents, zeroing the room time counters, and reading
// the audit trail. They change the history database (and, for the reset, the
// in-memory counters), never the configuration.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "net/router.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

// The most audit rows GET /api/audit answers with.
inline constexpr std::int64_t kAuditListLimit = 300;

// The audit details of the history operations.
std::string ack_all_detail(std::int64_t count);
std::string archive_detail(std::int64_t count);

// POST /api/incidents/{id}/ack with AckReq: {"acknowledged":bool,"ok":true}.
boost::asio::awaitable<net::Response> handle_ack_incident(std::shared_ptr<hub::CentralState> state,
                                                          net::Request& request);
// POST /api/incidents/ack-all with AckReq: {"count":n,"ok":true}.
boost::asio::awaitable<net::Response> handle_ack_all_incidents(std::shared_ptr<hub::CentralState> state,
                                                               net::Request& request);
// POST /api/incidents/archive with ArchiveReq: {"count":n,"ok":true}.
boost::asio::awaitable<net::Response> handle_archive_incidents(std::shared_ptr<hub::CentralState> state,
                                                               net::Request& request);
// POST /api/stats/reset: the current mode's counters zeroed; {"ok":true}.
boost::asio::awaitable<net::Response> handle_reset_stats(std::shared_ptr<hub::CentralState> state,
                                                         net::Request& request);
// GET /api/audit: the newest 300 rows as [{"at","actor","action","detail"}].
boost::asio::awaitable<net::Response> handle_audit(std::shared_ptr<hub::CentralState> state,
                                                   net::Request& request);

}  // namespace tvm::server
