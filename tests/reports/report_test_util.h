/*
 * Builds the shared inputs for the report tests: a fixed reference time, a ReportData whose
 * contents are listed below, and helpers that find, read and compare golden files. Times pass
 * through base::parse_stored_timestamp, the same parser used for stored records, so the reference
 * instant and the record timestamps are read alike. Golden files are looked up under the
 * TVM_TEST_DATA folder when that variable is set, and otherwise under the folder compiled in as
 * TVM_TEST_DATA_DIR. expect_golden can first overwrite the golden file with the actual output, and
 * its comparison then reads that same file back.
 */
#pragma once
// A small but complete picture for the report tests: two rooms (one with live
// status and counters, one without either), three incidents (open, closed and
// acknowledged, unreadable), two audit rows, and a fixed "now".

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/timestamps.h"
#include "hub/history_test_util.h"
#include "reports/report_data.h"
#include "reports/report_json_csv.h"

namespace tvm::reports::testing {

// The history fixtures (a temporary folder, a connection with its schema).
using namespace hub::testing;

// Golden files were written with the central in São Paulo's zone; the zone
// only shows in the generation time.
inline void use_test_time_zone() {
  ::setenv("TZ", "America/Sao_Paulo", 1);
  ::tzset();
}

// The reference instant that report_now parses, written in the same stored form, with milliseconds
// and an offset, as the record timestamps below.
inline constexpr char kReportNow[] = "2025-05-10T14:03:07.042-03:00";

// A string that fails to parse records a test failure and falls back to a default-constructed
// SystemMillis, so the test goes on with a wrong time instead of crashing.
inline ReportTime at(const char* stored) {
  const auto read = base::parse_stored_timestamp(stored);
  EXPECT_TRUE(read.has_value()) << stored;
  return ReportTime(read ? read->instant : base::SystemMillis{});
}

inline ReportTime report_now() {
  return at(kReportNow);
}

inline std::string report_golden_path(const std::string& name) {
  // The environment variable wins over the compiled-in folder, and every name is resolved inside
  // its reports subfolder.
  const char* env = std::getenv("TVM_TEST_DATA");
  const std::filesystem::path dir =
      env ? std::filesystem::path(env) : std::filesystem::path(TVM_TEST_DATA_DIR);
  return (dir / "reports" / name).string();
}

inline std::string read_report_golden(const std::string& name) {
  // Opened in binary so line endings and multibyte text reach the comparison unchanged; a missing
  // file leaves the stream empty, which gives an empty string that then fails the comparison
  // instead of throwing.
  std::ifstream in(report_golden_path(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// TVM_UPDATE_GOLDEN=1 rewrites a golden file from the output (review the diff).
inline void expect_golden(const std::string& name, const std::string& actual) {
  // Only the presence of the variable is checked, so any value, even 0, turns on the rewrite; the
  // file is written before it is read back, so the expectation passes in that run.
  if (std::getenv("TVM_UPDATE_GOLDEN")) {
    std::ofstream(report_golden_path(name), std::ios::binary) << actual;
  }
  EXPECT_EQ(actual, read_report_golden(name)) << "golden file " << name;
}

// Room b has an empty host, its record expectation switched off, and no runtime or stats entry, so
// it gives the reports a room with nothing live to show.
inline ReportData small_report() {
  ReportData d;
  d.config.mode = tvm::records::Mode::Real;
  d.config.event.name = "Congresso de Teste";

  records::Room a;
  a.id = 1;
  a.name = "Audit\xC3\xB3rio A";
  a.kind = tvm::records::SourceKind::Vmix;
  a.host = "10.0.0.11";
  a.port = 8088;
  records::Room b;
  b.id = 2;
  b.name = "Sala B";
  b.kind = tvm::records::SourceKind::Obs;
  b.host = "";
  b.port = 4455;
  b.expect.record = false;
  d.config.rooms = {a, b};

  // Only room 1 gets a runtime, and its outputs are on, off and unknown, so each of these output
  // states appears once.
  records::RoomRuntime rt = records::new_room_runtime(1);
  rt.conn = records::Conn::Online;
  rt.rec = records::OutputState::On;
  rt.multi = records::OutputState::Off;
  rt.stream = records::OutputState::Unknown;
  rt.severity = records::Severity::Danger;
  rt.lastOk = "2025-05-10T14:03:06.500-03:00";
  rt.conditions = {records::Condition{"rec", records::Level::Danger, "Grava\xC3\xA7\xC3\xA3o parada",
                                      "2025-05-10T14:01:37.042-03:00", true}};
  d.runtimes[1] = rt;

  // Counters in seconds for room 1: online for 1800 of the 3600 monitored, recording for 3240, and
  // failS as the only fractional value.
  RoomStats stats;
  stats.roomName = a.name;
  stats.monitoredS = 3600;
  stats.onlineS = 1800;
  stats.recS = 3240;
  stats.multiS = 900;
  stats.failS = 90.5;
  d.stats = {{1, stats}};

  Incident open;
  open.id = 3;
  open.mode = "real";
  open.roomId = 1;
  open.roomName = a.name;
  open.key = "rec";
  open.level = "danger";
  // A text that starts with '=' and reads like a spreadsheet formula.
  open.text = "=SUM(A1)";
  open.detectedAt = "2025-05-10T14:01:37.042-03:00";  // 90 s before now
  open.startedAt = "2025-05-10T14:01:42.042-03:00";
  open.evidence = R"({"conn":"online"})";

  Incident closed;
  closed.id = 2;
  closed.mode = "real";
  closed.roomId = 1;
  closed.roomName = a.name;
  closed.key = "audio";
  closed.level = "warn";
  // Holds double quotes and a semicolon, characters that need quoting in CSV and escaping in JSON.
  closed.text = "\xC3\x81udio \"mudo\"; verificar";
  closed.detectedAt = "2025-05-10T13:00:00.000-03:00";
  closed.startedAt = "2025-05-10T16:00:05Z";  // RFC 3339, shown in its own offset
  closed.recoveredAt = "2025-05-10T13:10:00.999-03:00";
  closed.closeReason = "recuperado";
  closed.ackAt = "2025-05-10T13:01:00.000-03:00";
  // Begins with '-', another leading character that spreadsheets may read as the start of a
  // formula.
  closed.ackBy = "-Ana";
  closed.archived = true;

  Incident unreadable;
  unreadable.id = 1;
  unreadable.mode = "real";
  unreadable.roomId = 2;
  unreadable.roomName = "Sala B";
  unreadable.key = "offline";
  unreadable.level = "warn";
  unreadable.text = "Sem contato";
  // Start times that do not parse, paired with a recovery time that does, give an incident that
  // cannot be placed on the time line.
  unreadable.detectedAt = "ontem";
  unreadable.startedAt = "ontem";
  unreadable.recoveredAt = "2025-05-09T08:00:00.000-03:00";
  unreadable.closeReason = "monitor reiniciado";

  // Ordered by descending id, not by detection time.
  d.incidents = {open, closed, unreadable};
  d.audit = {AuditEntry{"2025-05-10T13:01:00.000-03:00", "Ana", "reconhecer",
                        "Audit\xC3\xB3rio A \xC2\xB7 \xC3\x81udio"},
             AuditEntry{"2025-05-10T08:00:00.000-03:00", "sistema", "inicio",
                        "TARVO Vondra Monitor 1.1.0 iniciado"}};
  // Matches the time of the start row in the audit list.
  d.startedAt = "2025-05-10T08:00:00.000-03:00";
  return d;
}

}  // namespace tvm::reports::testing
