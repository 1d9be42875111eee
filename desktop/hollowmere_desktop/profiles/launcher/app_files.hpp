#pragma once

// Writing into other applications' configuration folders (Claude Desktop's,
// Codex's): only when the text changes, through an owner-only temporary
// sibling "." + name + "." + UUID + ".tmp" created exclusively and renamed
// over the file, which stays owner-only. A failed write removes its sibling.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hollowmere_desktop::profiles::launcher::app_files {

// The failure texts of one application's files; "{}" is the path, quoted.
struct WriteMessages {
  std::string_view fallback_name;  // stands in for a name that is not UTF-8
  std::string_view create_dir;
  std::string_view write_temp;
  std::string_view replace;
  std::string_view chmod;
};

// The file's bytes; nothing when it does not exist. Throws common::OsError.
std::optional<std::string> read_bytes(const std::filesystem::path& path);

// Writes `text` unless the file already holds exactly it; returns whether it wrote.
bool write_text_if_changed(const std::filesystem::path& path, std::string_view text, const WriteMessages& messages,
                           std::optional<std::string_view> current = std::nullopt);

// Removes the file; a missing one is fine. Throws "remove file {}".
void remove_file_if_exists(const std::filesystem::path& path);

}  // namespace hollowmere_desktop::profiles::launcher::app_files
