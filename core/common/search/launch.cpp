/*
 * Picks the program that runs the search helper and builds the variables that carry the search
 * settings to it. The places are tried in a fixed order and the first that exists on disk wins; a
 * missing one is passed over, and an empty result means that none was found. The environment is
 * built separately from the same configuration, as a list that leaves this process's own
 * environment unchanged.
 */
#include "common/search/launch.hpp"

#include "common/logging.hpp"
#include "common/plugins.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#ifndef HM_SEARCH_TOOL_DEV_PATH
#error "HM_SEARCH_TOOL_DEV_PATH must name the source checkout's copy of the search helper"
#endif

namespace common::search {

namespace fs = std::filesystem;
using logging::display;

namespace {

auto search_launch_logger() { return logging::get("common::search"); }

// With the error_code form a failed lookup gives false instead of throwing. A directory counts as
// present too.
bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

SearchToolLaunch launch_for(const fs::path& path) {
  const std::string text = unicode::from_utf8_lossy(path.native());
  // extension() keeps its dot, which substr(1) drops: "/opt/tool.mjs" gives "mjs" and runs as
  // `node /opt/tool.mjs stdio`. Case matters, so "tool.JS" is started as a program itself.
  const std::string extension = path.has_extension() ? path.extension().native().substr(1) : std::string();
  if (extension == "js" || extension == "mjs" || extension == "cjs") return {"node", {text, "stdio"}};
  return {text, {"stdio"}};
}

// The provider's own variable for a source's key, by exact name.
const char* provider_key_variable(const std::string& name) {
  if (name == "grok" || name == "xai") return "XAI_API_KEY";
  if (name == "brave") return "BRAVE_API_KEY";
  if (name == "tavily") return "TAVILY_API_KEY";
  if (name == "exa") return "EXA_API_KEY";
  return nullptr;
}

std::optional<std::string> source_key(const config::SearchSourceConfig& source) {
  // A key written in the configuration wins over the named variable, even when it is empty.
  if (source.api_key) return source.api_key;
  if (!source.api_key_env) return std::nullopt;
  const char* value = std::getenv(source.api_key_env->c_str());
  // An unset variable, or one whose bytes are not UTF-8, means no key; a set but empty one gives
  // an empty key.
  if (!value || !unicode::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

fs::path development_search_tool_path() { return fs::path(HM_SEARCH_TOOL_DEV_PATH); }

std::optional<fs::path> installed_search_tool_launch_info() {
  const auto plugins = plugins::discover_plugins();
  auto found = plugins.find(std::string(kPluginId));
  // Having no such plug-in is an ordinary case and goes unlogged; one of the wrong kind or without
  // its entry is warned about below.
  if (found == plugins.end()) return std::nullopt;
  const auto& plugin = found->second;
  if (plugin.manifest.kind != "search") {
    search_launch_logger()->warn(
        "{}", logging::with_fields("search tool plugin has unexpected kind",
                                   {display("plugin_id", found->first), display("kind", plugin.manifest.kind)}));
    return std::nullopt;
  }
  const fs::path entry = plugin.entry_path();
  if (something_at(entry)) return entry;
  search_launch_logger()->warn("{}", logging::with_fields("installed hm-search-tool plugin entry does not exist",
                                                          {display("path", entry.string())}));
  return std::nullopt;
}

std::optional<SearchToolLaunch> search_tool_launch(const config::SearchToolConfig& config) {
  return search_tool_launch(config, development_search_tool_path());
}

std::optional<SearchToolLaunch> search_tool_launch(const config::SearchToolConfig& config,
                                                   const fs::path& development) {
  if (config.stdio_path) {
    if (something_at(*config.stdio_path)) return launch_for(*config.stdio_path);
    search_launch_logger()->warn(
        "{}", logging::with_fields("configured hm-search-tool executable does not exist; falling back to discovery",
                                   {display("path", config.stdio_path->string())}));
  }
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary. A
  // variable that is empty or names nothing is passed over without a log line.
  if (const char* from_env = std::getenv(std::string(kStdioEnvVariable).c_str())) {
    const fs::path path(from_env);
    if (something_at(path)) return launch_for(path);
  }
  if (auto installed = installed_search_tool_launch_info()) return launch_for(*installed);
  // An empty `development` leaves this last place out.
  if (!development.empty() && something_at(development)) return launch_for(development);
  return std::nullopt;
}

// Non-ASCII characters become one "_" each: "é1" gives "_1" although é takes two bytes. Different
// names can meet in one prefix, as "a-b" and "a.b" both give "A_B".
std::string search_source_env_prefix(std::string_view name) {
  std::string out;
  // The body does the stepping and moves at least one byte, so malformed UTF-8 cannot stall the
  // loop.
  for (std::size_t i = 0; i < name.size();) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
    // One character of the name, however many bytes it takes.
    i += c < 0x80 ? 1 : std::max<std::size_t>(1, utf8::sequence_length(name, i));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> search_tool_env(const config::SearchToolConfig& config) {
  std::vector<std::pair<std::string, std::string>> env;
  if (config.max_results) env.emplace_back("HM_SEARCH_MAX_RESULTS", std::to_string(*config.max_results));
  if (config.search_context_size) env.emplace_back("HM_SEARCH_CONTEXT_SIZE", *config.search_context_size);
  const auto enabled = config.enabled_source_names();
  if (!enabled.empty()) {
    std::string joined;
    for (const auto& name : enabled) joined += (joined.empty() ? "" : ",") + name;
    env.emplace_back("HM_SEARCH_SOURCES", joined);
  }
  for (const auto& [name, source] : config.sources) {
    const std::string prefix = "HM_SEARCH_" + search_source_env_prefix(name);
    env.emplace_back(prefix + "_ENABLED", source.enabled ? "true" : "false");
    // A disabled source passes on its "false" but neither key nor base URL.
    if (!source.enabled) continue;
    if (auto key = source_key(source)) {
      env.emplace_back(prefix + "_API_KEY", *key);
      // A key for "grok" goes out as both HM_SEARCH_GROK_API_KEY and XAI_API_KEY; a name without a
      // provider variable gets the prefixed one alone.
      if (const char* variable = provider_key_variable(name)) env.emplace_back(variable, *key);
    }
    if (source.base_url) env.emplace_back(prefix + "_BASE_URL", *source.base_url);
  }
  return env;
}

}  // namespace common::search
