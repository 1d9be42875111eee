#include "common/channels/plugin_paths.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using common::channels::plugin_paths::prepare_plugin_runtime_dirs;
using hm_test::mode_of;

class PluginPaths : public hm_test::TempHomeTest {};

TEST_F(PluginPaths, FoldersAndTheParentsMadeForThemAreOwnerOnly) {
  // A permissive umask must not widen what is made on the way.
  const mode_t old = ::umask(0);
  auto dirs = prepare_plugin_runtime_dirs("a b/c");
  ::umask(old);
  ASSERT_TRUE(dirs.ok()) << dirs.error().what();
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
  fs::permissions(state, fs::perms::all);
  auto again = prepare_plugin_runtime_dirs("testchat");
  ASSERT_TRUE(again.ok()) << again.error().what();
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(hm_test::read_file(state / "session.json"), "{}");
}

TEST_F(PluginPaths, AnythingButARealFolderOfOursIsRefused) {
  const fs::path elsewhere = home() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::permissions(elsewhere, fs::perms::all);
  fs::create_directories(data() / ".cache/channels");
  fs::create_symlink(elsewhere, data() / ".cache/channels/instance-linked");
  auto linked = prepare_plugin_runtime_dirs("linked");
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(std::string(linked.error().what()).find("not a real folder"), std::string::npos) << linked.error().what();
  EXPECT_EQ(mode_of(elsewhere), 0777u) << "the link's target was changed";

  hm_test::write_file(data() / ".cache/channels/instance-file", "");
  EXPECT_FALSE(prepare_plugin_runtime_dirs("file").ok());

  // As root, another user's folder can be made to check the owner.
  if (::geteuid() == 0) {
    const fs::path foreign = data() / ".cache/channels/instance-foreign";
    fs::create_directories(foreign);
    fs::permissions(foreign, fs::perms::all);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto refused = prepare_plugin_runtime_dirs("foreign");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(std::string(refused.error().what()).find("not a folder of ours"), std::string::npos);
    EXPECT_EQ(mode_of(foreign), 0777u);
  }
}

}  // namespace
