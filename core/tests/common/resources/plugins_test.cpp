/*
 * Checks the plug-in catalog: the order and install steps of the built-in entries, the lookup by
 * id, and the rules by which parse_plugins fills defaults or refuses an entry. The built-in
 * entries are read through kPlugins, while the rules are tried on short texts written in the
 * tests. Error messages are compared whole, including the column, so a change in the reader's
 * wording or position shows up here.
 */
#include "common/resources/plugins.hpp"

#include "catalog_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using common::resources::kPlugins;
using common::resources::parse_plugins;
using Strings = std::vector<std::string>;

// A text that parses without error yields "<no error>", so an expected refusal that does not
// happen fails the comparison.
std::string plugins_parse_error(std::string_view text) {
  return hm_test::catalog::error_text([&] { parse_plugins(text); });
}

TEST(Plugins, ListsThePluginsInCatalogOrder) {
  Strings ids;
  for (const auto& plugin : kPlugins) ids.push_back(plugin.id);
  EXPECT_EQ(ids, (Strings{"telegram", "feishu", "discord", "slack", "weixin-openclaw-bridge", "whatsapp", "dingtalk",
                          "wecom", "qqbot", "hm-search-tool"}));
  // The plug-ins of our own are built from the sources the program ships; the rest wait for their repositories.
  for (const auto& plugin : kPlugins) {
    // The steps follow from two fields: no shipped sources means clone, install and build; shipped
    // sources of kind "search" are only copied; other shipped sources are copied, installed and
    // built.
    const Strings steps = !plugin.shipped           ? Strings{"git_clone", "npm_install", "npm_build"}
                          : plugin.kind == "search" ? Strings{"copy_shipped"}
                                                    : Strings{"copy_shipped", "npm_install", "npm_build"};
    EXPECT_EQ(plugin.install_steps, steps) << plugin.id;
  }
}

TEST(Plugins, ByIdIsExact) {
  const auto* telegram = common::resources::plugin_by_id("telegram");
  ASSERT_NE(telegram, nullptr);
  EXPECT_EQ(telegram->name, "Telegram");
  EXPECT_EQ(telegram->kind, "channel");
  EXPECT_EQ(telegram->slug, "hm-plugin-channel-telegram");
  // Other letter case, surrounding spaces, a slug in place of the id and the empty string all
  // miss, so the lookup neither trims nor folds its argument.
  for (const char* miss : {"Telegram", " telegram", "telegram ", "hm-plugin-channel-telegram", ""})
    EXPECT_EQ(common::resources::plugin_by_id(miss), nullptr) << miss;

  const auto* search = common::resources::plugin_by_id("hm-search-tool");
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->kind, "search");
  EXPECT_FALSE(search->slug);
  EXPECT_EQ(search->name, "Hollowmere Search Tool");
}

TEST(Plugins, ReadingRules) {
  // Members without the enclosing braces, to be spliced into objects. They include "github" and
  // "revision", because an entry without shipped sources is refused unless it has both.
  const std::string required = R"("name":"N","description":"D","github":"https://example.com/x","revision":"r")";
  auto plugins =
      parse_plugins(R"([{"id":"a",)" + required + R"(},{"id":"b","slug":null,"extra":[1],)" + required + "}]");
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0].kind, "channel");
  EXPECT_EQ(plugins[0].kind, common::resources::default_plugin_kind());
  EXPECT_TRUE(plugins[0].install_steps.empty());
  EXPECT_FALSE(plugins[1].slug);

  // The repository alone is not enough; with the revision missing, the message names the entry by
  // its id.
  EXPECT_EQ(plugins_parse_error(R"([{"id":"a","name":"N","description":"D","github":"g"}])"),
            "Failed to parse plugins.json: plug-in 'a' names neither shipped sources nor a repository and revision");
  // Shipped sources need no repository; a published revision or shipped sources make an entry available.
  const auto shipped = parse_plugins(R"([{"id":"s","name":"N","description":"D","shipped":"plugins/s"},)"
                                     R"({"id":"z","name":"N","description":"D","github":"g","revision":"0000"},)"
                                     R"({"id":"p","name":"N","description":"D","github":"g","revision":"0a0"}])");
  EXPECT_EQ(shipped[0].shipped, "plugins/s");
  // A revision of zeros only, "0000", leaves entry z unavailable, while "0a0" makes p available,
  // so a single other character is enough.
  EXPECT_EQ((std::vector<bool>{common::resources::plugin_available(shipped[0]),
                               common::resources::plugin_available(shipped[1]),
                               common::resources::plugin_available(shipped[2])}),
            (std::vector<bool>{true, false, true}));
  // An absent "kind" reads as the default, but an explicit null is refused, unlike the null "slug"
  // above. Column 22 is the last letter of null.
  EXPECT_EQ(plugins_parse_error(R"([{"id":"a","kind":null,)" + required + "}]"),
            "Failed to parse plugins.json: invalid type: null, expected a string at line 1 column 22");
  EXPECT_EQ(
      plugins_parse_error(R"([{"id":"a","install_steps":"git_clone",)" + required + "}]"),
      "Failed to parse plugins.json: invalid type: string \"git_clone\", expected a sequence at line 1 column 38");
}

}  // namespace
