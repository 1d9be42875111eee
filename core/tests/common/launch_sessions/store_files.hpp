#pragma once

// Agents' stores as the tests lay them out: SQLite databases written
// through the library the agents use, and the ids a listing gives.

#include "common/launch_sessions/listing.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

namespace launch_sessions_test {

// The ids of a listing, in its order.
inline std::vector<std::string> ids(const std::vector<common::launch_sessions::LaunchSession>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.session_id);
  return out;
}

inline void exec_sql(const std::filesystem::path& db_path, const std::string& sql) {
  std::filesystem::create_directories(db_path.parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

}  // namespace launch_sessions_test
