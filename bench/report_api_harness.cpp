// The central's report routes in a process of their own, for
// bench/report_api.sh: the shared state on a temporary data folder whose
// history holds N incidents of the configuration's mode (and 1,000 audit
// rows), served by the real route table and access guard on 127.0.0.1. Only
// this process serves, so the driver reads the central's own memory from
// /proc while curl asks for the reports.
//
// Prints "port <n>" once serving, then runs until its standard input ends.
//
//   report_api_harness --incidents 100000
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <sqlite3.h>
#include <unistd.h>

#include "hub/audit.h"
#include "hub/central_state.h"
#include "hub/history_db.h"
#include "hub/incidents.h"
#include "net/http_server.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "server/routes.h"

namespace {

namespace fs = std::filesystem;
using namespace tvm;

constexpr char kEvidence[] =
    R"({"conn":"online","rec":"off","multi":"on","stream":"on","audioDb":-18.5,"cpu":37.5,"mem":61.25,)"
    R"("diskFreePct":42.5,"program":"C\u00e2mera 1","conditions":[{"key":"rec","level":"danger"}]})";

// A stored timestamp `minute` minutes into the event (days 10 and 11 of May).
std::string stamp(int minute) {
  return fmt::format("2025-05-{:02}T{:02}:{:02}:{:02}.000-03:00", 10 + minute / 1440 % 2, minute / 60 % 24,
                     minute % 60, minute % 47);
}

// Incidents of every shape the reports meet: open and closed, acknowledged
// or not, archived or not, texts with accents.
void fill_history(hub::HistoryDb& db, int incidents) {
  sqlite3_exec(db.handle(), "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < incidents; ++i) {
    hub::NewIncident inc;
    inc.mode = "real";
    inc.roomId = static_cast<std::uint32_t>(i % 9 + 1);
    inc.roomName = fmt::format("Sala {:02}", inc.roomId);
    inc.key = i % 3 == 0 ? "rec" : (i % 3 == 1 ? "audio" : "dest:yt");
    inc.level = i % 4 == 0 ? "danger" : "warn";
    inc.text =
        i % 3 == 0 ? "Grava\xC3\xA7\xC3\xA3o parada" : "\xC3\x81udio em sil\xC3\xAAncio h\xC3\xA1 25 s";
    inc.detectedAt = stamp(i % 2000);
    inc.startedAt = stamp(i % 2000 + 1);
    inc.evidence = kEvidence;
    const auto id = hub::insert_incident(db, inc);
    if (!id) std::abort();
    if (i % 10 != 0) (void)hub::close_incident(db, *id, stamp(i % 2000 + 7), "recuperado");
    if (i % 2 == 0) (void)hub::acknowledge_incident(db, *id, "Operador", stamp(i % 2000 + 2));
  }
  for (int i = 0; i < 1000; ++i) (void)hub::insert_audit(db, stamp(i), "Operador", "reconhecer", "Sala 01");
  sqlite3_exec(db.handle(), "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  int incidents = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--incidents") incidents = std::atoi(argv[i + 1]);
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("tvm-report-api-{}", ::getpid());
  fs::create_directories(dir / "relatorios");

  auto state = std::make_shared<hub::CentralState>(dir / "config.json");
  state->dataDir = dir;
  state->reportsDir = dir / "relatorios";
  state->startedAt = stamp(0);
  auto db = hub::HistoryDb::open(dir / hub::kHistoryDbFileName);
  if (!db.ok() || !hub::apply_schema(**db).ok()) return 1;
  fill_history(**db, incidents);
  state->history.attach(std::move(*db));

  std::unique_ptr<runtime::Runtime> rt = runtime::build_runtime();
  auto listener = net::bind_listener("127.0.0.1", 0);
  if (!listener.ok()) return 1;
  std::cout << "port " << listener->port() << std::endl;
  auto server = runtime::spawn(*rt, net::serve(std::move(*listener), server::build_router(state)));

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.cancel();
  rt.reset();
  state.reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
