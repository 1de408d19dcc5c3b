/*
 * Builds the web server's router from one table of method, path, handler and body kind. Plain
 * handlers are wrapped as they are, and with_state binds the shared CentralState into the others.
 * The stream, test notice, report save, open and agent websocket handlers also capture parts of
 * RouterOptions. Rows are added in table order, then one guard is set around everything: the
 * test's guard when options.guard is set, else access_guard(state). The one-argument overload is
 * the same build with default options.
 */
#include "server/routes.h"

#include <string_view>
#include <utility>
#include <vector>

#include "server/access_guard.h"
#include "server/agent_link.h"
#include "server/agent_routes.h"
#include "server/config_transfer_routes.h"
#include "server/connection_test_routes.h"
#include "server/demo_routes.h"
#include "server/desk_routes.h"
#include "server/discovery_routes.h"
#include "server/event_routes.h"
#include "server/incident_routes.h"
#include "server/login.h"
#include "server/mode_routes.h"
#include "server/replies.h"
#include "server/report_routes.h"
#include "server/resources.h"
#include "server/room_routes.h"
#include "server/settings_routes.h"
#include "server/state_feed.h"

namespace tvm::server {

namespace {

using net::RequestBody;
using StateHandler = boost::asio::awaitable<net::Response> (*)(std::shared_ptr<hub::CentralState>,
                                                               net::Request&);
using PlainHandler = boost::asio::awaitable<net::Response> (*)(net::Request&);

// A row of the table; rows that name no body kind get kNone.
struct Route {
  std::string_view method;
  std::string_view path;
  net::Handler handler;
  RequestBody body = RequestBody::kNone;
};

}  // namespace

std::shared_ptr<const net::Router> build_router(std::shared_ptr<hub::CentralState> state) {
  // Default options: empty guard (so the access guard), default stream timings and launcher, the
  // Telegram API base, and an empty sample sink.
  return build_router(std::move(state), RouterOptions());
}

std::shared_ptr<const net::Router> build_router(std::shared_ptr<hub::CentralState> state,
                                                RouterOptions options) {
  // Only turns a function pointer into a net::Handler, so table rows keep a uniform form.
  const auto plain = [](PlainHandler handler) -> net::Handler { return handler; };
  const auto with_state = [&state](StateHandler handler) -> net::Handler {
    // Each wrapper copies the shared_ptr, so every handler holds the state alive as long as the
    // router does; the reference to `state` is only used while building.
    return [state, handler](net::Request& request) { return handler(state, request); };
  };
  // A stream outlives the guard's look at its request: under the access
  // guard, one whose access can end asks it again. A test's own guard is not.
  StillAdmitted still_admitted;
  // With a test guard, handle_stream receives an empty StillAdmitted.
  if (!options.guard) {
    // Asks the access check again against the current state, for a stream that runs long after the
    // guard first let it in.
    still_admitted = [state](const net::Request& request) { return admitted_now(*state, request); };
  }
  // Timings and the admission check are copied into the handler once, at build time, and shared by
  // every stream request.
  const net::Handler stream = [state, timings = options.stream,
                               still_admitted = std::move(still_admitted)](net::Request& request) {
    return handle_stream(state, timings, still_admitted, request);
  };
  // The Telegram base is copied, so tests can point each router at a different place.
  const net::Handler notify_test = [state, base = options.telegramBase](net::Request& request) {
    return handle_test_notification(state, base, request);
  };
  // The save-report and open routes each hold their own copy of the same launcher.
  const net::Handler save_report = [state, launcher = options.launcher](net::Request& request) {
    return handle_save_report(state, launcher, request);
  };
  const net::Handler open = [state, launcher = options.launcher](net::Request& request) {
    return handle_open(state, launcher, request);
  };
  // One AgentLink is made at build time and shared by every websocket request to this path. The
  // sample sink and link options are moved out of `options` here, so they cannot be used again
  // below.
  const net::Handler agent_ws = [link = std::make_shared<AgentLink>(state, std::move(options.agent_samples),
                                                                    std::move(options.agent_link))](
                                    net::Request& request) { return handle_agent_ws(link, request); };
  // kTaken marks the routes that take a JSON body; the alias only names that use in the table.
  constexpr RequestBody kJson = RequestBody::kTaken;
  constexpr RequestBody kNone = RequestBody::kNone;

  // One method per path, in this order.
  const std::vector<Route> table = {
      {"GET", "/", plain(handle_index)},
      {"GET", "/icon.png", plain(handle_icon)},
      {"GET", "/health", plain(handle_health)},
      {"GET", "/login", plain(handle_login_page)},
      {"POST", "/api/login", with_state(handle_login), kJson},
      {"POST", "/api/logout", with_state(handle_logout), kNone},
      {"GET", "/api/state", with_state(handle_state)},
      {"GET", "/api/stream", stream},
      {"POST", "/api/mode", with_state(handle_set_mode), kJson},
      {"POST", "/api/arm", with_state(handle_arm), kJson},
      {"POST", "/api/event", with_state(handle_save_event), kJson},
      {"POST", "/api/rooms", with_state(handle_save_room), kJson},
      {"POST", "/api/rooms/bulk", with_state(handle_bulk_rooms), kJson},
      {"DELETE", "/api/rooms/{id}", with_state(handle_delete_room)},
      {"POST", "/api/rooms/move", with_state(handle_move_room), kJson},
      {"POST", "/api/test-connection", with_state(handle_test_connection), kJson},
      {"POST", "/api/settings", with_state(handle_save_settings), kJson},
      {"GET", "/api/config/export", with_state(handle_export_config)},
      {"POST", "/api/config/import", with_state(handle_import_config), kJson},
      {"POST", "/api/incidents/{id}/ack", with_state(handle_ack_incident), kJson},
      {"POST", "/api/incidents/ack-all", with_state(handle_ack_all_incidents), kJson},
      {"POST", "/api/incidents/archive", with_state(handle_archive_incidents), kJson},
      {"POST", "/api/stats/reset", with_state(handle_reset_stats), kNone},
      {"POST", "/api/demo/scenario", with_state(handle_demo_scenario), kJson},
      {"GET", "/api/discovery", with_state(handle_discovery_status)},
      {"POST", "/api/discovery/scan", with_state(handle_start_scan), kJson},
      {"GET", "/api/netinfo", with_state(handle_netinfo)},
      {"GET", "/api/report", with_state(handle_report)},
      {"POST", "/api/report/save", save_report, kJson},
      {"POST", "/api/open", open, kJson},
      {"POST", "/api/notify/test", notify_test, kNone},
      {"GET", "/api/preview/{id}", with_state(handle_preview)},
      {"GET", "/api/audit", with_state(handle_audit)},
      {"GET", "/api/agent/ws", agent_ws},
      {"POST", "/api/agents/approve", with_state(handle_approve_agent), kJson},
      {"POST", "/api/agents/reject", with_state(handle_reject_agent), kJson},
      {"POST", "/api/agents/key", with_state(handle_agents_key), kNone},
  };

  auto router = std::make_shared<net::Router>();
  // Registration follows table order; "{id}" segments are path placeholders that take_path_number
  // reads later.
  for (const Route& route : table) router->add(route.method, route.path, route.body, route.handler);
  // No fallback of our own: the router's 404 (empty body) and 405 (with
  // Allow) stand, and the guard runs around them too.
  router->set_guard(options.guard ? std::move(options.guard) : access_guard(state));
  return router;
}

}  // namespace tvm::server
