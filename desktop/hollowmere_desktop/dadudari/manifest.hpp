#pragma once

// The first-run installer's manifest: its header, the settings of the script
// runner, the download sources and the installable items with their
// per-platform scripts. The program carries one manifest, compiled in, and
// parses it afresh for every operation; nothing of it is cached.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop::dadudari {

// The platform this build plans for and picks scripts by.
inline constexpr std::string_view kPlatform = "linux";

// The built-in manifest text (dadudari/settings.toml).
std::string_view default_manifest() noexcept;

// The script that detects, installs or repairs one item on each platform.
struct PlatformScript {
  std::optional<std::string> on_macos;
  std::optional<std::string> on_windows;
  std::optional<std::string> on_linux;
  std::vector<std::string> args;  // after the script's path, on every platform

  // The path stored under exactly "macos", "windows" or "linux"; none for
  // any other name. No platform stands in for another.
  std::optional<std::string_view> for_platform(std::string_view platform) const;
};

struct DadudariItem {
  std::string id;
  std::string label;
  std::string group;
  std::string category;
  std::optional<std::string> description;
  std::vector<std::string> platforms;  // empty: every platform
  std::vector<std::string> include_if;
  std::vector<std::string> depends_on;
  std::optional<std::string> severity;
  bool managed = false;
  std::optional<std::string> plugin_dependency;
  std::optional<std::string> kind;
  std::optional<std::string> min_version;
  std::optional<std::string> program;
  std::optional<std::string> version_arg;
  std::optional<std::string> npm_package;
  std::optional<std::string> settings_key;
  bool secret = false;
  std::optional<PlatformScript> detect;
  std::optional<PlatformScript> install;
  std::optional<PlatformScript> repair;

  // An empty list, or one naming `platform`.
  bool applies_on(std::string_view platform) const;
};

struct DadudariInfo {
  std::string id;
  std::string name;
  std::uint32_t schema = 0;
  std::string version;
};

struct RunnerConfig {
  std::uint64_t default_timeout_secs = 600;
  std::vector<std::string> log_redact_keys;
};

struct SourceConfig {
  std::string label;
  std::string node_index;
  std::string node_dist;
  std::string npm_registry;
};

struct Manifest {
  DadudariInfo dadudari;
  RunnerConfig runner;
  std::map<std::string, SourceConfig> sources;
  std::vector<DadudariItem> items;
};

// The built-in manifest, parsed. Throws common::Error "parsing
// dadudari/settings.toml" over the reader's error.
Manifest load_manifest();
// The first item with exactly this id; null when there is none.
const DadudariItem* find_item(const Manifest& manifest, std::string_view id);
// The same reading of another manifest text (the test probe's).
Manifest load_manifest_text(std::string_view text);

// The installer's resource folder, which item script paths are relative to:
// the first of <exe dir>/_up_/resources/dadudari,
// <exe dir>/../Resources/_up_/resources/dadudari and
// <exe dir>/resources/dadudari that exists, else the first.
std::filesystem::path dadudari_root();
// The same choice made from a given program folder.
std::filesystem::path dadudari_root_in(const std::filesystem::path& base);

// The folders handed to every script of one operation.
struct DadudariPaths {
  std::filesystem::path root;
  std::filesystem::path home;       // the data directory
  std::filesystem::path cache_dir;  // <home>/cache/dadudari, made when a script's environment is prepared
  explicit DadudariPaths(std::filesystem::path root);
};

// The source under `key`, else "global"; throws common::Error
// "dadudari source '<key>' not found" when neither is there.
const SourceConfig& resolve_source(const std::map<std::string, SourceConfig>& sources, const std::string& key);

}  // namespace hollowmere_desktop::dadudari
