#include "hollowmere_desktop/profiles/launcher/app_files.hpp"

#include "common/auth/token.hpp"
#include "common/error.hpp"
#include "common/file_replace.hpp"
#include "common/quote.hpp"
#include "common/random.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <system_error>

namespace hollowmere_desktop::profiles::launcher::app_files {
namespace {

namespace fs = std::filesystem;

std::string filled(std::string_view pattern, const fs::path& path) {
  return fmt::format(fmt::runtime(pattern), common::quoted(path));
}

std::exception_ptr os_error(int code) { return std::make_exception_ptr(common::OsError(code)); }

}  // namespace

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int code = errno;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
    throw common::OsError(code != 0 ? code : EIO);
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw common::OsError(EIO);
  return text;
}

bool write_text_if_changed(const fs::path& path, std::string_view text, const WriteMessages& messages,
                           std::optional<std::string_view> current) {
  std::optional<std::string> read;
  if (!current) {
    try {
      read = read_bytes(path);
    } catch (const std::exception&) {
      // An unreadable file counts as different.
    }
    if (read) current = *read;
  }
  if (current && *current == text) return false;
  const fs::path folder = path.parent_path();
  std::error_code ec;
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec) throw common::Error(filled(messages.create_dir, folder), os_error(ec.value()));
  std::string name = path.filename().string();
  if (name.empty() || !common::unicode::is_valid_utf8(name)) name = std::string(messages.fallback_name);
  const fs::path temp = folder / ("." + name + "." + common::random::uuid_v4() + ".tmp");
  try {
    common::file_replace::write_and_replace(temp, path, text, 0600);
  } catch (const common::file_replace::StepError& e) {
    if (e.path() == path) throw common::Error(filled(messages.replace, path), e.cause());
    throw common::Error(filled(messages.write_temp, temp), e.cause());
  }
  try {
    common::auth::token::set_owner_only(path);
  } catch (...) {
    throw common::Error(filled(messages.chmod, path), std::current_exception());
  }
  return true;
}

void remove_file_if_exists(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw common::Error("remove file " + common::quoted(path), os_error(ec.value()));
}

}  // namespace hollowmere_desktop::profiles::launcher::app_files
