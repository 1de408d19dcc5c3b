#pragma once
// Building the central's shared state at start: folders, configuration, the
// history database with its start-up clean-up, the shared HTTP client and the
// channels, in the order the rest of the central relies on. The caller (the
// shell) then starts the web server, the reconciler, the ticker and, when
// agents are accepted, the discovery responder.

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "hub/central_state.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tvm::hub {

// The shared HTTP client's settings: User-Agent "TarvoVondraMonitor/1.1.0",
// 1.5 s to connect, idle pooled connections closed after 30 s, redirects not
// followed; each caller sets its own total time-out.
std::shared_ptr<net::HttpClient> make_shared_http_client(boost::asio::io_context& io);

// A new pairing key: 6 characters of the token alphabet in upper case, so
// upper-case letters and the digits 2 to 9.
std::string new_pairing_key();

// Steps, in order:
//  1. create dataDir and dataDir/relatorios; load config.json; a pairing key
//     that is empty after trimming is replaced by a new 6-character key;
//  2. open dataDir/vondra-ops.db and apply the schema, close the incidents the
//     previous run left open ("monitor reiniciado"), write the audit row
//     "inicio";
//  3. build the HTTP client; load the room statistics of the configuration's
//     mode;
//  4. take startedAt, build the state and save config.json at once (so a new
//     pairing key is kept); a failure of that save is ignored.
// A failure of the folders or of the database, or a config.json that could
// be neither read nor copied aside, stops the start: the error names what
// failed, and nothing has been written over config.json.
// `secrets` seals the secrets of config.json for the whole run.
Result<std::shared_ptr<CentralState>> build_central_state(const std::filesystem::path& data_dir,
                                                          boost::asio::io_context& io,
                                                          std::shared_ptr<platform::SecretStore> secrets);

// The record every orderly end of the central writes, in order: the open
// incidents closed with "central encerrada pelo operador", the room
// statistics saved, the audit row "encerramento" by "sistema", the log line
// "central encerrada". Each step takes its own locks.
void record_central_shutdown(CentralState& state);

}  // namespace tvm::hub
