/*
 * Keeps the audit trail in the history database and reads it back. insert_audit binds the four
 * texts to one insert, list_audit runs the newest-first query and turns each row into an
 * AuditEntry through read_audit_row, and append_audit stamps the local time and inserts while
 * History::with_db holds the connection. The JSON description maps the entry's four fields to
 * members of the same names.
 */
#include "hub/audit.h"

#include "base/timestamps.h"
#include "hub/central_state.h"
#include "hub/history_db.h"

using tvm::hub::AuditEntry;
namespace json = tvm::records::json;

// clang-format off
TVM_JSON_DESCRIBE(tvm::hub::AuditEntry, json::RecordKind::Lenient,
                  json::member<&AuditEntry::at>("at"),
                  json::member<&AuditEntry::actor>("actor"),
                  json::member<&AuditEntry::action>("action"),
                  json::member<&AuditEntry::detail>("detail"))
// clang-format on

namespace tvm::hub {
namespace {

constexpr std::string_view kInsertAuditSql = "INSERT INTO audit(at,actor,action,detail) VALUES(?1,?2,?3,?4)";
// Ordered by the row id, so newest means most recently inserted, whatever the at text says.
constexpr std::string_view kListSql = "SELECT at,actor,action,detail FROM audit ORDER BY id DESC LIMIT ?1";

}  // namespace

std::optional<AuditEntry> read_audit_row(const Statement& row) {
  auto at = row.text(0);
  auto actor = row.text(1);
  auto action = row.text(2);
  auto detail = row.text(3);
  // A row with any column that does not read as text gives nothing at all; no entry is filled with
  // empty texts.
  if (!at || !actor || !action || !detail) return std::nullopt;
  return AuditEntry{std::move(*at), std::move(*actor), std::move(*action), std::move(*detail)};
}

bool insert_audit(HistoryDb& db, std::string_view at, std::string_view actor, std::string_view action,
                  std::string_view detail) {
  return execute(db, "audit", kInsertAuditSql, at, actor, action, detail).has_value();
}

std::vector<AuditEntry> list_audit(HistoryDb& db, std::int64_t limit) {
  return query<AuditEntry>(db, "list audit", kListSql, expected_rows(limit), read_audit_row, limit);
}

void append_audit(History& history, std::string_view actor, std::string_view action,
                  std::string_view detail) {
  history.with_db([&](HistoryDb& db) {
    // The stamp is taken under the database lock, so rows appended this way carry times in the
    // order they were inserted.
    const std::string now = base::local_timestamp_now();
    (void)insert_audit(db, now, actor, action, detail);
  });
}

}  // namespace tvm::hub
