#pragma once
// The audit trail in the history database: one row per operator or system
// action, only ever appended.
//
// Functions taking a HistoryDb run inside History::with_db (or on a
// connection owned alone, before CentralState exists).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/json.h"

namespace tvm::hub {

// One audit row as read back.
struct AuditEntry {
  std::string at;
  std::string actor;   // operator name or "sistema"
  std::string action;  // "inicio", "encerramento", "reconhecer", "arquivar", ...
  std::string detail;

  bool operator==(const AuditEntry&) const = default;
};

}  // namespace tvm::hub

TVM_JSON_RECORD(tvm::hub::AuditEntry);

namespace tvm::hub {

class History;
class HistoryDb;
class Statement;

// The four texts of the audit query; nothing when one does not convert.
std::optional<AuditEntry> read_audit_row(const Statement& row);

// Appends one row. True when the statement ran.
bool insert_audit(HistoryDb& db, std::string_view at, std::string_view actor, std::string_view action,
                  std::string_view detail);

// Newest first, at most `limit`.
std::vector<AuditEntry> list_audit(HistoryDb& db, std::int64_t limit);

// Appends one row stamped now, under the db mutex. A failure is logged and
// otherwise dropped.
void append_audit(History& history, std::string_view actor, std::string_view action, std::string_view detail);

}  // namespace tvm::hub
