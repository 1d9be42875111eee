#pragma once

// Agents' stores as the tests lay them out: files with their folders, and
// SQLite databases written through the library the agents use.

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace launch_sessions_test {

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  hm_test::write_file(path, content);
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
