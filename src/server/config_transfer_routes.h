#pragma once
// The configuration moved between centrals: GET /api/config/export gives the
// configuration without its secrets as a file to download; POST
// /api/config/import takes such a file's event, rooms, scan ranges and
// polling period and keeps everything that belongs to this central.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "net/router.h"
#include "records/config.h"
#include "records/json/document.h"
#include "records/room.h"

namespace tvm::hub {
struct CentralState;
}  // namespace tvm::hub

namespace tvm::server {

// The public view of `config` (no room password or agent token, no password
// form, no Telegram token; the flags that tell they exist) with
// "exportedAt" set to `exported_at`.
records::json::Document export_document(const records::Config& config, const std::string& exported_at);

// The rooms a file brings: its first 64, each normalized. A room whose id an
// earlier room already holds gets a fresh one (one past the highest id of the
// list, never wrapping), so every room keeps an id of its own; a file without
// such rooms keeps its ids as they are.
std::vector<records::Room> rooms_for_import(std::vector<records::Room> rooms);

// Each imported room without a password takes the password of the first
// current room with the same host (exact) and port; the others keep theirs.
void complete_passwords(std::vector<records::Room>& imported, const std::vector<records::Room>& current);

// What an import replaces: the event (whole, as read), the rooms, the scan
// ranges and the polling period (held within 500..10000 ms). The mode, the
// version and every other setting stay the central's own.
void apply_import(records::Config& config, const records::Config& document, std::vector<records::Room> rooms);

boost::asio::awaitable<net::Response> handle_export_config(std::shared_ptr<hub::CentralState> state,
                                                           net::Request& request);
boost::asio::awaitable<net::Response> handle_import_config(std::shared_ptr<hub::CentralState> state,
                                                           net::Request& request);

}  // namespace tvm::server
