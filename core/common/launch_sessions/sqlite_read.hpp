#pragma once

// Other programs' SQLite databases, only ever read: opened read-only on one
// thread, waiting at most five seconds for a writer's lock.

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace common::launch_sessions::sqlite_read {

inline constexpr int kBusyTimeoutMs = 5000;

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// None when the file cannot be opened.
std::optional<Db> open(const std::filesystem::path& path);
// None when the query cannot be prepared or the text bound to ?1.
std::optional<Statement> prepare_with_text(sqlite3* db, const char* query, const std::string& text);
std::optional<std::string> text_column(sqlite3_stmt* statement, int column);

}  // namespace common::launch_sessions::sqlite_read
