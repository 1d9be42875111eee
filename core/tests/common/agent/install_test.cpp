#include "common/agent/install.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace install = common::agent::install;

TEST(NpmSpecs, SplitBinNameAndGlobalTarget) {
  struct Case {
    const char* spec;
    const char* name;
    std::optional<const char*> version;
    const char* bin;
    const char* global;
  };
  const Case cases[] = {
      {"@agentclientprotocol/claude-agent-acp@0.66.0", "@agentclientprotocol/claude-agent-acp", "0.66.0",
       "claude-agent-acp", "@agentclientprotocol/claude-agent-acp@0.66.0"},
      {"@google/gemini-cli", "@google/gemini-cli", std::nullopt, "gemini-cli", "@google/gemini-cli@latest"},
      {"pi-acp@0.0.27", "pi-acp", "0.0.27", "pi-acp", "pi-acp@0.0.27"},
      {"opencode-ai", "opencode-ai", std::nullopt, "opencode-ai", "opencode-ai@latest"},
      {"  \t pi-acp@0.0.27 \n", "pi-acp", "0.0.27", "pi-acp", "pi-acp@0.0.27"},
      {"pkg@", "pkg", "", "pkg", "pkg@"},
      {"@scope@1.0", "@scope@1.0", std::nullopt, "@scope@1.0", "@scope@1.0@latest"},
      {"", "", std::nullopt, "", "@latest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto spec = install::npm_package_spec(c.spec);
    EXPECT_EQ(spec.name, c.name);
    EXPECT_EQ(spec.version.has_value(), c.version.has_value());
    if (spec.version && c.version) {
      EXPECT_EQ(*spec.version, *c.version);
    }
    EXPECT_EQ(install::npm_package_bin_name(c.spec), c.bin);
    EXPECT_EQ(install::npm_global_install_target(c.spec), c.global);
  }
}

class InstalledCheck : public hm_test::TempHomeTest {
 protected:
  // An npm-like layout: the package folder and its .bin link.
  void package(const std::string& name, const std::string& version, const std::string& bin) {
    auto dir = root() / "node_modules" / name;
    fs::create_directories(dir / "bin");
    hm_test::write_file(dir / "package.json", R"({"name":")" + name + R"(","version":")" + version + R"("})");
    hm_test::write_file(dir / "bin" / "cli.js", "#!/usr/bin/env node\n");
    fs::create_directories(root() / "node_modules" / ".bin");
    fs::remove(root() / "node_modules" / ".bin" / bin);
    fs::create_symlink(fs::path("..") / name / "bin" / "cli.js", root() / "node_modules" / ".bin" / bin);
  }
  fs::path root() const { return data() / "plugins"; }
};

TEST_F(InstalledCheck, PinnedVersionAndLinkMustBothHold) {
  package("pi-acp", "0.0.27", "pi-acp");
  EXPECT_TRUE(install::npm_package_installed("pi-acp@0.0.27", "pi-acp"));
  EXPECT_TRUE(install::npm_package_installed(" pi-acp@0.0.27 ", "pi-acp"));
  EXPECT_TRUE(install::npm_package_installed("pi-acp", "pi-acp"));
  EXPECT_FALSE(install::npm_package_installed("pi-acp@0.0.28", "pi-acp"));
  EXPECT_FALSE(install::npm_package_installed("pi-acp@^0.0.27", "pi-acp"));
  EXPECT_FALSE(install::npm_package_installed("pi-acp@latest", "pi-acp"));
  EXPECT_FALSE(install::npm_package_installed("pi-acp@0.0.27", "other-bin"));

  package("@scope/tool", "1.2.3", "tool");
  EXPECT_TRUE(install::npm_package_installed_in_dir("@scope/tool@1.2.3", "tool", root()));

  // A dangling link counts as not installed, whatever the version says.
  fs::remove(root() / "node_modules" / "@scope" / "tool" / "bin" / "cli.js");
  EXPECT_FALSE(install::npm_package_installed_in_dir("@scope/tool", "tool", root()));
}

TEST_F(InstalledCheck, BrokenPackageFilesAnswerFalse) {
  package("pkg", "1.0.0", "pkg");
  auto manifest = root() / "node_modules" / "pkg" / "package.json";
  for (const char* text : {"not json", R"({"version":1})", R"(["1.0.0"])", "{\"version\":\"1.0.0\xff\"}"}) {
    hm_test::write_file(manifest, text);
    EXPECT_FALSE(install::npm_package_installed("pkg@1.0.0", "pkg")) << text;
  }
  hm_test::write_file(manifest, R"({"version":""})");
  EXPECT_TRUE(install::npm_package_installed("pkg@", "pkg"));
}

}  // namespace
