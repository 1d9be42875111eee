#pragma once

// Which agent desktop applications (the catalog's direct-only agents) are on
// this machine, cached in desktop-apps.detected.json in the data directory.
// Neither catalogued application has a Linux build, so a Linux scan probes
// nothing; the probes' text helpers and the Start-apps reader are kept for
// the other platforms' files and lists, which the window may still hand us.

#include "common/json.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop::desktop_detection {

inline constexpr std::uint32_t kSchemaVersion = 2;
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kFileName = "desktop-apps.detected.json";

struct DesktopAppEntry {
  std::string app_name;  // "appName"
  std::string path;
  std::string source;
  std::string source_label;  // "sourceLabel"
  bool operator==(const DesktopAppEntry&) const = default;
};

struct DesktopAppDetection {
  bool installed = false;
  std::string launch_command;  // "launchCommand"
  std::optional<DesktopAppEntry> entry;
  bool operator==(const DesktopAppDetection&) const = default;
};

struct DesktopAppDetectionFile {
  std::uint32_t schema_version = kSchemaVersion;
  std::string platform = std::string(kPlatform);
  std::uint64_t scanned_at_unix_ms = 0;
  std::map<std::string, DesktopAppDetection> apps;  // by agent id, byte order
  bool operator==(const DesktopAppDetectionFile&) const = default;
};

struct WindowsStartAppEntry {
  std::string name;
  std::string app_id;  // "appId"
  bool recommended = false;
  bool operator==(const WindowsStartAppEntry&) const = default;
};

common::Json to_json(const DesktopAppDetectionFile& file);
common::Json to_json(const std::vector<WindowsStartAppEntry>& entries);
// The file's form: two-space indentation, no final line feed.
std::string file_text(const DesktopAppDetectionFile& file);
// Nothing for text that is not a file of this schema and platform.
std::optional<DesktopAppDetectionFile> file_from_text(std::string_view text);

std::filesystem::path detected_desktop_apps_path();

boost::asio::awaitable<DesktopAppDetectionFile> scan_desktop_apps();
// Written in place, default permissions: a cache that is read as absent when
// damaged. Throws "create detected desktop apps dir <folder>" or "write <path>".
void write_detected_desktop_apps(const DesktopAppDetectionFile& file);
std::optional<DesktopAppDetectionFile> read_detected_desktop_apps();

// Nothing on Linux, at once.
boost::asio::awaitable<std::optional<DesktopAppEntry>> desktop_app_entry(std::string app_name);
// A fresh detection of one desktop app, stored; nothing on Linux, where no
// app can be found.
std::optional<DesktopAppDetection> refresh_known_agent_and_persist(std::string_view agent_id);

// "unknown agent: '<id>'", "agent '<id>' is not a desktop app"; empty on Linux.
boost::asio::awaitable<std::vector<WindowsStartAppEntry>> list_windows_start_apps(std::string agent_id);
// Throws "parse Windows Start apps" for anything but a JSON array of
// {"Name", "AppID"} texts.
std::vector<WindowsStartAppEntry> parse_windows_start_apps(std::string_view text, std::string_view agent_id);

// The first non-blank line of the program's standard output, trimmed, when it
// exits with 0 within 6 seconds.
boost::asio::awaitable<std::optional<std::string>> command_stdout_line(std::string program,
                                                                       std::vector<std::string> arguments);

std::string mdfind_string(std::string_view text);
std::string powershell_string(std::string_view text);
std::string normalize_app_path(const std::filesystem::path& path);
std::string macos_app_bundle_name(std::string_view name);
std::string macos_spotlight_query(std::string_view name);
std::vector<std::filesystem::path> macos_application_candidate_paths(std::string_view name);
std::vector<std::filesystem::path> windows_application_candidate_paths(std::string_view name);
std::vector<std::filesystem::path> versioned_child_exe_paths(const std::filesystem::path& folder,
                                                             std::string_view exe_name);

}  // namespace hollowmere_desktop::desktop_detection
