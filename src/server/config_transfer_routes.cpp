/*
 * Exports the configuration and imports it back. Export serves the public configuration, stamped
 * with the local time, as a pretty-printed JSON attachment. Import first parses and checks the
 * body, refuses a file without rooms, and caps and normalizes its rooms. Only then does it hand
 * change_config an edit. That edit fills empty passwords from the current rooms and replaces the
 * event, the rooms, the scan ranges and the polling period.
 */
#include "server/config_transfer_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "base/timestamps.h"
#include "hub/central_state.h"
#include "hub/config_file.h"
#include "server/replies.h"
#include "server/room_routes.h"

namespace tvm::server {

namespace json = records::json;

namespace {

// Named in the Content-Disposition header of the export reply.
constexpr std::string_view kExportFileName = "vondra-ops-config.json";

}  // namespace

json::Document export_document(const records::Config& config, const std::string& exported_at) {
  json::Document doc = hub::public_config_json(config);
  doc["exportedAt"] = exported_at;
  return doc;
}

std::vector<records::Room> rooms_for_import(std::vector<records::Room> rooms) {
  // Rooms past kMaxRooms are dropped before any normalizing or id check, so only kept rooms take
  // part.
  if (rooms.size() > kMaxRooms) rooms.resize(kMaxRooms);
  for (records::Room& room : rooms) normalize_room_source(room);
  // Rooms that share an id would share their live status, statistics and
  // previews, and a removal would take them all: the first keeps the id.
  std::set<std::uint32_t> seen;
  for (records::Room& room : rooms) {
    // `insert(...).second` is false when an earlier room already holds this id.
    if (!seen.insert(room.id).second) {
      // 64 rooms never take every id.
      room.id = records::next_room_id(rooms).value_or(room.id);
      // The fresh id is recorded so that a later room carrying it is treated as a duplicate too.
      seen.insert(room.id);
    }
  }
  return rooms;
}

void complete_passwords(std::vector<records::Room>& imported, const std::vector<records::Room>& current) {
  for (records::Room& room : imported) {
    // A password the file brings is kept as it is; only an empty one is filled.
    if (!room.password.empty()) continue;
    const auto same = std::find_if(current.begin(), current.end(), [&](const records::Room& r) {
      // The host is compared exactly here, with no case folding.
      return r.host == room.host && r.port == room.port;
    });
    if (same != current.end()) room.password = same->password;
  }
}

void apply_import(records::Config& config, const records::Config& document,
                  std::vector<records::Room> rooms) {
  config.event = document.event;
  config.rooms = std::move(rooms);
  config.settings.scanRanges = document.settings.scanRanges;
  // Example: 100 becomes 500, 60000 becomes 10000, 2000 stays 2000.
  config.settings.pollMs = std::clamp<std::uint64_t>(document.settings.pollMs, 500, 10'000);
}

boost::asio::awaitable<net::Response> handle_export_config(std::shared_ptr<hub::CentralState> state,
                                                           net::Request& /*request*/) {
  // A copy, so the serialization runs without the configuration's lock.
  const records::Config config = state->config.copy();
  const json::Document doc = export_document(config, base::local_timestamp_now());
  co_return net::Response::bytes(200, "application/json; charset=utf-8",
                                 json::write_document(doc, json::Layout::Pretty))
      .with_header("Content-Disposition", fmt::format("attachment; filename=\"{}\"", kExportFileName));
}

boost::asio::awaitable<net::Response> handle_import_config(std::shared_ptr<hub::CentralState> state,
                                                           net::Request& request) {
  auto body = take_body<json::Document>(request);
  if (!body.ok()) co_return body.error();
  auto read = records::read_config_value(*body);
  // Every reading failure gives the same 400, with no detail of what was wrong.
  if (!read.ok()) co_return reply_error(400, "arquivo de configura\u00e7\u00e3o inv\u00e1lido");
  records::Config document = std::move(read).value();
  if (document.rooms.empty()) co_return reply_error(400, "configura\u00e7\u00e3o sem salas");
  // Read, checked and normalized before the writer side is taken.
  std::vector<records::Room> rooms = rooms_for_import(std::move(document.rooms));

  ConfigEdit edit = [document = std::move(document), rooms = std::move(rooms)](
                        records::Config& config) mutable -> Expected<ConfigChangeDone, net::Response> {
    // Runs inside the edit, so passwords come from the rooms as they stand when the change is
    // applied.
    complete_passwords(rooms, config.rooms);
    apply_import(config, document, std::move(rooms));
    ConfigChangeDone done;
    done.audit = AuditNote{"config", "configura\u00e7\u00e3o importada", std::nullopt};
    return done;
  };
  co_return co_await change_config(std::move(state), std::move(edit));
}

}  // namespace tvm::server
