#pragma once
// The history database "vondra-ops.db": one SQLite connection, reached only
// under CentralState::db's mutex (before CentralState exists the shell owns it
// alone), and the prepared statements every store operation runs on it.
//
// Store operations never report a database failure to their callers beyond
// their stated results (an empty list, no id, a false or a zero count); each
// failure is logged as WARN "db <what>: <SQLite message>".

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"

// The rows read back from the database, and the statements on them, are
// declared beside their tables; they come with the connection.
#include "hub/audit.h"
#include "hub/incidents.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tvm::hub {

inline constexpr std::string_view kHistoryDbFileName = "vondra-ops.db";

// Room ids are unsigned 32-bit; a stored one outside that range is a damaged row.
inline constexpr std::int64_t kMaxStoredRoomId = 4294967295;

class HistoryDb {
 public:
  // Opens (creating when missing) for reading and writing, URI names allowed,
  // without SQLite's own mutex (CentralState::db serialises every use), with
  // extended result codes and a busy time-out of 5000 ms.
  static Result<std::unique_ptr<HistoryDb>> open(const std::filesystem::path& file);

  ~HistoryDb();
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;

  sqlite3* handle() const { return db_; }
  // The message of the connection's latest failure.
  std::string error_message() const;

  // The incident writes the database refused, waiting to be made
  // (incidents.h); reached, like the connection, under the db lock.
  IncidentBacklog& backlog() { return backlog_; }

 private:
  explicit HistoryDb(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  IncidentBacklog backlog_;
};

// Runs the schema batch (WAL, synchronous NORMAL, the three tables and the
// index) once after opening. An existing database keeps its tables as they
// are. The error is SQLite's message.
Result<void> apply_schema(HistoryDb& db);

// One prepared statement, finalised with the object. Parameters are bound by
// position (1-based); a text is bound without a copy, so it must outlive the
// statement's last step.
class Statement {
 public:
  Statement(HistoryDb& db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // False when preparing or any bind failed; error_message() says why.
  bool ok() const { return ok_; }
  std::string error_message() const { return db_.error_message(); }

  void bind(int index, std::int64_t value);
  void bind(int index, double value);
  void bind(int index, std::string_view text);
  template <class... P>
  void bind_all(const P&... params) {
    int index = 0;
    (bind_one(++index, params), ...);
  }

  enum class Step { Row, Done, Failed };
  Step step();

  // Rows changed by the last completed insert, update or delete; the id of
  // the last inserted row.
  std::int64_t changes() const;
  std::int64_t last_insert_id() const;

  // Strict column conversions: nothing when the column does not hold the
  // wanted kind. A text must be TEXT holding valid UTF-8; a real accepts
  // INTEGER and REAL; an optional text accepts NULL as well.
  std::optional<std::int64_t> integer(int column) const;
  std::optional<double> real(int column) const;
  std::optional<std::string> text(int column) const;
  std::optional<std::optional<std::string>> optional_text(int column) const;

 private:
  template <class T>
  void bind_one(int index, const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      static_assert(!std::is_same_v<T, bool>, "bind flags as integers");
    } else if constexpr (std::is_integral_v<T>) {
      bind(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
      bind(index, static_cast<double>(value));
    } else {
      bind(index, std::string_view(value));
    }
  }

  HistoryDb& db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

// Logs WARN "db <what>: <message>".
void log_db_failure(std::string_view what, std::string_view message);

// Runs an insert, update or delete with its parameters. The rows it changed,
// or nothing after a failure (already logged under `what`).
template <class... P>
std::optional<std::int64_t> execute(HistoryDb& db, std::string_view what, std::string_view sql,
                                    const P&... params) {
  Statement st(db, sql);
  if (st.ok()) st.bind_all(params...);
  if (!st.ok() || st.step() == Statement::Step::Failed) {
    log_db_failure(what, st.error_message());
    return std::nullopt;
  }
  return st.changes();
}

// Room kept ahead for a query's rows: its limit, up to the audit's 1000.
// Letting the panel's list grow moves its records at every reallocation and
// churns the heap: measured, that cost several times the query itself.
// Reserving a report's 100000 up front would hold memory that a small
// database never fills.
inline std::size_t expected_rows(std::int64_t limit) {
  return static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, 1000));
}

// Runs a query and reads each row with `read_row` (Statement& -> optional
// record). A failure to prepare or bind gives an empty list; a row that does
// not convert is skipped; a failure while stepping ends the list with the
// rows read so far. Failures are logged under `what`; skipped rows are not.
template <class T, class ReadRow, class... P>
std::vector<T> query(HistoryDb& db, std::string_view what, std::string_view sql, std::size_t reserve,
                     ReadRow&& read_row, const P&... params) {
  std::vector<T> rows;
  rows.reserve(reserve);
  Statement st(db, sql);
  if (st.ok()) st.bind_all(params...);
  if (!st.ok()) {
    log_db_failure(what, st.error_message());
    return rows;
  }
  for (;;) {
    const Statement::Step step = st.step();
    if (step == Statement::Step::Done) break;
    if (step == Statement::Step::Failed) {
      log_db_failure(what, st.error_message());
      break;
    }
    if (std::optional<T> row = read_row(st)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace tvm::hub
