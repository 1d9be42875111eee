#include "common/agent_detection/discovery.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace ad = common::agent_detection;
namespace fs = std::filesystem;
using hm_test::detection::run;
using hm_test::detection::symlink;
using hm_test::detection::write_program;
using Clock = std::chrono::steady_clock;
using Paths = std::vector<fs::path>;
using Opt = std::optional<std::string>;
using namespace std::chrono_literals;

// A program name nothing on this machine is called.
constexpr const char* kProgram = "hm-detection-test-agent";

class Discovery : public hm_test::detection::DetectionHome {};

TEST_F(Discovery, ClassifiesByPathAndRealPath) {
  const std::string d = data().string();
  const std::string h = home().string();
  struct Case {
    std::string path;
    Opt realpath;
    std::string source;
  };
  const Case cases[] = {
      {d + "/plugins/node_modules/.bin/codex", "/opt/homebrew/Cellar/codex/1/bin/codex", "npm_managed"},
      {"/usr/bin/codex", d + "/plugins/node_modules/@openai/codex/bin/codex.js", "npm_managed"},
      {h + "/.bun/bin/codex", {}, "bun_global"},
      {"/x/codex", h + "/.bun/install/global/node_modules/@openai/codex/bin/codex.js", "bun_global"},
      {"/opt/homebrew/bin/gemini", "/opt/homebrew/Cellar/gemini-cli/0.1/bin/gemini", "homebrew_formula"},
      {"/opt/homebrew/bin/codex", "/opt/homebrew/Caskroom/codex/0.4/codex", "homebrew_cask"},
      {"C:\\Apps\\Codex.app\\Contents\\codex", {}, "app_bundled"},
      {"/opt/homebrew/bin/codex", "/opt/homebrew/lib/node_modules/@openai/codex/bin/codex.js", "npm_global"},
      {"/usr/local/bin/claude", "/usr/local/lib/node_modules/@anthropic-ai/claude-code/cli.js", "npm_global"},
      {h + "/.local/bin/claude", h + "/.local/share/claude/versions/2.0.5", "native"},
      {h + "/.local/bin/cursor-agent", {}, "native"},
      {"/usr/bin/claude", {}, "path"},
      {"/usr/bin/claude", "/usr/bin/claude", "path"},
      // Only the real path is looked at for node_modules, and the path for .bun/bin.
      {"/srv/lib/node_modules/x/codex", "/srv/codex", "path"},
  };
  for (const Case& c : cases) EXPECT_EQ(ad::classify_source(c.path, c.realpath), c.source) << c.path;
}

TEST_F(Discovery, RanksAndLabels) {
  EXPECT_EQ(ad::candidate_rank(2, true, "npm_global", "/home/me/.npm-global/bin/codex", {}), 2u);
  EXPECT_EQ(ad::candidate_rank(5, false, "path", "/usr/local/bin/codex", {}), 1005u);
  EXPECT_EQ(ad::candidate_rank(7, true, "npm_managed", "/d/plugins/node_modules/.bin/codex", {}), 10007u);
  EXPECT_EQ(ad::candidate_rank(0, false, "app_bundled", "/Applications/Codex.app", {}), 20000u);
  EXPECT_EQ(ad::candidate_rank(0, true, "app_bundled", "/Applications/Codex.app", {}), 20000u);
  EXPECT_EQ(ad::candidate_rank(3, false, "homebrew_cask", "/x", {}), 1003u);
  EXPECT_EQ(ad::candidate_rank(1, false, "native", "/home/me/.local/bin/claude", {}), 3001u);
  EXPECT_EQ(ad::candidate_rank(1, false, "native", "/x", "/usr/local/share/claude"), 1001u);
  EXPECT_EQ(ad::candidate_rank(4, false, "npm_global", "/x", {}), 2004u);
  EXPECT_EQ(ad::candidate_rank(4, false, "bun_global", "/x", {}), 2004u);
  EXPECT_EQ(ad::candidate_rank(9, false, "path", "/usr/bin/codex", {}), 4009u);

  const ad::AgentSourceCatalog catalog = ad::source_catalog();
  const ad::AgentCommandSpec claude = ad::agent_command_spec(catalog, "claude");
  const ad::AgentCommandSpec hm = ad::agent_command_spec(catalog, "hm-agent");
  EXPECT_EQ(ad::source_label_for_candidate(claude, "path", "/usr/bin/claude", {}), "PATH");
  EXPECT_EQ(ad::source_label_for_candidate(claude, "npm_managed", "/d/claude", {}), "Hollowmere npm");
  EXPECT_EQ(ad::source_label_for_candidate(claude, "native", "/h/.local/bin/claude", {}), "Native installer");
  EXPECT_EQ(ad::source_label_for_candidate(claude, "npm_global", "/opt/homebrew/bin/claude",
                                           "/opt/homebrew/lib/node_modules/@anthropic-ai/claude-code/cli.js"),
            "npm global (Homebrew prefix)");
  EXPECT_EQ(ad::source_label_for_candidate(claude, "npm_global", "/h/.npm-global/bin/claude", {}), "npm global");
  EXPECT_EQ(ad::source_label_for_candidate(hm, "bun_global", "/x", {}), "Bun global");
  EXPECT_EQ(ad::source_label_for_candidate(hm, "app_bundled", "/x", {}), "Bundled app");
  EXPECT_EQ(ad::source_label_for_candidate(hm, "homebrew_formula", "/x", {}), "Homebrew formula");
  EXPECT_EQ(ad::source_label_for_candidate(hm, "manual_path", "/x", {}), "PATH");
  // A label of the agent's own catalog entry wins over the default.
  ad::AgentCommandSpec custom = hm;
  custom.sources["native"].label = "Vendor script";
  EXPECT_EQ(ad::source_label_for_candidate(custom, "native", "/x", {}), "Vendor script");
}

TEST_F(Discovery, ComparableVersionsAndUpdates) {
  const std::pair<std::string, Opt> cases[] = {
      {"codex-cli 0.46.0", "0.46.0"},   {"2.0.5 (Claude Code)", "2.0.5"},
      {"v1.2.3-Beta.", "1.2.3-beta"},   {"", std::nullopt},
      {"no digits here", std::nullopt}, {"1.0.0+", "1.0.0"},
      {"Version 10_2", "10_2"},         {"0.46.0-alpha.1 (build)", "0.46.0-alpha.1"},
      {"tool 3 and 4.0", "3"},
  };
  for (const auto& [text, token] : cases) EXPECT_EQ(ad::comparable_version(text), token) << text;

  ad::AgentCandidate installed{"/x", {}, "codex-cli 0.46.0", "path", "PATH", 0, false, {}};
  EXPECT_EQ(ad::candidate_update_available(installed, "0.46.0"), false);
  EXPECT_EQ(ad::candidate_update_available(installed, "0.47.0"), true);
  installed.version = "0.47.0";
  EXPECT_EQ(ad::candidate_update_available(installed, "0.46.0"), true);  // no ordering
  EXPECT_EQ(ad::candidate_update_available(installed, std::nullopt), std::nullopt);
  EXPECT_EQ(ad::candidate_update_available(installed, "latest"), std::nullopt);
  installed.version = "unknown";
  EXPECT_EQ(ad::candidate_update_available(installed, "0.46.0"), std::nullopt);
  installed.version.reset();
  EXPECT_EQ(ad::candidate_update_available(installed, "0.46.0"), std::nullopt);
}

TEST_F(Discovery, PathKeysMakeOneFileOneCandidate) {
  const fs::path real = write_program(home() / "real" / "codex", "echo 1");
  symlink(real, home() / "links" / "codex");
  symlink(home() / "nowhere", home() / "broken" / "codex");
  const std::string canonical = fs::canonical(real).string();

  EXPECT_EQ(ad::canonicalize_to_string(home() / "links" / "codex"), canonical);
  EXPECT_EQ(ad::canonicalize_to_string(home() / "links" / ".." / "real" / "codex"), canonical);
  EXPECT_EQ(ad::canonicalize_to_string(home() / "broken" / "codex"), std::nullopt);
  EXPECT_EQ(ad::normalize_path_key(home() / "links" / "codex"), canonical);
  EXPECT_EQ(ad::normalize_path_key("relative/missing"), "relative/missing");
  EXPECT_EQ(ad::path_text(fs::path("/tmp/a\xFF")), "/tmp/a\xEF\xBF\xBD");

  const Paths paths = {home() / "links" / "codex", home() / "broken" / "codex", real, home() / "broken" / "codex",
                       home() / "links" / "codex"};
  EXPECT_EQ(ad::dedupe_paths(paths), (Paths{home() / "links" / "codex", home() / "broken" / "codex"}));

  const std::vector<ad::CandidatePathEntry> entries = {
      {real, false}, {home() / "links" / "codex", true}, {home() / "broken" / "codex", false}};
  EXPECT_EQ(ad::dedupe_agent_command_paths(entries),
            (std::vector<ad::CandidatePathEntry>{{real, true}, {home() / "broken" / "codex", false}}));
}

TEST_F(Discovery, ProgramInDirIsWhateverStandsThere) {
  fs::create_directories(home() / "a" / kProgram);  // a directory
  fs::create_directories(home() / "b");
  hm_test::write_file(home() / "b" / kProgram, "not executable");
  symlink(home() / "missing", home() / "c" / kProgram);  // a broken link
  fs::create_directories(home() / "d");
  EXPECT_EQ(ad::program_candidates_in_dir(home() / "a", kProgram), (Paths{home() / "a" / kProgram}));
  EXPECT_EQ(ad::program_candidates_in_dir(home() / "b", kProgram), (Paths{home() / "b" / kProgram}));
  EXPECT_EQ(ad::program_candidates_in_dir(home() / "c", kProgram), Paths{});
  EXPECT_EQ(ad::program_candidates_in_dir(home() / "d", kProgram), Paths{});
  EXPECT_EQ(ad::program_candidates_in_dir(home() / "none", kProgram), Paths{});
}

TEST_F(Discovery, FixedAndManagedFolders) {
  for (const char* dir : {".yarn/bin", ".local/bin", "Library/pnpm", ".bun/bin", ".npm-global/bin"})
    write_program(home() / dir / kProgram, "true");
  EXPECT_EQ(
      ad::system_candidate_paths(kProgram),
      (Paths{home() / ".bun/bin" / kProgram, home() / ".local/bin" / kProgram, home() / ".npm-global/bin" / kProgram,
             home() / ".yarn/bin" / kProgram, home() / "Library/pnpm" / kProgram}));
  EXPECT_EQ(ad::managed_candidate_paths(kProgram), Paths{});
  write_program(data() / "plugins" / "node_modules" / ".bin" / kProgram, "true");
  EXPECT_EQ(ad::managed_candidate_paths(kProgram), (Paths{data() / "plugins" / "node_modules" / ".bin" / kProgram}));
  EXPECT_EQ(ad::codex_app_paths(), Paths{});
  EXPECT_EQ(run(ad::homebrew_candidate_dirs()), Paths{});
}

TEST_F(Discovery, OutputLinesOfAProgram) {
  const fs::path bin = home() / "bin";
  struct Case {
    std::string script;
    Paths lines;
  };
  const Case cases[] = {
      {R"(printf '  /a/one \r\n\n\t\n/b/two\r\nlast')", {"/a/one", "/b/two", "last"}},
      {"echo only-on-stderr >&2", {}},
      {"exit 3", {}},
      {"echo /printed/before/failing; exit 3", {"/printed/before/failing"}},
      {R"(printf 'bad\377byte\n')",
       {"bad\xEF\xBF\xBD"
        "byte"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path program = write_program(bin / ("p" + std::to_string(n++)), c.script);
    EXPECT_EQ(run(ad::output_lines(common::process::spawn::Command(program.string()), 4s)), c.lines) << c.script;
  }
  // A program that cannot start.
  EXPECT_EQ(run(ad::output_lines(common::process::spawn::Command((bin / "missing").string()), 4s)), Paths{});
  EXPECT_EQ(run(ad::command_stdout_lines(4s, (bin / "p3").string(), {})),
            (std::vector<std::string>{"/printed/before/failing"}));
}

TEST_F(Discovery, AProbePastItsLimitIsKilledWithItsGroup) {
  adopt_orphans();
  const fs::path pid_file = home() / "grandchild.pid";
  // Prints, starts a grandchild that keeps the output open, then hangs.
  const fs::path program = write_program(
      home() / "bin" / "hangs", "echo /early/line\nsleep 600 &\necho $! > '" + pid_file.string() + "'\nexec sleep 600");
  const auto start = Clock::now();
  EXPECT_EQ(run(ad::output_lines(common::process::spawn::Command(program.string()), 500ms)), Paths{});
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
  const pid_t grandchild = std::stoi(hm_test::read_file(pid_file));
  int status = 0;
  ASSERT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(Discovery, LoginShellLookupWalksThePathInOrder) {
  const fs::path a = home() / "a", b = home() / "b", c = home() / "c";
  write_program(a / "claude", "true");
  fs::create_directories(b / "claude");  // a directory: not printed
  write_program(c / "other", "true");
  hm_test::write_file(c / "claude", "not executable");  // not printed
  write_program(home() / "d" / "claude", "true");
  set_path({a, b, c, home() / "d", a});
  const Paths found = run(ad::unix_shell_paths("claude"));
  EXPECT_EQ(found, (Paths{a / "claude", home() / "d" / "claude", a / "claude"}));  // duplicates stay

  EXPECT_EQ(ad::login_shell_lookup_script("it's"),
            "name='it'\\''s';\npath_dirs=$PATH:\nwhile [ -n \"$path_dirs\" ]; do\n  dir=${path_dirs%%:*}\n"
            "  path_dirs=${path_dirs#*:}\n  [ -n \"$dir\" ] || dir=.\n  candidate=\"$dir/$name\"\n"
            "  if [ -x \"$candidate\" ] && [ ! -d \"$candidate\" ]; then\n    printf '%s\\n' \"$candidate\"\n"
            "  fi\ndone");
}

TEST_F(Discovery, LoginShellLookupKeepsOnlyTheExecutablesAmongWhatStartUpFilesPrint) {
  const fs::path a = home() / "a";
  write_program(a / "claude", "true");
  hm_test::write_file(home() / "notes", "not executable");
  fs::create_directories(home() / "a-folder");
  // Start-up files that greet, switch Node.js versions and print paths of
  // their own before the lookup runs.
  const fs::path chatty = write_program(
      home() / "fixture" / "chatty-shell",
      "echo 'Welcome back!'\necho 'Now using node v20.9.0 (npm v10.1.0)'\necho claude\necho a/claude\necho " +
          (home() / "notes").string() + "\necho " + (home() / "a-folder").string() + "\necho " +
          (home() / "missing").string() + "\nshift\nexec /bin/sh -c \"$1\"");
  set_path({a});
  hm_test::ScopedEnv shell("SHELL", chatty.c_str());
  EXPECT_EQ(run(ad::unix_shell_paths("claude")), (Paths{a / "claude"}));
}

TEST_F(Discovery, LoginShellThatDoesNotExistFindsNothing) {
  write_program(home() / "a" / "claude", "true");
  set_path({home() / "a"});
  hm_test::ScopedEnv shell("SHELL", (home() / "no-such-shell").c_str());
  EXPECT_EQ(run(ad::unix_shell_paths("claude")), Paths{});
}

TEST_F(Discovery, PackageManagersAreAskedForTheirFolders) {
  const fs::path bin = home() / "managers";
  // npm under /usr/local: "prefix -g" and "root -g" name the same folder.
  write_program(bin / "npm", R"(case "$1 $2" in
  "prefix -g") echo /usr/local ;;
  "root -g") printf '/usr/local/lib/node_modules\nnode_modules\n' ;;
esac)");
  write_program(bin / "bun", "exit 1");  // fails without output: nothing
  write_program(bin / "pnpm", "[ \"$1 $2\" = 'bin -g' ] || exit 9\necho " + (home() / "pnpm-bin").string() +
                                  "\nexit 1");  // fails after printing: kept
  write_program(bin / "yarn", "[ \"$1 $2\" = 'global bin' ] || exit 9\necho " + (home() / "yarn-bin").string() +
                                  "\necho /usr/local/bin");
  set_path({bin});
  EXPECT_EQ(run(ad::npm_candidate_dirs()), (Paths{"/usr/local/bin", "/usr/local/bin"}));
  const ad::PackageManagerCandidateDirs dirs = run(ad::package_manager_candidate_dirs());
  EXPECT_EQ(dirs.dirs, (Paths{"/usr/local/bin", home() / "pnpm-bin", home() / "yarn-bin"}));

  write_program(home() / "pnpm-bin" / kProgram, "true");
  symlink(home() / "pnpm-bin" / kProgram, home() / "yarn-bin" / kProgram);
  EXPECT_EQ(dirs.candidate_paths(kProgram), (Paths{home() / "pnpm-bin" / kProgram}));
}

TEST_F(Discovery, CandidateListOfOneAgent) {
  // One file reached through a link the login shell finds and again through
  // the npm folder; a copy in a fixed folder; the managed copy.
  const fs::path prefix = home() / "npm";
  const fs::path cli = write_program(prefix / "lib/node_modules/@openai/codex/bin/codex.js", "echo codex-cli 0.46.0");
  symlink(cli, prefix / "bin" / "codex");
  const fs::path on_path = home() / "on-path";
  symlink(prefix / "bin" / "codex", on_path / "codex");
  write_program(home() / ".local/bin/codex", "true");
  write_program(data() / "plugins/node_modules/.bin/codex", "true");
  set_path({on_path});

  const ad::PackageManagerCandidateDirs dirs{{prefix / "bin", home() / ".local/bin"}};
  const auto entries = run(ad::agent_command_paths("codex", "codex", dirs));
  EXPECT_EQ(entries, (std::vector<ad::CandidatePathEntry>{{on_path / "codex", true},
                                                          {home() / ".local/bin/codex", false},
                                                          {data() / "plugins/node_modules/.bin/codex", false}}));
}

}  // namespace
