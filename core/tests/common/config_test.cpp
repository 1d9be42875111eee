#include "common/config.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace {

namespace fs = std::filesystem;
using hm_test::entries;
using hm_test::mode_of;
using common::config::data_dir;
using hm_test::ScopedEnv;

class ConfigTest : public hm_test::TempHomeTest {};

std::string passwd_home() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_dir : "";
}

TEST_F(ConfigTest, DataDirectoryFromEnvironment) {
  const std::string h = home().string();
  struct Case {
    const char* data;  // nullptr: unset
    const char* home;
    const char* userprofile;
    std::string expected;
  };
  const Case cases[] = {
      {"  ~/data \t", h.c_str(), nullptr, h + "/data"},
      {"\u3000~/data\u00a0", h.c_str(), nullptr, h + "/data"},
      {"   ", h.c_str(), nullptr, h + "/.hollowmere"},
      {"", h.c_str(), nullptr, h + "/.hollowmere"},
      {nullptr, h.c_str(), nullptr, h + "/.hollowmere"},
      {"\xff/x", h.c_str(), nullptr, h + "/.hollowmere"},
      {"rel/dir", h.c_str(), nullptr, "rel/dir"},
      {"/abs/dir", h.c_str(), nullptr, "/abs/dir"},
      {"~", h.c_str(), nullptr, h},
      {"~other/x", h.c_str(), nullptr, "~other/x"},
      // An empty HOME is no home: USERPROFILE, then the password database.
      {nullptr, "", "/profile", "/profile/.hollowmere"},
      {nullptr, "\xff", "/profile", "/profile/.hollowmere"},
      {nullptr, nullptr, "/profile", "/profile/.hollowmere"},
      {nullptr, "", "", passwd_home() + "/.hollowmere"},
      {nullptr, nullptr, nullptr, passwd_home() + "/.hollowmere"},
      {"~/d", nullptr, "/profile", "/profile/d"},
  };
  for (const auto& c : cases) {
    ScopedEnv d("HOLLOWMERE_DATA_DIR", c.data);
    ScopedEnv hm("HOME", c.home);
    ScopedEnv up("USERPROFILE", c.userprofile);
    EXPECT_EQ(data_dir(), fs::path(c.expected))
        << "data=" << (c.data ? c.data : "<unset>") << " home=" << (c.home ? c.home : "<unset>");
  }
}

TEST(ConfigHome, ResolutionOrderAndTmpFallback) {
  using common::config::detail::resolve_home;
  auto h = resolve_home("/h", "/u", "/p");
  EXPECT_EQ(h.dir, "/h");
  EXPECT_FALSE(h.shared_fallback);
  EXPECT_EQ(resolve_home("", "/u", "/p").dir, "/u");
  EXPECT_EQ(resolve_home(nullptr, "", "/p").dir, "/p");
  for (auto none : {resolve_home(nullptr, nullptr, std::nullopt), resolve_home("", "", std::string())}) {
    EXPECT_EQ(none.dir, "/tmp");
    EXPECT_TRUE(none.shared_fallback);
  }
}

TEST_F(ConfigTest, PathHelpers) {
  using common::config::expand_home;
  EXPECT_EQ(expand_home("~"), home());
  EXPECT_EQ(expand_home("~/a/b"), home() / "a/b");
  EXPECT_EQ(expand_home("~x/a"), fs::path("~x/a"));
  EXPECT_EQ(expand_home("a/~/b"), fs::path("a/~/b"));
  EXPECT_EQ(expand_home("rel"), fs::path("rel"));
  EXPECT_EQ(common::config::settings_lock_path("/d/settings.json"), fs::path("/d/settings.json.lock"));
  EXPECT_EQ(common::config::settings_path(), data() / "settings.json");
  EXPECT_EQ(common::config::state_file("workspaces.jsonl"), data() / "state" / "workspaces.jsonl");
  EXPECT_EQ(common::config::builtin_workspaces_dir(), data() / "workspaces");
}

TEST_F(ConfigTest, InitLaysOutThePrivateSkeletonOnceAndOnlyOnce) {
  ScopedEnv d("HOLLOWMERE_DATA_DIR", (home() / "deep/er/data").c_str());
  fs::path dir = home() / "deep/er/data";
  common::config::init_data_dir();

  std::string settings = hm_test::read_file(dir / "settings.json");
  EXPECT_EQ(settings, "{\n  \"workspaces\": []\n}");
  EXPECT_EQ(settings.size(), 22u);
  EXPECT_TRUE(fs::is_directory(dir / "workspaces"));
  EXPECT_TRUE(fs::is_empty(dir / "workspaces"));
  EXPECT_TRUE(fs::is_directory(dir / "state"));
  EXPECT_TRUE(fs::is_empty(dir / "state"));
  EXPECT_EQ(entries(dir), (std::set<std::string>{"settings.json", "settings.json.lock", "workspaces", "state"}));
  for (auto p : {home() / "deep", home() / "deep/er", dir, dir / "workspaces", dir / "state"}) {
    EXPECT_EQ(mode_of(p), 0700u) << p;
  }
  EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "settings.json.lock"), 0600u);

  struct stat before {}, after {};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &before), 0);
  common::config::init_data_dir();
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(hm_test::read_file(dir / "settings.json"), settings);
  EXPECT_EQ(entries(dir), (std::set<std::string>{"settings.json", "settings.json.lock", "workspaces", "state"}));
}

TEST_F(ConfigTest, ExistingSettingsAreNeverReadOrRewritten) {
  fs::create_directories(data());
  ::chmod(data().c_str(), 0755);
  hm_test::write_file(data() / "settings.json", "not json {");
  struct stat before {}, after {};
  ASSERT_EQ(::stat((data() / "settings.json").c_str(), &before), 0);
  common::config::init_data_dir();
  ASSERT_EQ(::stat((data() / "settings.json").c_str(), &after), 0);
  EXPECT_EQ(hm_test::read_file(data() / "settings.json"), "not json {");
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(fs::exists(data() / "settings.json.lock"));
  EXPECT_TRUE(fs::is_directory(data() / "workspaces"));
  EXPECT_TRUE(fs::is_directory(data() / "state"));
  EXPECT_EQ(mode_of(data()), 0755u);  // an existing folder keeps its bits
}

TEST_F(ConfigTest, DataDirectoryNamingAFileCreatesNothing) {
  hm_test::write_file(data(), "a file");
  for (fs::path dir : {data(), data() / "below"}) {
    ScopedEnv d("HOLLOWMERE_DATA_DIR", dir.c_str());
    EXPECT_NO_THROW(common::config::init_data_dir());
    EXPECT_TRUE(fs::is_regular_file(data()));
    EXPECT_EQ(hm_test::read_file(data()), "a file");
    EXPECT_EQ(entries(home()), (std::set<std::string>{"data"}));
  }
}

TEST_F(ConfigTest, SharedFallbackMustBeOurOwnDirectory) {
  fs::create_directories(home() / "elsewhere");
  fs::create_directory_symlink(home() / "elsewhere", home() / "planted");
  common::config::detail::init_data_dir_in(home() / "planted", true);
  EXPECT_TRUE(fs::is_empty(home() / "elsewhere"));

  fs::path fresh = home() / "fresh";
  common::config::detail::init_data_dir_in(fresh, true);
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_TRUE(fs::exists(fresh / "settings.json"));

  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  fs::path foreign = home() / "foreign";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  common::config::detail::init_data_dir_in(foreign, true);
  EXPECT_TRUE(fs::is_empty(foreign));
  // Without the fallback rule the same folder is used.
  common::config::detail::init_data_dir_in(foreign, false);
  EXPECT_TRUE(fs::exists(foreign / "settings.json"));
}

TEST(ConfigTls, EnsureTlsProviderIsIdempotentAcrossThreads) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([] { common::config::ensure_tls_provider(); });
  for (auto& t : threads) t.join();
  common::config::ensure_tls_provider();
}

}  // namespace
