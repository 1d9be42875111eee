#include "common/plugins.hpp"

#include "common/error.hpp"
#include "common/plugins/channel.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace plugins = common::plugins;
namespace channel = common::plugins::channel;

constexpr const char* kPluginsTarget = "common::plugins";

std::string manifest(const std::string& id, const std::string& rest = R"("kind": "channel")") {
  return R"({"id": ")" + id + R"(", "name": "N", "version": "1.0.0", )" + rest + "}";
}

class PluginDiscovery : public hm_test::TempHomeTest {
 protected:
  fs::path add(const std::string& dir, const std::string& text) {
    fs::path d = plugins::user_plugins_dir() / dir;
    fs::create_directories(d);
    hm_test::write_file(d / "plugin.json", text);
    return d;
  }
  std::string parse_error(const std::string& text) {
    return hm_test::error_of([&] { plugins::parse_manifest(text); });
  }
};

TEST_F(PluginDiscovery, PathsLiveUnderTheDataDirectory) {
  EXPECT_EQ(plugins::user_plugins_dir(), data() / "plugins");
  EXPECT_EQ(plugins::user_plugin_dependency_dir("cloudflared"), data() / "plugins/cloudflared");
  EXPECT_EQ(plugins::user_plugin_dependency_bin_path("cloudflared", "cloudflared"),
            data() / "plugins/cloudflared/bin/cloudflared");
}

TEST_F(PluginDiscovery, NoDirectoryMeansNoPluginsAndNoLog) {
  hm_test::LogCapture log(kPluginsTarget);
  EXPECT_TRUE(plugins::discover_plugins().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PluginDiscovery, ScanAcceptsValidManifestsAndLogsEachSkippedOne) {
  fs::path good = add("good", manifest("tg"));
  fs::path typed = add("typed", manifest("slack", R"("type": "channel")"));
  fs::path both = add("both", manifest("x", R"("kind": "channel", "type": "channel")"));
  fs::path twice = add("twice", R"({"id": "a", "id": "b", "name": "N", "version": "1", "kind": "channel"})");
  fs::path kindless = add("kindless", manifest("nokind", R"("runtime": "node")"));
  fs::path blank_id = add("blank-id", manifest(" \\t "));
  fs::path blank_kind = add("blank-kind", manifest("bk", R"("kind": "  ")"));
  add("search", manifest(" search ", R"("kind": " Channel ")"));
  // Passed over without a word: no manifest, a plain file, unreadable text.
  fs::create_directories(plugins::user_plugins_dir() / "node_modules");
  hm_test::write_file(plugins::user_plugins_dir() / "package.json", "{}");
  add("binary", "\xff\xfe");

  hm_test::LogCapture log(kPluginsTarget);
  auto all = plugins::discover_plugins();
  std::vector<std::string> ids;
  for (const auto& [id, p] : all) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{"search", "slack", "tg"}));
  EXPECT_EQ(all.at("slack").manifest.kind, "channel");
  EXPECT_EQ(all.at("search").manifest.id, " search ");
  EXPECT_EQ(all.at("tg").dir, good);
  EXPECT_EQ(all.at("tg").source, plugins::PluginSource::User);

  auto lines = log.lines();
  std::sort(lines.begin(), lines.end());
  auto path_of = [](const fs::path& d) { return (d / "plugin.json").string(); };
  std::vector<std::string> expected{
      "[plugins] failed to parse manifest " + path_of(both) + ": duplicate field `kind` at line 1 column 70",
      "[plugins] failed to parse manifest " + path_of(twice) + ": duplicate field `id` at line 1 column 16",
      "[plugins] skipping plugin 'bk' with empty kind: " + path_of(blank_kind),
      "[plugins] skipping plugin 'nokind' with empty kind: " + path_of(kindless),
      "[plugins] skipping plugin with empty id: " + path_of(blank_id),
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);

  // Only an exact "channel" is a channel plug-in.
  auto channels = channel::discover();
  EXPECT_EQ(channels.size(), 2u);
  EXPECT_TRUE(channels.count("tg") && channels.count("slack"));
  EXPECT_TRUE(plugins::find_user("search"));
  EXPECT_FALSE(plugins::find_user(" search "));
  EXPECT_FALSE(channel::find("search"));
  EXPECT_EQ(channel::find_user("tg")->dir, good);
  EXPECT_EQ(channel::find("slack")->dir, typed);
}

TEST_F(PluginDiscovery, FirstDirectoryListedKeepsAnId) {
  add("one", manifest("same"));
  add("two", manifest(" same"));
  hm_test::LogCapture log(kPluginsTarget);
  auto all = plugins::discover_plugins();
  ASSERT_EQ(all.size(), 1u);
  std::string kept = all.at("same").dir.string();
  std::string other = kept.ends_with("one") ? (plugins::user_plugins_dir() / "two").string()
                                            : (plugins::user_plugins_dir() / "one").string();
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[plugins] plugin 'same' from " + other +
                                                  " ignored; already loaded from " + kept});
}

TEST_F(PluginDiscovery, ManifestRulesForCapabilitiesAndTypes) {
  struct Case {
    std::string rest;
    std::string error;  // part of the message, or "" for valid
  };
  const Case cases[] = {
      {R"("kind": "channel", "capabilities": null)", "invalid type: null, expected struct PluginCapabilities"},
      {R"("kind": "channel", "capabilities": {"topicScope": "thread"})",
       "unknown variant `thread`, expected `chat` or `topic`"},
      {R"("kind": "channel", "capabilities": {"topicScope": "Chat"})", "unknown variant `Chat`"},
      {R"("kind": "channel", "capabilities": {"auth": {"methods": [1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"("kind": "channel", "capabilities": {"auth": {"methods": null}})", "invalid type: null, expected a sequence"},
      {R"("kind": "channel", "capabilities": {"media": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"("kind": 3)", "invalid type: integer `3`, expected a string"},
      {R"("kind": "channel", "capabilities": {"auth": null, "unknown": 1}, "extra": {})", ""},
      {R"("kind": "channel", "build": null, "minHostVersion": "1.2", "configSchema": null)", ""},
  };
  for (const auto& c : cases) {
    std::string got = parse_error(manifest("p", c.rest));
    if (c.error.empty()) EXPECT_EQ(got, "<no error>") << c.rest;
    else EXPECT_NE(got.find(c.error), std::string::npos) << c.rest << " gave " << got;
  }
  EXPECT_NE(parse_error(R"({"name": "N", "version": "1"})").find("missing field `id`"), std::string::npos);
  EXPECT_NE(parse_error(manifest("p") + " []").find("trailing characters"), std::string::npos);

  auto defaults = plugins::parse_manifest(manifest("p", R"("kind": "channel", "capabilities": {})"));
  EXPECT_FALSE(defaults.capabilities.auth);
  EXPECT_EQ(defaults.capabilities.topic_scope, plugins::TopicConversationScope::Topic);
  auto empty_auth = plugins::parse_manifest(manifest("p", R"("kind": "channel", "capabilities": {"auth": {}})"));
  ASSERT_TRUE(empty_auth.capabilities.auth);
  EXPECT_TRUE(empty_auth.capabilities.auth->methods.empty());
}

TEST_F(PluginDiscovery, SummaryCarriesEveryKeyInOrder) {
  fs::path full = add("full", R"({"id": " tg ", "name": "Telegram", "version": "1.0.0", "kind": "channel",
    "runtime": "node", "entry": "dist/index.js", "configSchema": {"type": "object"},
    "capabilities": {"streaming": true, "editMessage": true, "auth": {"methods": ["qr", "token"]},
                     "topicScope": "chat"}})");
  add("bare", manifest("bare"));
  auto summaries = channel::list_summaries();
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(common::json::compact(summaries[0].to_json()),
            R"({"id":" tg ","name":"Telegram","version":"1.0.0","kind":"channel","runtime":"node",)"
            R"("entry":"dist/index.js","source":"user","dirName":"full","configSchema":{"type":"object"},)"
            R"("capabilities":{"interactiveCards":false,"streaming":true,"reactions":false,"editMessage":true,)"
            R"("media":false,"auth":{"methods":["qr","token"]},"topicScope":"chat"}})");
  EXPECT_EQ(common::json::compact(summaries[1].to_json()),
            R"({"id":"bare","name":"N","version":"1.0.0","kind":"channel","runtime":"","entry":"",)"
            R"("source":"user","dirName":"bare","configSchema":null,)"
            R"("capabilities":{"interactiveCards":false,"streaming":false,"reactions":false,"editMessage":false,)"
            R"("media":false,"auth":null,"topicScope":"topic"}})");
  EXPECT_EQ(channel::find("tg")->entry_path(), full / "dist/index.js");
}

TEST_F(PluginDiscovery, SummariesAreSortedByIdBytes) {
  for (const char* id : {"b", "a", "ab"}) add(std::string("dir-") + id, manifest(id));
  std::vector<std::string> order;
  for (const auto& s : channel::list_summaries()) order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "ab", "b"}));
}

TEST_F(PluginDiscovery, InstalledVersionPrefersATrimmedPackageVersion) {
  fs::path dir = add("p", manifest("p"));
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {R"({"version": " 2.1.0 "})", "2.1.0"},
      {R"({"version": 2})", "1.0.0"},
      {R"({"version": "  "})", "1.0.0"},
      {R"(["2.0"])", "1.0.0"},
      {"{broken", "1.0.0"},
      {std::nullopt, "1.0.0"},
  };
  for (const auto& [package, version] : cases) {
    if (package) hm_test::write_file(dir / "package.json", *package);
    else fs::remove(dir / "package.json");
    EXPECT_EQ(plugins::find_user("p")->installed_version(), version) << package.value_or("(none)");
  }
}

TEST_F(PluginDiscovery, DirectoryNameThatIsNotUtf8GivesAnEmptyDirName) {
  add("bad\xff", manifest("odd"));
  auto summaries = channel::list_summaries();
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].dir_name, "");
}

}  // namespace
