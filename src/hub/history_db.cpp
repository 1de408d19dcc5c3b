/*
 * Wraps one SQLite connection and the prepared statements run on it. open sets up the connection,
 * apply_schema runs the schema batch on it, and each Statement prepares, binds, steps and reads
 * columns through that connection's handle. A Statement holds a reference to its HistoryDb, so
 * changes, last_insert_id and error_message report connection-wide state. That state is correct
 * for a statement only when read right after its own step. Binding stops at the first failure and
 * ok_ keeps it, so callers check ok() once after all binds.
 */
#include "hub/history_db.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <climits>
#include <utility>

#include "base/log.h"
#include "base/utf8.h"

namespace tvm::hub {
namespace {

// How long SQLite keeps retrying a locked database before a statement fails with a busy error.
constexpr int kBusyTimeoutMs = 5000;

// The schema as one batch. Its CREATE texts are kept verbatim in
// sqlite_master, so the line breaks and indentation are part of the format.
// clang-format off
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;\n"
    "             PRAGMA synchronous=NORMAL;\n"
    "             CREATE TABLE IF NOT EXISTS incidents(\n"
    "               id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "               mode TEXT NOT NULL, room_id INTEGER NOT NULL, room_name TEXT NOT NULL,\n"
    "               key TEXT NOT NULL, level TEXT NOT NULL, text TEXT NOT NULL,\n"
    "               detected_at TEXT NOT NULL, started_at TEXT NOT NULL,\n"
    "               recovered_at TEXT, close_reason TEXT, ack_at TEXT, ack_by TEXT,\n"
    "               archived INTEGER NOT NULL DEFAULT 0, evidence TEXT NOT NULL DEFAULT '');\n"
    "             CREATE INDEX IF NOT EXISTS ix_inc_mode ON incidents(mode, archived, id);\n"
    "             CREATE TABLE IF NOT EXISTS room_stats(\n"
    "               mode TEXT NOT NULL, room_id INTEGER NOT NULL, room_name TEXT NOT NULL,\n"
    "               monitored_s REAL NOT NULL DEFAULT 0, online_s REAL NOT NULL DEFAULT 0,\n"
    "               rec_s REAL NOT NULL DEFAULT 0, multi_s REAL NOT NULL DEFAULT 0, fail_s REAL NOT NULL DEFAULT 0,\n"
    "               updated_at TEXT, PRIMARY KEY(mode, room_id));\n"
    "             CREATE TABLE IF NOT EXISTS audit(\n"
    "               id INTEGER PRIMARY KEY AUTOINCREMENT, at TEXT NOT NULL, actor TEXT NOT NULL,\n"
    "               action TEXT NOT NULL, detail TEXT NOT NULL DEFAULT '');";
// clang-format on

}  // namespace

Result<std::unique_ptr<HistoryDb>> HistoryDb::open(const std::filesystem::path& file) {
  sqlite3* handle = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(file.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // When sqlite3_open_v2 still allocated a handle, its message is more specific; without one
    // only the generic text for the code exists. Closing a null handle does nothing, so the close
    // needs no check.
    std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    return make_error(fmt::format("falha ao abrir o banco de dados {}: {}", file.string(), message));
  }
  // SQLITE_OPEN_EXRESCODE already asked for extended codes at open; this enables the same on the
  // handle itself.
  sqlite3_extended_result_codes(handle, 1);
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  return std::unique_ptr<HistoryDb>(new HistoryDb(handle));
}

HistoryDb::~HistoryDb() {
  if (db_) sqlite3_close_v2(db_);
}

// The latest failure of the whole connection, not of one statement, so it must be read before
// another call on the same connection replaces it.
std::string HistoryDb::error_message() const {
  return sqlite3_errmsg(db_);
}

Result<void> apply_schema(HistoryDb& db) {
  // sqlite3_exec runs the statements in turn, takes the journal-mode row as a
  // result rather than an error, and stops at the first failing statement.
  char* message = nullptr;
  const int rc = sqlite3_exec(db.handle(), kSchema, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // SQLite allocates the message with its own allocator, so it is copied first and then released
  // with sqlite3_free.
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return make_error(std::move(text));
}

Statement::Statement(HistoryDb& db, std::string_view sql) : db_(db) {
  // The explicit byte length lets sql be a string_view that is not null-terminated; only the first
  // statement is compiled, since the tail pointer is discarded.
  const int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  // Text holding only whitespace or comments prepares successfully but yields a null stmt_, which
  // counts as a failure too.
  ok_ = rc == SQLITE_OK && stmt_ != nullptr;
}

Statement::~Statement() {
  // After a failed prepare stmt_ is null, and finalising null does nothing.
  sqlite3_finalize(stmt_);
}

void Statement::bind(int index, std::int64_t value) {
  // Once ok_ is false later binds are skipped, so the first failure's message is the one
  // error_message reports.
  if (ok_) ok_ = sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
}

void Statement::bind(int index, double value) {
  if (ok_) ok_ = sqlite3_bind_double(stmt_, index, value) == SQLITE_OK;
}

void Statement::bind(int index, std::string_view text) {
  if (ok_) {
    // SQLITE_STATIC tells SQLite not to copy the text, hence the rule that it outlive the last
    // step; the 64-bit length takes size_t without truncation.
    ok_ =
        sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
  }
}

Statement::Step Statement::step() {
  // Any other code, including a busy error after the time-out, becomes Failed; the code is not
  // kept, only the connection's message.
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return Step::Row;
    case SQLITE_DONE:
      return Step::Done;
    default:
      return Step::Failed;
  }
}

// Counts the connection's most recent completed insert, update or delete, so it must be read right
// after this statement's step.
std::int64_t Statement::changes() const {
  return sqlite3_changes64(db_.handle());
}

std::int64_t Statement::last_insert_id() const {
  return sqlite3_last_insert_rowid(db_.handle());
}

std::optional<std::int64_t> Statement::integer(int column) const {
  // A REAL or TEXT column gives nothing instead of SQLite's implicit conversion, so a mistyped
  // value makes the row unreadable rather than quietly changing it.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<double> Statement::real(int column) const {
  const int type = sqlite3_column_type(stmt_, column);
  // Accepting INTEGER lets a whole number stored as 0 read back as 0.0.
  if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return std::nullopt;
  return sqlite3_column_double(stmt_, column);
}

std::optional<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  // column_text comes before column_bytes so the size counts the UTF-8 text just produced; a null
  // pointer becomes an empty string.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  std::string value(bytes ? bytes : "", bytes ? static_cast<std::size_t>(size) : 0);
  // Invalid UTF-8 gives nothing, which makes read_incident_row drop the whole row.
  if (!base::is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::optional<std::string>> Statement::optional_text(int column) const {
  // The outer optional is whether the column converted, the inner whether a value is present: NULL
  // gives a present but empty inner value; a non-text or invalid text gives no outer value.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
  std::optional<std::string> value = text(column);
  if (!value) return std::nullopt;
  return std::optional<std::string>(std::move(*value));
}

void log_db_failure(std::string_view what, std::string_view message) {
  // For example, what "insert" with the message "disk I/O error" logs "db insert: disk I/O error".
  base::log_warn(fmt::format("db {}: {}", what, message));
}

}  // namespace tvm::hub
