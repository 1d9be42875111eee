/*
 * Checks the parts of the toolchain code that work on paths, files and environment values alone,
 * with no server and no program run. The fixture can lay out a release as the lookups expect it,
 * an empty program file below a versions directory plus a manifest naming that release, and tests
 * then damage one piece at a time. Reading a manifest directly reports what is wrong with it,
 * while the lookups built on it turn the same problems into an empty result. PATH handling is
 * tested on a map, so the environment of the test process stays untouched.
 */
#include "common/toolchain.hpp"

#include "common/error.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

namespace {

namespace fs = std::filesystem;
namespace tc = common::toolchain;
using tc::EnvMap;

class Toolchain : public hm_test::TempHomeTest {
 protected:
  // A release directory holding `program` (relative), named in `manifest`.
  fs::path install(const fs::path& manifest, const std::string& version, const fs::path& program) {
    // Placed beside the manifest, as in the real layout, so the same helper serves Node.js and
    // Git. An empty file is enough, because the lookups check that the program exists and do not
    // run it.
    fs::path release = manifest.parent_path() / "versions" / version;
    fs::create_directories((release / program).parent_path());
    hm_test::write_file(release / program, "");
    tc::write_runtime_manifest(manifest, version, release);
    return release;
  }
  std::string error_of(const fs::path& manifest) {
    return hm_test::error_of([&] { tc::read_runtime_manifest(manifest); });
  }
};

TEST_F(Toolchain, LayoutLivesUnderTheDataDirectory) {
  EXPECT_EQ(tc::runtime_dir(), data() / "runtime");
  EXPECT_EQ(tc::node_manifest_path(), data() / "runtime/node/current.json");
  EXPECT_EQ(tc::git_manifest_path(), data() / "runtime/git/current.json");
  EXPECT_EQ(tc::node_version_dir("v22.11.0"), data() / "runtime/node/versions/v22.11.0");
  // The slash is replaced, so the two dots become part of an ordinary name instead of a step up to
  // the parent directory.
  EXPECT_EQ(tc::git_version_dir("../x"), data() / "runtime/git/versions/.._x");
  EXPECT_EQ(tc::node_executable_in("/r"), fs::path("/r/bin/node"));
  EXPECT_EQ(tc::git_executable_in("/r"), fs::path("/r/bin/git"));
}

TEST(SanitizeVersionPath, KeepsSafeCharactersAndIsAlwaysOneEntry) {
  // Replacement goes by character, not by byte: the two bytes of the accented letter become one
  // underscore. Dots are kept inside a name, but a name that is just "." or ".." would mean a
  // directory and is replaced as a whole.
  const std::pair<std::string, std::string> cases[] = {
      {"v22.11.0", "v22.11.0"}, {"1.0 beta", "1.0_beta"}, {"..", "_"},        {".", "_"}, {"", "_"},
      {"a/b\\c", "a_b_c"},      {"v1\xc3\xa9", "v1_"},    {"x_y-z", "x_y-z"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tc::sanitize_version_path(in), out) << in;
}

TEST_F(Toolchain, ManifestRoundTripsInItsWrittenLayout) {
  fs::path release = data() / "runtime/node/versions/v22.11.0";
  // Taken before the write, so it is a lower bound for the recorded time.
  auto before = std::chrono::system_clock::now();
  tc::write_runtime_manifest(tc::node_manifest_path(), "v22.11.0", release);
  std::string text = hm_test::read_file(tc::node_manifest_path());
  std::smatch m;
  // Matches the whole text, which fixes the key order, the two-space indent and the lack of a
  // final newline. The inner replacement puts a backslash before each special character of the
  // path, since a dot in it would otherwise match anything.
  ASSERT_TRUE(
      std::regex_match(text, m,
                       std::regex("\\{\n  \"version\": \"v22\\.11\\.0\",\n  \"install_dir\": \"" +
                                  std::regex_replace(release.string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                                  "\",\n  \"installed_at_unix_ms\": (\\d+)\n\\}")))
      << text;
  // Cut to whole milliseconds like the recorded value; a finer bound could lie above a time
  // written within the same millisecond.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE(std::stoll(m[1]), ms);
  auto back = tc::read_runtime_manifest(tc::node_manifest_path());
  EXPECT_EQ(back.version, "v22.11.0");
  EXPECT_EQ(back.install_dir, release);
  EXPECT_EQ(back.installed_at_unix_ms, std::stoull(m[1]));
  // Replaced whole through a temporary sibling: nothing else is left beside it.
  EXPECT_EQ(hm_test::entries(tc::node_root_dir()), std::set<std::string>{"current.json"});
}

TEST_F(Toolchain, ManifestReadingErrorsNameTheFileAndTheProblem) {
  fs::path m = home() / "current.json";
  const std::string p = m.string();
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and mark where the parser noticed the problem: 38 is the closing brace,
  // 27 the last character of the second "version" key, and 67 the stray x. An unknown key is
  // ignored. The last row fails before parsing, so its message says reading.
  const Case cases[] = {
      {R"({"version": "v1", "install_dir": "/r"})",
       "parsing " + p + ": missing field `installed_at_unix_ms` at line 1 column 38"},
      {R"({"version": "v1", "version": "v2", "install_dir": "/r", "installed_at_unix_ms": 1})",
       "parsing " + p + ": duplicate field `version` at line 1 column 27"},
      {R"({"version": "v1", "install_dir": "/r", "installed_at_unix_ms": 1} x)",
       "parsing " + p + ": trailing characters at line 1 column 67"},
      {R"({"version": "v1", "install_dir": "/r", "installed_at_unix_ms": 1, "extra": [1]})", "<no error>"},
      {"\xff", "reading " + p + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    hm_test::write_file(m, c.text);
    EXPECT_EQ(error_of(m), c.error) << c.text;
  }
  EXPECT_EQ(error_of(home() / "missing.json"),
            "reading " + (home() / "missing.json").string() + ": No such file or directory");
}

TEST_F(Toolchain, WritingBelowAFileFailsWithTheFolderNamed) {
  // A regular file stands where the manifest's folder would have to be, so creating that folder
  // fails.
  hm_test::write_file(home() / "blocker", "");
  try {
    tc::write_runtime_manifest(home() / "blocker" / "current.json", "v1", "/r");
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "creating " + (home() / "blocker").string());
  }
  try {
    // The byte 0xff cannot occur in UTF-8, so this path has no JSON form and the write fails while
    // the text is being made.
    tc::write_runtime_manifest(home() / "current.json", "v1", "/r\xff");
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_EQ(e.message(), "serializing runtime manifest");
  }
}

TEST_F(Toolchain, ManagedLookupsNeedAWholeManifestAndTheProgram) {
  EXPECT_FALSE(tc::managed_node_executable());
  EXPECT_FALSE(tc::managed_git_bin_dir());

  fs::path release = install(tc::node_manifest_path(), "v22.11.0", "bin/node");
  EXPECT_EQ(tc::managed_node_executable(), release / "bin/node");
  EXPECT_EQ(tc::managed_node_bin_dir(), release / "bin");

  struct Broken {
    const char* what;
    std::function<void()> make;
  };
  const fs::path manifest = tc::node_manifest_path();
  // Each entry breaks one condition and leaves the others intact. A directory in the manifest's
  // place makes reading fail even though the path exists.
  const Broken broken[] = {
      {"no bin/node", [&] { fs::remove(release / "bin/node"); }},
      {"missing key",
       [&] { hm_test::write_file(manifest, R"({"version": "v1", "install_dir": ")" + release.string() + "\"}"); }},
      {"unreadable",
       [&] {
         fs::remove(manifest);
         fs::create_directory(manifest);
       }},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.what);
    // Clears a file or a directory alike, so each round starts from a complete install whatever
    // the one before it did.
    fs::remove_all(manifest);
    install(manifest, "v22.11.0", "bin/node");
    b.make();
    // The lookups must return an empty value here; an exception would fail the test as well.
    EXPECT_FALSE(tc::managed_node_executable());
    EXPECT_FALSE(tc::managed_node_bin_dir());
  }

  fs::path git = install(tc::git_manifest_path(), "2.47", "bin/git");
  EXPECT_EQ(tc::managed_git_bin_dir(), git / "bin");
}

TEST_F(Toolchain, PrependPathPutsANewExistingDirectoryFirst) {
  const std::string dir = home().string();
  struct Case {
    const char* what;
    // An empty optional means that PATH is not set at all, which is kept apart from a PATH set to
    // an empty value.
    std::optional<std::string> path;
    std::string prepended;
    std::optional<std::string> expected;
  };
  // A directory already listed keeps its place instead of moving to the front. One that does not
  // exist changes nothing, and an absent PATH then stays absent rather than becoming empty.
  const Case cases[] = {
      {"two entries", "/usr/bin:/bin", dir, dir + ":/usr/bin:/bin"},
      {"absent", std::nullopt, dir, dir},
      {"empty", "", dir, dir},
      {"already listed", "/usr/bin:" + dir, dir, "/usr/bin:" + dir},
      {"missing directory", "/usr/bin", dir + "/nope", "/usr/bin"},
      {"missing directory, no PATH", std::nullopt, dir + "/nope", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvMap env;
    if (c.path) tc::set_path_value(env, *c.path);
    tc::prepend_path(env, c.prepended);
    EXPECT_EQ(tc::path_value(env), c.expected);
  }

  // A name that holds the list separator is still put in front, joined as plain text without
  // quoting or an error.
  fs::path colon = home() / "a:b";
  fs::create_directory(colon);
  EnvMap env{{"PATH", "/usr/bin"}};
  tc::prepend_path(env, colon);
  EXPECT_EQ(env["PATH"], colon.string() + ":/usr/bin");
}

}  // namespace
