// Report generation for large histories: the JSON report, the incidents CSV
// and the HTML page over 10,000 and 100,000 incidents (the query limit), from
// a copy already in memory and end to end from a history database.
//
// Counters: out_MiB is the report's size; peak_rss_MiB is the growth of the
// peak resident set during one generation, measured in a forked child so the
// peaks of earlier benchmarks do not hide it. The child returns the heap's free pages to the system and
// resets its peak first (/proc/self/clear_refs), so the figure is what one
// generation adds to the resident set.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "base/timestamps.h"
#include "hub/history_db.h"
#include "reports/report_html.h"
#include "reports/report_json_csv.h"

using namespace tvm::hub;
using namespace tvm::reports;
namespace records = tvm::records;
namespace base = tvm::base;

namespace {

constexpr char kEvidence[] =
    R"({"conn":"online","rec":"off","multi":"on","stream":"on","audioDb":-18.5,"cpu":37.5,"mem":61.25,)"
    R"("diskFreePct":42.5,"program":"C\u00e2mera 1","conditions":[{"key":"rec","level":"danger"}]})";

ReportTime bench_now() {
  return ReportTime(base::parse_stored_timestamp("2025-05-12T18:00:00.000-03:00")->instant);
}

// A stored timestamp `minute` minutes into the event (days 10 and 11 of May).
std::string stamp(int minute) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "2025-05-%02dT%02d:%02d:%02d.000-03:00", 10 + minute / 1440 % 2,
                minute / 60 % 24, minute % 60, minute % 47);
  return buf;
}

Incident make_incident(int i) {
  Incident inc;
  inc.id = i + 1;
  inc.mode = "real";
  inc.roomId = static_cast<std::uint32_t>(i % 9 + 1);
  inc.roomName = "Sala 0" + std::to_string(inc.roomId);
  inc.key = i % 3 == 0 ? "rec" : (i % 3 == 1 ? "audio" : "dest:yt");
  inc.level = i % 4 == 0 ? "danger" : "warn";
  inc.text = i % 3 == 0 ? "Grava\xC3\xA7\xC3\xA3o parada" : "\xC3\x81udio em sil\xC3\xAAncio h\xC3\xA1 25 s";
  inc.detectedAt = stamp(i % 2000);
  inc.startedAt = stamp(i % 2000 + 1);
  if (i % 10 != 0) {
    inc.recoveredAt = stamp(i % 2000 + 7);
    inc.closeReason = "recuperado";
  }
  if (i % 2 == 0) {
    inc.ackAt = stamp(i % 2000 + 2);
    inc.ackBy = "Operador";
  }
  inc.archived = i % 5 == 0;
  inc.evidence = kEvidence;
  return inc;
}

ReportData make_report(int incidents) {
  ReportData d;
  for (std::uint32_t id = 1; id <= 9; ++id) {
    d.runtimes[id] = records::new_room_runtime(id);
    d.runtimes[id].severity = records::Severity::Good;
    RoomStats s;
    s.roomName = "Sala 0" + std::to_string(id);
    s.monitoredS = 36000;
    s.onlineS = 35000.5;
    s.recS = 34000;
    s.multiS = 33000;
    s.failS = 120;
    d.stats.emplace_back(id, s);
  }
  d.incidents.reserve(static_cast<std::size_t>(incidents));
  // Newest first, as the query returns them.
  for (int i = incidents - 1; i >= 0; --i) d.incidents.push_back(make_incident(i));
  for (int i = 0; i < 1000; ++i) {
    d.audit.push_back(
        AuditEntry{stamp(i), "Operador", "reconhecer", "Sala 01 \xC2\xB7 Grava\xC3\xA7\xC3\xA3o parada"});
  }
  d.startedAt = stamp(0);
  return d;
}

template <class F>
double peak_rss_growth_mib(F&& generate) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Give the heap's cached free pages back and restart the peak from the
    // present size: reused resident memory would otherwise hide the growth.
    ::malloc_trim(0);
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    {
      std::string out = generate();
      benchmark::DoNotOptimize(out.data());
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      const long growth_kib = after.ru_maxrss - before.ru_maxrss;
      (void)!::write(fds[1], &growth_kib, sizeof growth_kib);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  long growth_kib = -1024;
  if (pid > 0) {
    (void)!::read(fds[0], &growth_kib, sizeof growth_kib);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fds[0]);
  return static_cast<double>(growth_kib) / 1024.0;
}

template <class F>
void run_report(benchmark::State& st, F&& generate) {
  std::size_t size = 0;
  for (auto _ : st) {
    std::string out = generate();
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.counters["out_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
  st.counters["peak_rss_MiB"] = peak_rss_growth_mib(generate);
  st.SetItemsProcessed(st.iterations() * st.range(0));
  st.SetComplexityN(st.range(0));
}

void BM_JsonReport(benchmark::State& st) {
  ReportData data = make_report(static_cast<int>(st.range(0)));
  run_report(st, [&] { return write_json_report(data, bench_now()); });
}

void BM_IncidentsCsv(benchmark::State& st) {
  ReportData data = make_report(static_cast<int>(st.range(0)));
  run_report(st, [&] { return write_incidents_csv(data.incidents, bench_now()); });
}

void BM_HtmlReport(benchmark::State& st) {
  ReportData data = make_report(static_cast<int>(st.range(0)));
  data.audit.resize(static_cast<std::size_t>(kHtmlReportAuditLimit));
  run_report(st, [&] { return write_html_report(data, bench_now()); });
}

// End to end, as the report handler runs it: copy from the shared state (the
// 100,000-row query included), then write.
class DbState {
 public:
  explicit DbState(int incidents) {
    file_ =
        std::filesystem::temp_directory_path() / ("tvm-report-bench-" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(file_);
    auto db = HistoryDb::open(file_);
    if (!db.ok() || !apply_schema(**db).ok()) std::abort();
    HistoryDb& conn = **db;
    sqlite3_exec(conn.handle(), "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < incidents; ++i) {
      const Incident inc = make_incident(i);
      const auto id =
          insert_incident(conn, NewIncident{inc.mode, inc.roomId, inc.roomName, inc.key, inc.level, inc.text,
                                            inc.detectedAt, inc.startedAt, inc.evidence});
      if (id && inc.recoveredAt) close_incident(conn, *id, *inc.recoveredAt, *inc.closeReason);
      if (id && inc.ackAt) acknowledge_incident(conn, *id, *inc.ackBy, *inc.ackAt);
    }
    for (int i = 0; i < 1000; ++i) insert_audit(conn, stamp(i), "Operador", "reconhecer", "Sala 01");
    sqlite3_exec(conn.handle(), "COMMIT", nullptr, nullptr, nullptr);
    state_.history.attach(std::move(*db));
    state_.startedAt = stamp(0);
  }
  ~DbState() {
    state_.history.attach(nullptr);
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file_.string() + suffix);
  }
  CentralState& state() { return state_; }

 private:
  std::filesystem::path file_;
  CentralState state_;
};

void BM_BuildFromDb(benchmark::State& st) {
  DbState db(static_cast<int>(st.range(0)));
  const auto format = st.range(1);
  st.SetLabel(format == 0 ? "json" : format == 1 ? "csv" : "html");
  run_report(st, [&] {
    if (format == 0) return build_json_report(db.state(), bench_now());
    if (format == 1) return build_incidents_csv(db.state().config, db.state().history, bench_now());
    return build_html_report(db.state(), bench_now());
  });
}

}  // namespace

BENCHMARK(BM_JsonReport)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_IncidentsCsv)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_HtmlReport)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_BuildFromDb)
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Args({100000, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
