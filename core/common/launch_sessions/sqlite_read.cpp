#include "common/launch_sessions/sqlite_read.hpp"

namespace common::launch_sessions::sqlite_read {

std::optional<Db> open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  // Without SQLite's own mutexes: a connection lives in one call on one thread.
  const int opened = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (opened != SQLITE_OK) return std::nullopt;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  return db;
}

std::optional<Statement> prepare_with_text(sqlite3* db, const char* query, const std::string& text) {
  sqlite3_stmt* prepared = nullptr;
  const int rc = sqlite3_prepare_v2(db, query, -1, &prepared, nullptr);
  Statement statement(prepared);
  if (rc != SQLITE_OK || !statement) return std::nullopt;
  if (sqlite3_bind_text(statement.get(), 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    return std::nullopt;
  return statement;
}

std::optional<std::string> text_column(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace common::launch_sessions::sqlite_read
