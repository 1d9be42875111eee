#include "common/agent/project_files.hpp"

#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/file_replace.hpp"
#include "common/quote.hpp"

#include <cerrno>
#include <system_error>

namespace common::agent::project_files {

namespace fs = std::filesystem;

std::optional<std::string> read_text(const fs::path& path) {
  try {
    return file_read::read_if_exists(path);
  } catch (...) {
    rethrow_with_context("Read " + quoted(path));
  }
}

void create_parent(const fs::path& file) {
  const fs::path folder = file.parent_path();
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw_os_error("Create " + quoted(folder), ec.value());
}

void write_text(const fs::path& path, std::string_view text, unsigned new_mode) {
  with_context("Write " + quoted(path), [&] { file_replace::replace_keeping_mode(path, text, new_mode); });
}

}  // namespace common::agent::project_files
