/*
 * Checks the private cache and state folders that a channel plug-in gets under a temporary home,
 * and the data it is launched from. The folder tests work on the real file system: they call
 * prepare_plugin_runtime_dirs and then read modes and contents back from disk. The manifest tests
 * go from a discovered plug-in plus settings to a manifest, and from a hand-made manifest plus a
 * folder pair to a spawn description, without starting a process.
 */
#include "common/channels/plugin_paths.hpp"
#include "common/channels/plugin_runner.hpp"
#include "common/config/view.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using common::Json;
using common::channels::plugin_paths::prepare_plugin_runtime_dirs;
using hm_test::mode_of;

class PluginPaths : public hm_test::TempHomeTest {};

TEST_F(PluginPaths, FoldersAndTheParentsMadeForThemAreOwnerOnly) {
  // A permissive umask must not widen what is made on the way.
  const mode_t old = ::umask(0);
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which could
  // leave the test early.
  auto dirs = prepare_plugin_runtime_dirs("a b/c");
  ::umask(old);
  ASSERT_TRUE(dirs.ok()) << dirs.error().what();
  // The id has to stay one path component: in "a b/c" the space becomes "+" and the slash "%2F",
  // so the slash adds no folder level.
  EXPECT_EQ(dirs->cache_dir, data() / ".cache/channels/instance-a+b%2Fc");
  EXPECT_EQ(dirs->state_dir, data() / "state/channels/instance-a+b%2Fc");
  for (const fs::path& p : {data() / ".cache", data() / ".cache/channels", dirs->cache_dir, data() / "state",
                            data() / "state/channels", dirs->state_dir}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
}

TEST_F(PluginPaths, ExistingFoldersAreKeptAndReset) {
  ASSERT_TRUE(prepare_plugin_runtime_dirs("testchat").ok());
  const fs::path state = data() / "state/channels/instance-testchat";
  hm_test::write_file(state / "session.json", "{}");
  // Opens the folder to 0777 so that the second call has something to reset. The session file
  // shows that the folder was kept and not made anew.
  fs::permissions(state, fs::perms::all);
  auto again = prepare_plugin_runtime_dirs("testchat");
  ASSERT_TRUE(again.ok()) << again.error().what();
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(hm_test::read_file(state / "session.json"), "{}");
}

TEST_F(PluginPaths, AnythingButARealFolderOfOursIsRefused) {
  const fs::path elsewhere = home() / "elsewhere";
  fs::create_directories(elsewhere);
  // The target starts at 0777 because chmod follows links: a call that set the mode through the
  // link would leave 0700 here.
  fs::permissions(elsewhere, fs::perms::all);
  fs::create_directories(data() / ".cache/channels");
  fs::create_symlink(elsewhere, data() / ".cache/channels/instance-linked");
  auto linked = prepare_plugin_runtime_dirs("linked");
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(std::string(linked.error().what()).find("not a real folder"), std::string::npos) << linked.error().what();
  EXPECT_EQ(mode_of(elsewhere), 0777u) << "the link's target was changed";

  // A plain file already holds the folder's name.
  hm_test::write_file(data() / ".cache/channels/instance-file", "");
  EXPECT_FALSE(prepare_plugin_runtime_dirs("file").ok());

  // As root, another user's folder can be made to check the owner.
  if (::geteuid() == 0) {
    const fs::path foreign = data() / ".cache/channels/instance-foreign";
    fs::create_directories(foreign);
    // With the mode wide open, the owner is the only thing left to refuse the folder for.
    fs::permissions(foreign, fs::perms::all);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto refused = prepare_plugin_runtime_dirs("foreign");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(std::string(refused.error().what()).find("not a folder of ours"), std::string::npos);
    // The refusal has to come before the mode is touched.
    EXPECT_EQ(mode_of(foreign), 0777u);
  }
}

}  // namespace

namespace {

using common::channels::plugin_runner::ChannelPluginManifest;

TEST(ChannelManifest, MadeOnlyForAConfiguredChannel) {
  common::plugins::DiscoveredPlugin plugin;
  plugin.dir = "/opt/plugins/telegram";
  plugin.manifest.id = "telegram";
  plugin.manifest.version = "1.2.0";
  plugin.manifest.runtime = "node";
  plugin.manifest.entry = "dist/index.js";
  plugin.manifest.capabilities.topic_scope = common::plugins::TopicConversationScope::Chat;

  const auto settings = common::config::config_from_settings_json(
      Json::parse(R"({"channels": {"telegram": {"bot_token": "t"}, "empty": {}}})"));
  auto manifest = ChannelPluginManifest::from_discovered("telegram", plugin, settings);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->kind, "telegram");
  EXPECT_EQ(manifest->instance_id, "telegram");
  EXPECT_EQ(manifest->actor_id, "telegram");
  EXPECT_EQ(manifest->version, "1.2.0");
  EXPECT_EQ(manifest->runtime, "node");
  EXPECT_EQ(manifest->plugin_dir, plugin.dir);
  // The manifest's relative entry is joined to the plug-in's folder.
  EXPECT_EQ(manifest->entry, fs::path("/opt/plugins/telegram/dist/index.js"));
  // Only this channel's own object is handed on, not the whole settings document.
  EXPECT_EQ(manifest->config, Json::parse(R"({"bot_token": "t"})"));
  EXPECT_EQ(manifest->topic_scope, common::plugins::TopicConversationScope::Chat);

  EXPECT_TRUE(ChannelPluginManifest::from_discovered("empty", plugin, settings)) << "an empty object configures it";
  // The plug-in's own id is still "telegram", which is configured, so the lookup goes by the first
  // argument.
  EXPECT_FALSE(ChannelPluginManifest::from_discovered("slack", plugin, settings));
  EXPECT_FALSE(
      ChannelPluginManifest::from_discovered("telegram", plugin, common::config::config_from_settings_json(Json())));
}

TEST(ChannelManifest, LaunchDescription) {
  ChannelPluginManifest manifest;
  manifest.plugin_dir = "/opt/plugins/telegram";
  // The byte 0xFF cannot occur in UTF-8. The argument gets U+FFFD in its place, the bytes EF BF
  // BD.
  manifest.entry = "/opt/plugins/telegram/dist/\xff.js";
  common::channels::plugin_paths::PluginRuntimeDirs dirs{"/d/.cache/channels/instance-telegram",
                                                         "/d/state/channels/instance-telegram"};
  auto spec = common::channels::plugin_runner::plugin_spawn_spec(manifest, dirs);
  // The runtime was not set on this manifest, so "node" comes without naming it.
  EXPECT_EQ(spec.program, "node");
  EXPECT_EQ(spec.args, std::vector<std::string>{"/opt/plugins/telegram/dist/\xEF\xBF\xBD.js"});
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The whole list is compared: the state folder is passed on, the cache folder is not.
  EXPECT_EQ(spec.env, (Env{{"HOLLOWMERE_PLUGIN_STATE_DIR", "/d/state/channels/instance-telegram"}}));
  EXPECT_EQ(spec.cwd, manifest.plugin_dir);
  EXPECT_FALSE(spec.bridge_stderr);
  // A plug-in that gives up says why on its last line, which the Remote page shows.
  EXPECT_TRUE(spec.reason_from_stderr);
}

}  // namespace
