#pragma once

// Which program runs the search helper, and which environment carries the
// search settings to it. Computed once per start of the search runtime.

#include "common/config/view.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::search {

inline constexpr std::string_view kStdioEnvVariable = "HM_SEARCH_TOOL_STDIO";
inline constexpr std::string_view kPluginId = "hm-search-tool";

struct SearchToolLaunch {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const SearchToolLaunch&, const SearchToolLaunch&) = default;
};

// The copy of the helper's script that a source checkout carries, tried
// after every other place.
std::filesystem::path development_search_tool_path();

// The first of: the configured path, HM_SEARCH_TOOL_STDIO, the installed
// "hm-search-tool" plug-in of kind "search", `development` (by default
// development_search_tool_path()) that exists. A script (".js", ".mjs",
// ".cjs") runs under the child environment's `node`; anything else is the
// program itself. Always with the last argument "stdio".
std::optional<SearchToolLaunch> search_tool_launch(const config::SearchToolConfig& config);
std::optional<SearchToolLaunch> search_tool_launch(const config::SearchToolConfig& config,
                                                   const std::filesystem::path& development);

// The installed plug-in's entry, when it is a "search" plug-in whose entry
// exists.
std::optional<std::filesystem::path> installed_search_tool_launch_info();

// The helper's variables, in order: HM_SEARCH_MAX_RESULTS,
// HM_SEARCH_CONTEXT_SIZE, HM_SEARCH_SOURCES, then for every source in name
// order its "_ENABLED" pair and, when enabled, its key (also under the
// provider's own variable) and base URL.
std::vector<std::pair<std::string, std::string>> search_tool_env(const config::SearchToolConfig& config);

// "my-source.2b" gives "MY_SOURCE_2B": one character for each of the name's.
std::string search_source_env_prefix(std::string_view name);

}  // namespace common::search
