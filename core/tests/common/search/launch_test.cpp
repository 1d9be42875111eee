/*
 * Checks how the search helper is started: the environment pairs made from the settings, and the
 * command line found for it. The pairs are compared as an ordered list, so both order and repeats
 * count. The lookup tests run in a temporary home and try a configured path, an environment
 * variable, an installed plugin and a development copy, reading the log to see why a place was
 * passed over.
 */
#include "common/search/launch.hpp"
#include "common/config/view.hpp"
#include "common/plugins.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace search = common::search;
using common::Json;
using Env = std::vector<std::pair<std::string, std::string>>;

// Takes the JSON of the `search_tool` member alone and wraps it in a whole configuration, so the
// tests go through the real loader.
common::config::SearchToolConfig settings(const std::string& search_tool) {
  return common::config::load_search_tool_config(Json::parse(R"({"search_tool":)" + search_tool + "}"));
}

TEST(SearchToolEnv, EachSourceGivesItsPairsInOrder) {
  common::config::SearchToolConfig none;
  // Settings left at their defaults add nothing to the environment, not even an empty source list.
  EXPECT_EQ(search::search_tool_env(none), Env{});
  struct Case {
    const char* search_tool;
    Env env;
  };
  // A source with a key and no `enabled` member counts as enabled. Its key is given under the
  // HM_SEARCH name and, for known sources, under the provider's own name as well. A disabled
  // source gives only its "false" flag: brave is left out of the source list, and its key and
  // address are not passed on. A key variable that is not set gives no key pair.
  const Case cases[] = {
      {R"({"sources":{"tavily":{"enabled":true}}})",
       {{"HM_SEARCH_SOURCES", "tavily"}, {"HM_SEARCH_TAVILY_ENABLED", "true"}}},
      {R"({"max_results":3,"search_context_size":"High","sources":{"grok":{"api_key":"g-key"}}})",
       {{"HM_SEARCH_MAX_RESULTS", "3"},
        {"HM_SEARCH_CONTEXT_SIZE", "high"},
        {"HM_SEARCH_SOURCES", "grok"},
        {"HM_SEARCH_GROK_ENABLED", "true"},
        {"HM_SEARCH_GROK_API_KEY", "g-key"},
        {"XAI_API_KEY", "g-key"}}},
      // "xai" comes after "grok" in name order, so its key is the one the helper keeps.
      {R"({"sources":{"xai":{"api_key":"x-key"},"grok":{"api_key":"g-key"}}})",
       {{"HM_SEARCH_SOURCES", "grok,xai"},
        {"HM_SEARCH_GROK_ENABLED", "true"},
        {"HM_SEARCH_GROK_API_KEY", "g-key"},
        {"XAI_API_KEY", "g-key"},
        {"HM_SEARCH_XAI_ENABLED", "true"},
        {"HM_SEARCH_XAI_API_KEY", "x-key"},
        {"XAI_API_KEY", "x-key"}}},
      {R"({"sources":{"brave":{"enabled":false,"api_key":"b","base_url":"http://b"},"exa":{"api_key":"e"}}})",
       {{"HM_SEARCH_SOURCES", "exa"},
        {"HM_SEARCH_BRAVE_ENABLED", "false"},
        {"HM_SEARCH_EXA_ENABLED", "true"},
        {"HM_SEARCH_EXA_API_KEY", "e"},
        {"EXA_API_KEY", "e"}}},
      {R"({"sources":{"my-source.2b":{"enabled":true,"api_key_env":"HM_TEST_UNSET_SEARCH_KEY","base_url":"http://m"}}})",
       {{"HM_SEARCH_SOURCES", "my-source.2b"},
        {"HM_SEARCH_MY_SOURCE_2B_ENABLED", "true"},
        {"HM_SEARCH_MY_SOURCE_2B_BASE_URL", "http://m"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search_tool);
    EXPECT_EQ(search::search_tool_env(settings(c.search_tool)), c.env);
  }
}

TEST(SearchToolEnv, AKeyFromTheProgramsEnvironment) {
  // The source names a variable, and its value is read from this process's environment. Being set
  // is what counts, unlike the unset variable in the table above.
  hm_test::ScopedEnv key("HM_TEST_SEARCH_KEY", "");
  // An empty value is a key too.
  EXPECT_EQ(search::search_tool_env(settings(R"({"sources":{"tavily":{"api_key_env":"HM_TEST_SEARCH_KEY"}}})")),
            (Env{{"HM_SEARCH_SOURCES", "tavily"},
                 {"HM_SEARCH_TAVILY_ENABLED", "true"},
                 {"HM_SEARCH_TAVILY_API_KEY", ""},
                 {"TAVILY_API_KEY", ""}}));
}

// Letters become upper case, digits and underscores stay, and any other character becomes one
// underscore. The second name is two bytes but one character, so it gives "_" and not "__".
TEST(SearchToolEnv, PrefixesHaveOneCharacterForEachOfTheName) {
  EXPECT_EQ(search::search_source_env_prefix("my-source.2b"), "MY_SOURCE_2B");
  EXPECT_EQ(search::search_source_env_prefix("\xc3\xa9"), "_");
  EXPECT_EQ(search::search_source_env_prefix("Ab 9_"), "AB_9_");
}

class SearchToolLookup : public hm_test::TempHomeTest {
 protected:
  // The file is empty, so a lookup that finds it can go only by its path.
  fs::path file(const std::string& name) {
    const auto path = home() / name;
    hm_test::write_file(path, "");
    return path;
  }
  // Writes the manifest but not the entry file it names, so a test can have a plugin whose entry
  // is missing. Calling it again writes to the same path, which is how a test changes the kind.
  void plugin(const std::string& kind, const std::string& entry) {
    const auto dir = common::plugins::user_plugins_dir() / "hm-search-tool";
    hm_test::write_file(dir / "plugin.json", R"({"id":"hm-search-tool","name":"Search","version":"1.0.0","kind":")" +
                                                 kind + R"(","entry":")" + entry + R"("})");
  }
  // An empty development path stands for no development copy.
  std::optional<search::SearchToolLaunch> launch(const std::optional<fs::path>& configured,
                                                 const fs::path& development = {}) {
    common::config::SearchToolConfig config;
    config.stdio_path = configured;
    return search::search_tool_launch(config, development);
  }
  hm_test::LogCapture log{"common::search"};
};

TEST_F(SearchToolLookup, EachPlaceInTurn) {
  const auto script = file("helper.mjs");
  {
    // Set for this block only, so the later lookups do not find the script through it.
    hm_test::ScopedEnv stdio("HM_SEARCH_TOOL_STDIO", script.c_str());
    EXPECT_EQ(launch(home() / "missing"), (search::SearchToolLaunch{"node", {script.string(), "stdio"}}));
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("configured hm-search-tool executable does not exist; falling back to discovery"));
    EXPECT_TRUE(log.contains((home() / "missing").string()));
  }
  // The ending is matched with exact case: "helper.JS" is run as a program itself, while .mjs and
  // .cjs files are handed to node.
  const auto upper = file("helper.JS");
  EXPECT_EQ(launch(upper), (search::SearchToolLaunch{upper.string(), {"stdio"}}));
  // A configured path only has to exist; even a directory is taken as it is.
  EXPECT_EQ(launch(home()), (search::SearchToolLaunch{home().string(), {"stdio"}}));
  const auto cjs = file("helper.cjs");
  EXPECT_EQ(launch(cjs), (search::SearchToolLaunch{"node", {cjs.string(), "stdio"}}));
  // Nothing anywhere.
  EXPECT_EQ(launch(std::nullopt), std::nullopt);
}

TEST_F(SearchToolLookup, TheInstalledPluginAndTheDevelopmentCopy) {
  const auto development = file("dev.mjs");
  // The wrong kind rules the plugin out before the development copy is used.
  plugin("channel", "index.mjs");
  EXPECT_EQ(launch(std::nullopt, development), (search::SearchToolLaunch{"node", {development.string(), "stdio"}}));
  EXPECT_TRUE(log.contains("search tool plugin has unexpected kind"));
  EXPECT_TRUE(log.contains("plugin_id=hm-search-tool"));
  EXPECT_TRUE(log.contains("kind=channel"));

  plugin("search", "index.mjs");
  EXPECT_EQ(launch(std::nullopt), std::nullopt);
  EXPECT_TRUE(log.contains("installed hm-search-tool plugin entry does not exist"));
  const auto entry = common::plugins::user_plugins_dir() / "hm-search-tool" / "index.mjs";
  // Once the entry exists the plugin wins, although a development copy is given too.
  hm_test::write_file(entry, "");
  EXPECT_EQ(launch(std::nullopt, development), (search::SearchToolLaunch{"node", {entry.string(), "stdio"}}));
}

}  // namespace
