#include "server/incident_routes.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/timestamps.h"
#include "hub/audit.h"
#include "hub/central_state.h"
#include "hub/history_db.h"
#include "hub/incidents.h"
#include "hub/room_stats.h"
#include "records/json/json.h"
#include "records/requests.h"
#include "runtime/task.h"
#include "server/replies.h"

namespace tvm::server {

namespace json = records::json;

namespace {

constexpr std::string_view kAckAction = "reconhecer";

std::string current_mode(const hub::CentralState& state) {
  return state.config.read([](const records::Config& config) { return std::string(config.mode.word()); });
}

std::string operator_name(const hub::CentralState& state) {
  return state.config.read([](const records::Config& config) { return config.settings.operator_; });
}

std::optional<std::string> by_of(const std::optional<records::AckReq>& req) {
  return req ? req->by : std::nullopt;
}

net::Response count_reply(std::int64_t count) {
  json::Document reply = json::Document::object();
  reply["count"] = count;
  return reply_ok(std::move(reply));
}

// Acknowledges the incident and, when this request was the one that did,
// writes its audit row. Whether it did.
bool acknowledge_and_audit(hub::CentralState& state, std::int64_t id, const std::string& actor) {
  // Two locks of db in turn, never nested: the update, then the row read back
  // for the audit detail; append_audit takes db itself.
  const bool changed = state.history.with_db([&](hub::HistoryDb& db) {
    return hub::acknowledge_incident(db, id, actor, base::local_timestamp_now());
  });
  if (!changed) return false;
  const std::optional<hub::Incident> row =
      state.history.with_db([&](hub::HistoryDb& db) { return hub::find_incident(db, id); });
  if (row) hub::append_audit(state, actor, kAckAction, fmt::format("{} · {}", row->roomName, row->text));
  return true;
}

}  // namespace

std::string ack_all_detail(std::int64_t count) {
  return fmt::format("{} ocorrência(s) reconhecidas em lote", count);
}

std::string archive_detail(std::int64_t count) {
  return fmt::format("{} ocorrência(s) ocultadas do painel (mantidas na auditoria)", count);
}

// The database work of every route runs on the blocking pool: SQLite may wait
// on its busy time-out, which must never hold an I/O worker.

boost::asio::awaitable<net::Response> handle_ack_incident(std::shared_ptr<hub::CentralState> state,
                                                          net::Request& request) {
  const auto id = take_path_number<std::int64_t>(request, "id", "i64");
  if (!id.ok()) co_return id.error();
  auto body = take_ack_body(request);
  if (!body.ok()) co_return body.error();
  auto work = [state, id = *id, by = by_of(*body)] {
    const std::string actor = acting_operator(*state, by);
    return acknowledge_and_audit(*state, id, actor);
  };
  const bool acknowledged = co_await runtime::run_blocking(std::move(work));
  // Also when nothing changed: a dashboard out of step redraws.
  state->feed.mark_dirty();
  json::Document reply = json::Document::object();
  reply["acknowledged"] = acknowledged;
  co_return reply_ok(std::move(reply));
}

boost::asio::awaitable<net::Response> handle_ack_all_incidents(std::shared_ptr<hub::CentralState> state,
                                                               net::Request& request) {
  auto body = take_ack_body(request);
  if (!body.ok()) co_return body.error();
  auto work = [state, by = by_of(*body)] {
    const std::string actor = acting_operator(*state, by);
    const std::string mode = current_mode(*state);
    const std::int64_t count = state->history.with_db([&](hub::HistoryDb& db) {
      return hub::acknowledge_all_incidents(db, mode, actor, base::local_timestamp_now());
    });
    hub::append_audit(*state, actor, kAckAction, ack_all_detail(count));
    return count;
  };
  const std::int64_t count = co_await runtime::run_blocking(std::move(work));
  state->feed.mark_dirty();
  co_return count_reply(count);
}

boost::asio::awaitable<net::Response> handle_archive_incidents(std::shared_ptr<hub::CentralState> state,
                                                               net::Request& request) {
  auto body = take_body<records::ArchiveReq>(request);
  if (!body.ok()) co_return body.error();
  auto work = [state, all = body->all] {
    const std::string mode = current_mode(*state);
    const std::int64_t count =
        state->history.with_db([&](hub::HistoryDb& db) { return hub::archive_incidents(db, mode, all); });
    hub::append_audit(*state, operator_name(*state), "arquivar", archive_detail(count));
    return count;
  };
  const std::int64_t count = co_await runtime::run_blocking(std::move(work));
  state->feed.mark_dirty();
  co_return count_reply(count);
}

boost::asio::awaitable<net::Response> handle_reset_stats(std::shared_ptr<hub::CentralState> state,
                                                         net::Request& /*request*/) {
  auto work = [state] {
    const std::string mode = current_mode(*state);
    // The counters in memory belong to the mode they were loaded for; they
    // are cleared only when that is the mode being reset, so a reset racing
    // a mode switch never zeroes the other mode's time.
    state->history.update_stats([&](hub::RoomStatsTable& table) {
      if (table.mode == mode) table.rooms.clear();
    });
    (void)state->history.with_db([&](hub::HistoryDb& db) { return hub::delete_room_stats(db, mode); });
    hub::append_audit(*state, operator_name(*state), "estatisticas",
                      "contadores de tempo zerados (novo evento)");
  };
  co_await runtime::run_blocking(std::move(work));
  // No dirty mark: the snapshot does not carry the counters.
  co_return reply_ok(json::Document::object());
}

boost::asio::awaitable<net::Response> handle_audit(std::shared_ptr<hub::CentralState> state,
                                                   net::Request& /*request*/) {
  auto work = [state] {
    const std::vector<hub::AuditEntry> rows =
        state->history.with_db([](hub::HistoryDb& db) { return hub::list_audit(db, kAuditListLimit); });
    // Each row in declaration order: at, actor, action, detail.
    return json::write_text(rows, json::Layout::Compact);
  };
  std::string text = co_await runtime::run_blocking(std::move(work));
  co_return net::Response::json(200, std::move(text));
}

}  // namespace tvm::server
