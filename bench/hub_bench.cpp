// The history database as the central uses it: incidents opened and closed one
// statement at a time under the db lock (WAL, synchronous NORMAL, each
// statement its own commit), and the panel's query (150 newest unarchived)
// on a database of 100,000 incidents. Figures are statements per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "hub/central_state.h"
#include "hub/history_db.h"

namespace fs = std::filesystem;
using namespace tvm::hub;

namespace {

// The status text the evaluation stores as evidence: a few hundred bytes.
const std::string kEvidence =
    R"({"conn":"online","rec":"off","multi":"on","stream":"on","cpu":31.5,"mem":62.0,"fps":29.97,)"
    R"("diskFreePct":41.2,"diskFreeGb":812.5,"program":"CAM A","audioDb":-18.5,"severity":"danger",)"
    R"("conditions":[{"key":"rec","level":"danger","text":"Gravação parada","confirmed":true}]})";

NewIncident incident(std::uint32_t room) {
  return NewIncident{"real",
                     room,
                     "Sala " + std::to_string(room),
                     "rec",
                     "danger",
                     "Gravação parada",
                     "2025-05-10T14:03:07.042-03:00",
                     "2025-05-10T14:03:12.042-03:00",
                     kEvidence};
}

class BenchDb {
 public:
  explicit BenchDb(const std::string& name) {
    dir_ = fs::temp_directory_path() / ("tvm-hub-bench-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = HistoryDb::open(dir_ / kHistoryDbFileName);
    if (!db.ok() || !apply_schema(**db).ok()) std::abort();
    conn_ = db->get();
    state.history.attach(std::move(*db));
  }
  ~BenchDb() {
    state.history.attach(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // For set-up only, before any measured statement runs under the lock.
  HistoryDb& db() { return *conn_; }

  // Bulk rows for a setup, in one transaction so building them stays quick.
  void fill(int count, int archived_every) {
    sqlite3_exec(db().handle(), "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 1; i <= count; ++i) {
      const auto id = insert_incident(db(), incident(static_cast<std::uint32_t>(i % 12 + 1)));
      if (archived_every > 0 && id && i % archived_every == 0) {
        sqlite3_exec(db().handle(),
                     ("UPDATE incidents SET archived=1 WHERE id=" + std::to_string(*id)).c_str(), nullptr,
                     nullptr, nullptr);
      }
    }
    sqlite3_exec(db().handle(), "COMMIT", nullptr, nullptr, nullptr);
    // One big transaction leaves a WAL far longer than the central ever has
    // (it writes one row per commit and checkpoints every 1000 pages); page
    // lookups in such a WAL would dominate the queries measured here.
    sqlite3_exec(db().handle(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  }

  CentralState state;

 private:
  fs::path dir_;
  HistoryDb* conn_ = nullptr;
};

void BM_IncidentInsert(benchmark::State& bench) {
  BenchDb b("insert");
  std::uint32_t room = 0;
  for (auto _ : bench) {
    const std::uint32_t id = room++ % 12 + 1;
    benchmark::DoNotOptimize(
        b.state.history.with_db([&](HistoryDb& db) { return insert_incident(db, incident(id)); }));
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_IncidentInsert);

void BM_IncidentClose(benchmark::State& bench) {
  BenchDb b("close");
  constexpr int kBatch = 20000;
  std::int64_t next = 1;
  std::int64_t end = 1;
  const std::string now = "2025-05-10T15:00:00.000-03:00";
  for (auto _ : bench) {
    if (next == end) {
      bench.PauseTiming();
      b.fill(kBatch, 0);
      end += kBatch;
      bench.ResumeTiming();
    }
    const std::int64_t id = next++;
    benchmark::DoNotOptimize(
        b.state.history.with_db([&](HistoryDb& db) { return close_incident(db, id, now, "recuperado"); }));
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_IncidentClose);

// The panel's query on 100,000 incidents, one in ten archived.
void BM_ListIncidents150(benchmark::State& bench) {
  static BenchDb b("list");
  static const bool filled = (b.fill(100000, 10), true);
  (void)filled;
  for (auto _ : bench) {
    const auto rows =
        b.state.history.with_db([](HistoryDb& db) { return list_incidents(db, "real", 150, false); });
    if (rows.size() != 150) bench.SkipWithError("expected 150 rows");
    benchmark::DoNotOptimize(rows.data());
  }
  bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_ListIncidents150)->Unit(benchmark::kMicrosecond);

// The reports' query: every incident of the mode, archived included.
void BM_ListIncidentsAll(benchmark::State& bench) {
  static BenchDb b("list-all");
  static const bool filled = (b.fill(100000, 10), true);
  (void)filled;
  for (auto _ : bench) {
    const auto rows =
        b.state.history.with_db([](HistoryDb& db) { return list_incidents(db, "real", 100000, true); });
    if (rows.size() != 100000) bench.SkipWithError("expected 100000 rows");
    benchmark::DoNotOptimize(rows.data());
  }
  bench.SetItemsProcessed(bench.iterations() * 100000);
}
BENCHMARK(BM_ListIncidentsAll)->Unit(benchmark::kMillisecond);

}  // namespace
