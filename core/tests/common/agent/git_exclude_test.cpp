#include "common/agent/git_exclude.hpp"

#include "support/git.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <vector>

namespace {

namespace fs = std::filesystem;
namespace git_exclude = common::agent::git_exclude;
using hm_test::read_file;
using hm_test::write_file;

using hm_test::git;

class GitExclude : public hm_test::TempHomeTest {
 protected:
  GitExclude() {
    if (!hm_test::has_git()) return;
    fs::create_directories(repo);
    git(repo, {"init", "-q"});
    git(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
  }
  void SetUp() override {
    if (!hm_test::has_git()) GTEST_SKIP() << "git is not installed";
  }
  std::vector<fs::path> make(const fs::path& dir, std::initializer_list<const char*> names) {
    std::vector<fs::path> out;
    for (const char* name : names) {
      fs::create_directories((dir / name).parent_path());
      write_file(dir / name, "x");
      out.push_back(dir / name);
    }
    return out;
  }
  const fs::path repo = home() / "repo";
};

TEST_F(GitExclude, CreatedFilesLeaveGitStatusInTheRepositoryAndInItsWorktrees) {
  // A project below the top of the work tree, and a linked worktree, whose
  // exclude list is the repository's own.
  fs::create_directories(repo / "app");
  git(repo, {"worktree", "add", "-q", (home() / "wt").string()});
  fs::create_directories(home() / "wt/app");

  const auto in_repo = make(repo / "app", {".gemini/settings.json", ".gemini/skills/hollowmere/SKILL.md"});
  const auto in_worktree = make(home() / "wt/app", {".mcp.json"});
  git_exclude::exclude(repo / "app", in_repo);
  git_exclude::exclude(home() / "wt/app/", in_worktree);

  EXPECT_EQ(hm_test::git_status(repo), "");
  EXPECT_EQ(hm_test::git_status(home() / "wt"), "");
  EXPECT_FALSE(fs::exists(home() / "wt/.git/info"));
  const std::string listed = read_file(repo / ".git/info/exclude");
  EXPECT_NE(listed.find("\n/app/.gemini/settings.json\n"), std::string::npos) << listed;

  // Listed once, however often the files are created.
  git_exclude::exclude(repo / "app", in_repo);
  EXPECT_EQ(read_file(repo / ".git/info/exclude"), listed);
  // Anchored: the same name elsewhere is still the user's to commit.
  make(repo, {".gemini/settings.json"});
  EXPECT_EQ(hm_test::git_status(repo), "?? .gemini/settings.json\n");
}

TEST_F(GitExclude, PatternsMatchExactlyTheFileWhateverItsName) {
  const auto odd = make(repo, {"a*b", "[x]", "q?", "back\\slash", "trail ", "#hash", "!bang"});
  make(repo, {"aXb", "x", "qq", "trail"});
  git_exclude::exclude(repo, odd);
  EXPECT_EQ(hm_test::git_status(repo), "?? aXb\n?? qq\n?? trail\n?? x\n");
}

TEST_F(GitExclude, ExistingListKeepsItsLinesAndItsMode) {
  fs::create_directories(repo / ".git/info");
  write_file(repo / ".git/info/exclude", "# mine\n*.log");
  ASSERT_EQ(::chmod((repo / ".git/info/exclude").c_str(), 0640), 0);
  git_exclude::exclude(repo, make(repo, {".mcp.json"}));
  EXPECT_EQ(read_file(repo / ".git/info/exclude"),
            "# mine\n*.log\n# Files Hollowmere writes for the coding agents it starts here\n/.mcp.json\n");
  EXPECT_EQ(hm_test::mode_of(repo / ".git/info/exclude"), 0640u);
}

TEST_F(GitExclude, OutsideAWorkTreeNothingIsWritten) {
  const fs::path plain = home() / "plain";
  git_exclude::exclude(plain, make(plain, {".mcp.json"}));
  EXPECT_EQ(hm_test::entries(plain), (std::set<std::string>{".mcp.json"}));
  EXPECT_FALSE(git_exclude::find_work_tree(plain));
  // A ".git" file that names nothing is no work tree either.
  write_file(plain / ".git", "not a link\n");
  EXPECT_FALSE(git_exclude::find_work_tree(plain));
  // Nor is a ".git" folder without its HEAD above the project, nor one a
  // ".git" file names: nothing is written into either.
  const fs::path shared = home() / "shared";
  fs::create_directories(shared / ".git");
  const fs::path project = shared / "project";
  git_exclude::exclude(project, make(project, {".mcp.json"}));
  EXPECT_FALSE(git_exclude::find_work_tree(project));
  EXPECT_EQ(hm_test::entries(shared / ".git"), std::set<std::string>{});
  write_file(project / ".git", "gitdir: ../.git\n");
  git_exclude::exclude(project, make(project, {".mcp.json"}));
  EXPECT_FALSE(git_exclude::find_work_tree(project));
  EXPECT_EQ(hm_test::entries(shared / ".git"), std::set<std::string>{});
}

}  // namespace
