/*
 * Gives tests a scratch folder and temporary environment values, with helpers that read, write and
 * list files. TempHomeTest joins the first two and relies on member order: the folder exists
 * before the variables point into it, and they are restored before it is removed. The path helpers
 * read variables that must be set from outside, and throw without them.
 */
#include "support/temp_home.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace hm_test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hm-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, so tmpl then holds the real
  // path.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  const char* old = std::getenv(name_.c_str());
  had_ = old != nullptr;
  // Copied before the change below, which may invalidate the pointer from getenv. had_ tells an
  // unset variable from an empty one.
  if (had_) old_ = old;
  if (value) ::setenv(name_.c_str(), value, 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

TempHomeTest::TempHomeTest()
    : home_env_("HOME", dir_.path().c_str()), data_env_("HOLLOWMERE_DATA_DIR", (dir_.path() / "data").c_str()) {}

std::filesystem::path driver_path(const std::string& name) {
  const char* dir = std::getenv("HM_TEST_BINARY_DIR");
  if (!dir) throw std::runtime_error("HM_TEST_BINARY_DIR is not set");
  return std::filesystem::path(dir) / "drivers" / name;
}

std::filesystem::path source_path(const std::filesystem::path& relative) {
  const char* root = std::getenv("HM_TEST_SOURCE_DIR");
  if (!root) throw std::runtime_error("HM_TEST_SOURCE_DIR is not set");
  return std::filesystem::path(root) / relative;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<common::Json> read_json_lines(const std::filesystem::path& path) {
  std::vector<common::Json> lines;
  if (!std::filesystem::exists(path)) return lines;
  const std::string text = read_file(path);
  std::size_t start = 0;
  // For "{}", an empty line and an unended "[1" this yields one value: the empty line is skipped
  // and the tail has no line end.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    if (end > start) lines.push_back(common::Json::parse(text.substr(start, end - start)));
  return lines;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  // The mask drops the file type: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

}  // namespace hm_test
