#include "common/process/env.hpp"

#include "common/error.hpp"

#include "support/process.hpp"
#include "support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace fs = std::filesystem;
namespace env = common::process::env;
using hm_test::ScopedEnv;

// ---------------------------------------------------------------------------
// Registry

class NpmRegistry : public hm_test::TempHomeTest {
 protected:
  void settings(const std::string& text) {
    fs::create_directories(data());
    hm_test::write_file(data() / "settings.json", text);
  }
  ScopedEnv unset_kit_registry_{"DADUDARI_NPM_REGISTRY", nullptr};
  ScopedEnv unset_app_registry_{"HOLLOWMERE_NPM_REGISTRY", nullptr};
};

TEST_F(NpmRegistry, EnvironmentFirstThenTheStartKitSource) {
  EXPECT_EQ(env::npm_registry_url(), std::nullopt);
  EXPECT_TRUE(env::npm_registry_args().empty());

  settings(R"({"dadudari":{"source":"global"}})");
  EXPECT_EQ(env::npm_registry_url(), "https://registry.npmjs.org");
  settings(R"({"dadudari":{"source":"cn"}})");
  EXPECT_EQ(env::npm_registry_args(), (std::vector<std::string>{"--registry", "https://registry.npmmirror.com"}));

  {
    ScopedEnv h("HOLLOWMERE_NPM_REGISTRY", "  https://mirror.example/npm/ \n");
    EXPECT_EQ(env::npm_registry_url(), "https://mirror.example/npm/");
    ScopedEnv blank("DADUDARI_NPM_REGISTRY", " \t ");
    EXPECT_EQ(env::npm_registry_url(), "https://mirror.example/npm/");
    ScopedEnv d("DADUDARI_NPM_REGISTRY", "http://127.0.0.1:4873");
    EXPECT_EQ(env::npm_registry_url(), "http://127.0.0.1:4873");
  }

  for (const char* doc :
       {R"({"dadudari":{"source":"Global"}})", R"({"dadudari":{"source":" cn"}})", R"({"dadudari":{"source":true}})",
        R"({"dadudari":"global"})", R"({"source":"global"})", "not json", "[]"}) {
    settings(doc);
    EXPECT_EQ(env::npm_registry_url(), std::nullopt) << doc;
  }
}

// ---------------------------------------------------------------------------
// PATH block

TEST(ShellEscape, DoubleQuotedWords) {
  EXPECT_EQ(env::escape_double_quoted_shell_path(R"(a\b"c`d$e)"), R"(a\\b\"c\`d\$e)");
  EXPECT_EQ(env::escape_double_quoted_shell_path("/plain/dir"), "/plain/dir");
}

class UserPath : public hm_test::TempHomeTest {
 protected:
  std::string profile(const std::string& name) const {
    auto p = home() / name;
    return fs::exists(p) ? hm_test::read_file(p) : std::string();
  }
  static std::string posix_block(const std::string& d) {
    return "\n# Hollowmere Dadudari PATH\ncase \":$PATH:\" in\n  *:\"" + d + "\":*) ;;\n  *) export PATH=\"$PATH:" + d +
           "\" ;;\nesac\n";
  }
};

TEST_F(UserPath, BlockGoesOnceToTheFileOfTheUsersShell) {
  struct Case {
    const char* shell;
    const char* file;
  };
  const Case cases[] = {
      {"/bin/bash", ".bashrc"}, {"/usr/bin/zsh", ".zshrc"}, {nullptr, ".profile"}, {"/bin/dash", ".profile"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell ? c.shell : "(unset)");
    fs::remove(home() / c.file);
    ScopedEnv shell("SHELL", c.shell);
    auto dir = home() / ".local" / "bin";
    env::ensure_user_path_dir(dir);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(profile(c.file), posix_block("$HOME/.local/bin"));
    env::ensure_user_path_dir(dir);
    env::ensure_user_path_dir(home() / ".local" / "bin" / "");
    EXPECT_EQ(profile(c.file), posix_block("$HOME/.local/bin"));
  }
}

TEST_F(UserPath, FishGetsItsOwnSyntaxInConfigFish) {
  ScopedEnv shell("SHELL", "/usr/bin/fish");
  env::ensure_user_path_dir(home() / "my $tools");
  auto expected =
      "\n# Hollowmere Dadudari PATH\nif not contains -- \"$HOME/my \\$tools\" $PATH\n  set -gx PATH $PATH "
      "\"$HOME/my \\$tools\"\nend\n";
  EXPECT_EQ(profile(".config/fish/config.fish"), expected);
  env::ensure_user_path_dir(home() / "my $tools");
  EXPECT_EQ(profile(".config/fish/config.fish"), expected);
  EXPECT_FALSE(fs::exists(home() / ".profile"));
}

TEST_F(UserPath, ShellFormsOfTheDirectory) {
  ScopedEnv shell("SHELL", "/bin/bash");
  env::ensure_user_path_dir(home());
  EXPECT_EQ(profile(".bashrc"), posix_block("$HOME"));

  fs::remove(home() / ".bashrc");
  env::ensure_user_path_dir(home() / "a\"b$c");
  EXPECT_EQ(profile(".bashrc"), posix_block("$HOME/a\\\"b\\$c"));

  hm_test::TempDir elsewhere;
  fs::remove(home() / ".bashrc");
  env::ensure_user_path_dir(elsewhere.path() / "bin");
  EXPECT_EQ(profile(".bashrc"), posix_block((elsewhere.path() / "bin").string()));
}

TEST_F(UserPath, ADirectoryAlreadyNamedInEitherFormWritesNothing) {
  ScopedEnv shell("SHELL", "/bin/bash");
  for (std::string existing :
       {std::string("# see $HOME/tools for more\n"), "export PATH=" + (home() / "tools").string()}) {
    hm_test::write_file(home() / ".bashrc", existing);
    env::ensure_user_path_dir(home() / "tools");
    EXPECT_EQ(profile(".bashrc"), existing);
  }
}

TEST_F(UserPath, OnlyAWholeEntryCountsAsNamed) {
  ScopedEnv shell("SHELL", "/bin/bash");
  const std::string dir = (home() / "bin").string();
  for (const std::string& existing :
       std::vector<std::string>{posix_block("$HOME/bin2"), "export PATH=\"$PATH:$HOME/bin/old\"\n",
                                "export PATH=" + dir + "-tools:" + dir + "2\n", "# $HOME/binaries\n"}) {
    hm_test::write_file(home() / ".bashrc", existing);
    env::ensure_user_path_dir(home() / "bin");
    EXPECT_EQ(profile(".bashrc"), existing + posix_block("$HOME/bin")) << existing;
  }
  for (const std::string& existing :
       std::vector<std::string>{"export PATH=\"$PATH:$HOME/bin/\"\n", "PATH=/x:" + dir + ":/y\n", "PATH=" + dir}) {
    hm_test::write_file(home() / ".bashrc", existing);
    env::ensure_user_path_dir(home() / "bin");
    EXPECT_EQ(profile(".bashrc"), existing) << existing;
  }
}

TEST_F(UserPath, SourcedBlockAddsTheDirectoryOnceAtTheEnd) {
  auto bash = hm_test::find_on_path("bash");
  if (!bash) GTEST_SKIP() << "no bash";
  ScopedEnv shell("SHELL", "/bin/bash");
  hm_test::write_file(home() / ".bashrc", "export KEEP=1\n");
  env::ensure_user_path_dir(home() / ".npm-global" / "bin");
  auto result = hm_test::run({bash->string(), "-c", ". ~/.bashrc; . ~/.bashrc; printf %s \"$KEEP:$PATH\""});
  ASSERT_EQ(result.exit_code, 0);
  auto dir = (home() / ".npm-global" / "bin").string();
  EXPECT_THAT(result.out, testing::StartsWith("1:"));
  EXPECT_THAT(result.out, testing::EndsWith(":" + dir));
  std::string path = result.out;
  std::size_t count = 0;
  for (auto pos = path.find(dir); pos != std::string::npos; pos = path.find(dir, pos + 1)) ++count;
  EXPECT_EQ(count, 1u);
}

TEST_F(UserPath, FailuresNameTheirStep) {
  ScopedEnv shell("SHELL", "/bin/zsh");
  hm_test::write_file(home() / "file", "x");
  EXPECT_THROW(env::ensure_user_path_dir(home() / "file" / "bin"), common::OsError);

  // The start-up file is a folder.
  fs::create_directories(home() / ".zshrc");
  try {
    env::ensure_user_path_dir(home() / "bin");
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    EXPECT_THAT(e.what(), testing::StartsWith("opening shell profile \"" + (home() / ".zshrc").string() + "\": "));
  }
}

}  // namespace
