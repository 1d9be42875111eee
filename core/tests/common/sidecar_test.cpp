/*
 * Checks where a companion program is looked for and what is reported when it is not there. An
 * environment variable overrides the search; otherwise folders around the running program come
 * before those of the source tree. The fixture lays out both trees in a temporary home and passes
 * their paths in, so the real installation plays no part until the last test.
 */
#include "common/sidecar.hpp"

#include "common/error.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace sidecar = common::sidecar;
using sidecar::detail::find_in;
using sidecar::detail::search_candidates;

constexpr const char* kVar = "HOLLOWMERE_HM_TUI_BIN";

using hm_test::error_of;

class Sidecar : public hm_test::TempHomeTest {
 protected:
  // Unsets the variable for the whole test, so a value from the developer's shell cannot decide
  // the result. Tests that need an override set it in an inner scope.
  hm_test::ScopedEnv no_override_{kVar, nullptr};
  fs::path app() const { return home() / "app"; }
  fs::path exe() const { return app() / "hollowmere-desktop"; }
  fs::path source() const { return home() / "src" / "core"; }
  void put(const fs::path& file) {
    fs::create_directories(file.parent_path());
    hm_test::write_file(file, "");
  }
};

TEST_F(Sidecar, OverrideIsTheOnlyPlaceTried) {
  // This file would be found by the normal search, so the errors below prove that a bad override
  // does not fall back to it.
  put(app() / "hm-tui");
  {
    // Set but empty still counts as an override, and the message then ends with an empty path.
    hm_test::ScopedEnv empty(kVar, "");
    EXPECT_EQ(error_of([&] { find_in("hm-tui", kVar, exe(), source()); }), "HOLLOWMERE_HM_TUI_BIN is not a file: ");
  }
  {
    hm_test::ScopedEnv dir(kVar, app().c_str());
    EXPECT_EQ(error_of([&] { find_in("hm-tui", kVar, exe(), source()); }),
              "HOLLOWMERE_HM_TUI_BIN is not a file: " + app().string());
  }
  fs::path elsewhere = home() / "bin" / "my-tui";
  put(elsewhere);
  fs::create_symlink(elsewhere, home() / "tui-link");
  hm_test::ScopedEnv link(kVar, (home() / "tui-link").c_str());
  // The link itself is returned, not the file it leads to.
  EXPECT_EQ(find_in("hm-tui", kVar, exe(), source()), home() / "tui-link");
}

TEST_F(Sidecar, InstalledPlacesComeFirstThenTheBuildTree) {
  // A file name carrying the target triple is accepted as well as the plain one.
  put(app() / "hm-launch-x86_64-unknown-linux-gnu");
  EXPECT_EQ(find_in("hm-launch", "HOLLOWMERE_HM_LAUNCH_BIN", exe(), source()),
            app() / "hm-launch-x86_64-unknown-linux-gnu");

  // Files are added from less to more preferred places, so each lookup must switch to the newer
  // file although the older ones remain.
  put(app() / "resources" / "hm-tui");
  put(source() / ".." / "target" / "debug" / "hm-tui");
  EXPECT_EQ(find_in("hm-tui", kVar, exe(), source()), app() / "resources" / "hm-tui");
  put(app() / "hm-tui");
  EXPECT_EQ(find_in("hm-tui", kVar, exe(), source()), app() / "hm-tui");
  // Without a program path the installed folders drop out, and the result keeps its ".."
  // unresolved.
  EXPECT_EQ(find_in("hm-tui", kVar, std::nullopt, source()), source() / ".." / "target" / "debug" / "hm-tui");
}

TEST_F(Sidecar, NotFoundSaysWhichProgramAndHowToGetItAfterSearchingInOrder) {
  const fs::path e = app(), s = source();
  const std::vector<fs::path> dirs{e,
                                   e / "resources",
                                   e / "_up_" / "resources",
                                   e / ".." / "Resources",
                                   e / ".." / "Resources" / "_up_" / "resources",
                                   s / ".." / "target" / "debug",
                                   s / ".." / "target" / "release",
                                   s / ".." / "desktop" / "binaries"};
  std::vector<fs::path> searched;
  // Both names are tried in one folder before the next folder: 8 folders times 2 names gives 16
  // candidates. Without the program path 3 folders remain, hence the 6 below.
  for (const auto& d : dirs)
    for (const char* n : {"hm-tui", "hm-tui-x86_64-unknown-linux-gnu"}) searched.push_back(d / n);
  EXPECT_EQ(search_candidates("hm-tui", exe(), source()), searched);
  EXPECT_EQ(search_candidates("hm-tui", std::nullopt, source()).size(), 6u);
  // One sentence: no list of paths, the program's name and both ways to get it.
  EXPECT_EQ(error_of([&] { find_in("hm-tui", kVar, exe(), source()); }),
            "hm-tui is missing beside the desktop program: scripts/run.sh hollowmere-desktop builds it there, or set "
            "HOLLOWMERE_HM_TUI_BIN to its path.");
}

TEST(SidecarPaths, PushUniqueComparesComponents) {
  std::vector<fs::path> paths;
  // A trailing slash and "." are ignored in comparing, ".." is not resolved: of these seven, the
  // second to fourth repeat "a/b" and four stay.
  for (const char* p : {"a/b", "a/b/", "a/./b", "./a/b", "a/../a/b", "/a/b", "a/c"}) sidecar::push_unique(paths, p);
  EXPECT_EQ(paths, (std::vector<fs::path>{"a/b", "a/../a/b", "/a/b", "a/c"}));
  EXPECT_EQ(sidecar::candidate_paths({"/x", "/y"}, {"p", "q"}),
            (std::vector<fs::path>{"/x/p", "/x/q", "/y/p", "/y/q"}));
}

TEST(SidecarPaths, RunningProgramIsFoundByItsOwnName) {
  // On Linux this link names the running test binary, whose own folder is searched.
  fs::path self = fs::read_symlink("/proc/self/exe");
  hm_test::ScopedEnv none("HM_SELF_BIN", nullptr);
  EXPECT_EQ(sidecar::find(self.filename().string(), "HM_SELF_BIN"), self);
}

}  // namespace
