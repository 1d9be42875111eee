#pragma once

#include "common/json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace hm_test {

// A fresh folder under the system temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or unsets, with nullptr) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

// Points HOME and HOLLOWMERE_DATA_DIR at a temporary folder, so no test can
// touch the user's real files.
class TempHomeTest : public ::testing::Test {
 protected:
  TempHomeTest();
  const std::filesystem::path& home() const { return dir_.path(); }
  std::filesystem::path data() const { return dir_.path() / "data"; }

 private:
  TempDir dir_;
  ScopedEnv home_env_;
  ScopedEnv data_env_;
};

// Path of a test driver program built beside the test binary.
std::filesystem::path driver_path(const std::string& name);
// Path of a file of the source tree, from its root (the launcher names the
// root at run time, so no object file holds the tree's own path).
std::filesystem::path source_path(const std::filesystem::path& relative);

std::string read_file(const std::filesystem::path& path);
// Each line of a JSON-lines file that another program may still be appending
// to, parsed. A last line without its line end is still being written (a
// reader can see a write's first page before the rest) and is left for a
// later read; a missing file has no lines.
std::vector<common::Json> read_json_lines(const std::filesystem::path& path);
// Permission bits of a path itself (symbolic links are not followed).
unsigned mode_of(const std::filesystem::path& path);
// Names of a folder's entries.
std::set<std::string> entries(const std::filesystem::path& dir);
// Writes a whole file, creating its folders.
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace hm_test
