#include "hub/central_startup.h"

#include <fmt/format.h>

#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "base/timestamps.h"
#include "base/token.h"
#include "hub/audit.h"
#include "hub/history_db.h"
#include "hub/incidents.h"
#include "hub/room_stats.h"
#include "net/http_client.h"

namespace tvm::hub {

namespace {

constexpr std::size_t kPairingKeyLength = 6;

constexpr std::string_view kReportsFolder = "relatorios";
constexpr std::string_view kConfigFileName = "config.json";

Result<void> create_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec)
    return make_error(fmt::format("não foi possível criar a pasta {}: {}", path.string(), ec.message()));
  return {};
}

}  // namespace

std::shared_ptr<net::HttpClient> make_shared_http_client(boost::asio::io_context& io) {
  net::HttpClientSettings settings;
  settings.default_headers.emplace_back("User-Agent", "TarvoVondraMonitor/" TVM_VERSION);
  settings.connect_timeout = std::chrono::milliseconds(1500);
  settings.idle_timeout = std::chrono::seconds(30);
  settings.follow_redirects = false;
  return std::make_shared<net::HttpClient>(io, std::move(settings));
}

std::string new_pairing_key() {
  return base::ascii_uppercase(base::random_token(kPairingKeyLength));
}

Result<std::shared_ptr<CentralState>> build_central_state(const std::filesystem::path& data_dir,
                                                          boost::asio::io_context& io,
                                                          std::shared_ptr<platform::SecretStore> secrets) {
  // 1. Folders and configuration.
  const auto reports_dir = data_dir / kReportsFolder;
  if (auto r = create_folder(data_dir); !r) return make_error(r.error());
  if (auto r = create_folder(reports_dir); !r) return make_error(r.error());
  // The state's own file reads the configuration: its saves then keep the
  // secrets this read could not unseal. Nothing is shared before the end.
  auto state = std::make_shared<CentralState>(data_dir / kConfigFileName, std::move(secrets));
  Result<records::Config> loaded = state->config.file().load();
  if (!loaded) return make_error(loaded.error());
  records::Config config = std::move(*loaded);
  if (base::trim_unicode(config.settings.agentKey).empty()) {
    config.settings.agentKey = new_pairing_key();
  }

  // 2. History database and its start-up clean-up.
  auto db = HistoryDb::open(data_dir / kHistoryDbFileName);
  if (!db) return make_error(fmt::format("banco de histórico: {}", db.error()));
  if (auto r = apply_schema(**db); !r) return make_error(fmt::format("banco de histórico: {}", r.error()));
  close_previous_session_incidents(**db);
  (void)insert_audit(**db, base::local_timestamp_now(), "sistema", "inicio",
                     fmt::format("TARVO Vondra Monitor {} iniciado", TVM_VERSION));

  // 3. HTTP client and the room statistics of the configuration's mode (the
  //    change notice and the broadcast are members of the state).
  auto http_client = make_shared_http_client(io);
  RoomStatsTable stats = load_room_stats_table(**db, config.mode.word());

  // 4. The state itself, then an immediate save.
  state->dataDir = data_dir;
  state->reportsDir = reports_dir;
  state->startedAt = base::local_timestamp_now();
  state->httpClient = std::move(http_client);
  state->config.update([&](records::Config& c) { c = std::move(config); });
  (void)state->history.replace_stats(std::move(stats));
  state->history.attach(std::move(*db));
  (void)state->config.save();
  return state;
}

void record_central_shutdown(CentralState& state) {
  close_open_incidents(state, kReasonOperatorShutdown);
  const std::size_t unwritten =
      state.history.with_db([](HistoryDb& db) { return retry_incident_writes(db); });
  if (unwritten > 0) {
    // The next start closes every row left open; what never reached the file
    // is lost, and the operator is told so.
    base::log_warn(fmt::format(
        "{} gravação(ões) de ocorrências não entraram no histórico: o banco não aceitou gravações",
        unwritten));
  }
  save_room_stats(state.history);
  append_audit(state.history, "sistema", "encerramento", "central encerrada");
  base::log_info("central encerrada");
}

}  // namespace tvm::hub
