#include "agent/routes.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/access.h"
#include "agent/agent_page.h"
#include "agent/agent_settings.h"
#include "agent/central_search.h"
#include "net/request_body.h"
#include "records/domain.h"
#include "records/json/document.h"
#include "runtime/task.h"

namespace tvm::agent {

namespace {

using net::Request;
using net::Response;
using records::json::Document;
using StatePtr = std::shared_ptr<AgentState>;
using AgentHandler = std::function<boost::asio::awaitable<Response>(const StatePtr&, Request&)>;

Response json_reply(const Document& value) {
  return Response::json(200, records::json::write_document(value));
}

Response ok_reply() {
  return json_reply(Document{{"ok", true}});
}

Document config_view(const records::AgentConfig& config) {
  Document view = records::json::parse_document(records::write_agent_config_json(config)).value();
  view["hasKey"] = !config.key.empty();
  view["hasObsPassword"] = !config.obsPassword.empty();
  view["hasVmixPass"] = !config.vmixPass.empty();
  view["key"] = "";
  view["obsPassword"] = "";
  view["vmixPass"] = "";
  return view;
}

template <class T>
Document optional_view(const std::optional<T>& value) {
  return value ? Document(*value) : Document(nullptr);
}

Document link_view(const AgentLinkStatus& link) {
  Document view{{"centralAddr", link.centralAddr},
                {"centralName", link.centralName},
                {"found", records::write_discovered_centrals(link.found)},
                {"lastSend", optional_view(link.lastSend)},
                {"message", link.message},
                {"rec", std::string(link.rec.word())},
                {"roomId", optional_view(link.roomId)},
                {"roomName", link.roomName},
                {"sent", link.sent},
                {"software", link.software},
                {"srtStatus", optional_view(link.srtStatus)},
                {"state", std::string(records::word_of(link.state))},
                {"swError", optional_view(link.swError)},
                {"swOk", link.swOk}};
  records::write_link_rt(view, link.link);
  records::write_srt_rt(view, "srt", link.srt);
  return view;
}

boost::asio::awaitable<Response> handle_agent_status(const StatePtr& state, Request& request) {
  if (auto refusal = net::query_refusal(request)) co_return std::move(*refusal);
  if (!check_agent_token(state->token, request)) co_return Response::text(401, "token");
  const records::AgentStatus status = co_await state->services.status();
  std::string body;
  records::write_agent_status_json(body, status);
  co_return Response::json(200, std::move(body));
}

// Only a media file's size and age, and only of a regular file named by an
// absolute path: the route must not become a way to probe the disk.
boost::asio::awaitable<Response> handle_agent_file(const StatePtr& state, Request& request) {
  if (auto refusal = net::query_refusal(request)) co_return std::move(*refusal);
  if (!check_agent_token(state->token, request)) co_return Response::text(401, "token");
  const auto path = request.query.find("path");
  if (path == request.query.end()) co_return Response::text(400, "path");
  if (!state->services.is_media_file(path->second))
    co_return Response::text(403, "somente arquivos de mídia");
  const std::filesystem::path asked(path->second);
  std::error_code ec;
  std::optional<records::AgentFile> info;
  if (asked.is_absolute() && std::filesystem::is_regular_file(asked, ec))
    info = state->services.file_info(path->second);
  if (!info) co_return Response::text(404, "arquivo não encontrado");
  info->folder.clear();
  info->path = path->second;
  std::string body;
  records::write_agent_file_json(body, *info);
  co_return Response::json(200, std::move(body));
}

boost::asio::awaitable<Response> handle_agent_page(const StatePtr& /*state*/, Request& /*request*/) {
  co_return Response::bytes(200, "text/html; charset=utf-8", std::string(agent_page()));
}

boost::asio::awaitable<Response> handle_agent_state(const StatePtr& state, Request& /*request*/) {
  const Document config = config_view(state->config_copy());
  const records::AgentStatus status = co_await state->services.status();
  Document reply{{"admin", state->services.is_admin()},
                 {"autostart", state->services.autostart_enabled()},
                 {"config", config},
                 {"port", state->port},
                 {"shared", link_view(state->link_copy())},
                 {"system", records::write_agent_status(status)},
                 {"version", TVM_VERSION}};
  co_return json_reply(reply);
}

// The body is refused (415, 400) before the peer is looked at, as for every
// JSON route of the server; nothing changes either way.
boost::asio::awaitable<Response> handle_agent_config(const StatePtr& state, Request& request) {
  auto body = net::take_body<Document>(request);
  if (!body.ok()) co_return std::move(body).error();
  if (!is_local_request(request, state->port)) co_return Response::text(403, std::string(kLocalOnly));
  const Document& change = *body;
  // The save (fsync), the autostart switch and the end of the SRT capture's
  // threads block: they run on the pool.
  auto apply = [&state, &change] {
    std::optional<bool> autostart;
    state->change_config(
        [&](records::AgentConfig& config) { autostart = apply_agent_settings(config, change); });
    state->configChanged.modify([](std::uint64_t& n) { ++n; });
    if (autostart) state->services.set_autostart(*autostart);
    // The next sample starts the capture afresh with the saved port list.
    state->clear_srt_capture();
  };
  co_await runtime::run_blocking(std::move(apply));
  co_return ok_reply();
}

// The search on request: the full window on the listen address, the list
// kept for the state reply (the supervisor's own searches write it too; the
// last writer wins).
boost::asio::awaitable<Response> handle_agent_discover(const StatePtr& state, Request& /*request*/) {
  std::vector<records::DiscoveredCentral> found = co_await search_centrals(state);
  state->set_found(found);
  co_return json_reply(Document{{"found", records::write_discovered_centrals(found)}, {"ok", true}});
}

boost::asio::awaitable<Response> handle_agent_show(const StatePtr& state, Request& /*request*/) {
  state->showWindow.store(true);
  co_return ok_reply();
}

boost::asio::awaitable<Response> handle_agent_health(const StatePtr& /*state*/, Request& /*request*/) {
  co_return json_reply(Document{{"mode", kAgentName}, {"status", "ok"}, {"version", TVM_VERSION}});
}

// kLocalInHandler: the handler applies the loopback rule itself, after the
// body was read.
enum class Access { kToken, kLocal, kLocalInHandler, kOpen };

struct AgentRoute {
  const char* method;
  const char* path;
  Access access;
  AgentHandler handler;
};

// The token rule is each guarded handler's own first step once the query
// has been read (an unreadable query is refused before the token is looked
// at); the loopback rule is applied here.
const std::vector<AgentRoute>& agent_routes() {
  static const std::vector<AgentRoute> routes{
      {"GET", "/agent/status", Access::kToken, handle_agent_status},
      {"GET", "/agent/file", Access::kToken, handle_agent_file},
      {"GET", "/agent/ui", Access::kLocal, handle_agent_page},
      {"GET", "/agent/api/state", Access::kLocal, handle_agent_state},
      {"POST", "/agent/api/config", Access::kLocalInHandler, handle_agent_config},
      {"POST", "/agent/api/discover", Access::kLocal, handle_agent_discover},
      {"POST", "/agent/api/show", Access::kLocal, handle_agent_show},
      {"GET", "/health", Access::kOpen, handle_agent_health},
  };
  return routes;
}

}  // namespace

std::shared_ptr<const net::Router> build_agent_router(const std::shared_ptr<AgentState>& state) {
  auto router = std::make_shared<net::Router>();
  for (const AgentRoute& route : agent_routes()) {
    const bool local = route.access == Access::kLocal;
    // Only the settings change reads its body.
    const net::RequestBody body =
        route.access == Access::kLocalInHandler ? net::RequestBody::kTaken : net::RequestBody::kNone;
    router->add(
        route.method, route.path, body,
        [state, local, handler = route.handler](Request& request) -> boost::asio::awaitable<Response> {
          if (local && !is_local_request(request, state->port)) {
            co_return Response::text(403, std::string(kLocalOnly));
          }
          co_return co_await handler(state, request);
        });
  }
  return router;
}

}  // namespace tvm::agent
