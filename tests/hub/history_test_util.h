#pragma once
// Shared pieces of the history database tests: a temporary data folder, a
// connection with its schema, raw SQL for rows the store itself never writes,
// and an incident to store.

#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "hub/history_db.h"
#include "hub/incidents.h"
#include "test_files.h"

namespace tvm::hub::testing {

namespace fs = std::filesystem;

using tvm::test_util::TempDir;

inline std::unique_ptr<HistoryDb> open_with_schema(const fs::path& file) {
  auto db = HistoryDb::open(file);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error());
  if (!db.ok()) return nullptr;
  const Result<void> schema = apply_schema(**db);
  EXPECT_TRUE(schema.ok()) << schema.error();
  return std::move(*db);
}

// Raw SQL, for setting up rows or faults; fails the test on error.
inline void exec_sql(HistoryDb& db, std::string_view sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db.handle(), std::string(sql).c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
  sqlite3_free(message);
}

inline std::int64_t query_int(HistoryDb& db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.handle(), std::string(sql).c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  std::int64_t value = -1;
  if (st && sqlite3_step(st) == SQLITE_ROW) value = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return value;
}

inline std::string query_text(HistoryDb& db, std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.handle(), std::string(sql).c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
  std::string value = "<none>";
  if (st && sqlite3_step(st) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    value = text ? text : "<null>";
  }
  sqlite3_finalize(st);
  return value;
}

inline NewIncident new_incident(std::string mode, std::uint32_t room_id, std::string key) {
  return NewIncident{std::move(mode),
                     room_id,
                     "Sala " + std::to_string(room_id),
                     std::move(key),
                     "danger",
                     "Gravação parada",
                     "2025-05-10T14:03:07.042-03:00",
                     "2025-05-10T14:03:12.042-03:00",
                     R"({"conn":"online"})"};
}

inline std::int64_t store_incident(HistoryDb& db, std::string mode, std::uint32_t room_id = 1,
                                   std::string key = "rec") {
  const std::optional<std::int64_t> id =
      insert_incident(db, new_incident(std::move(mode), room_id, std::move(key)));
  EXPECT_TRUE(id.has_value());
  return id.value_or(0);
}

// Makes every later write of the connection fail ("attempt to write a
// readonly database") while reads go on working.
inline void make_read_only(HistoryDb& db) {
  exec_sql(db, "PRAGMA query_only=1");
}

}  // namespace tvm::hub::testing
