#include "hm_launcher/platform.hpp"

#include "hm_launcher/executable.hpp"
#include "hm_launcher/platform/desktop_templates.hpp"
#include "support/error_text.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace hm_launcher::platform {
namespace {

namespace fs = std::filesystem;
using hm_launcher::plan::ExecutionPlan;

// Every character the shell treats specially, in one text.
const std::string kAwkwardArgument = "it's \"q\" !bang $HOME `date` back\\slash ~ * ; & | é\nnext";

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == '\0') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  return parts;
}

TEST(ShellQuoting, SafeTextStaysBareAndEverythingElseIsSingleQuoted) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  for (const auto& c : std::vector<Case>{
           {"", "''"},
           {"abc", "abc"},
           {"+,-./=_aZ9", "+,-./=_aZ9"},
           {"a b", "'a b'"},
           {"it's", "'it'\\''s'"},
           {"!x", "''\\!'x'"},
           {"$HOME", "'$HOME'"},
           {"~", "'~'"},
           {"é", "'é'"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shell_quote(c.text), c.quoted);
  }
  EXPECT_EQ(command_with_unix_args(R"(node "/opt/my app/cli.js")", {"--flag", "a b", ""}),
            "node '/opt/my app/cli.js' --flag 'a b' ''");
}

TEST(LaunchScript, ABareLaunchIsTheFixedLinesAndAnExec) {
  ExecutionPlan plan;
  plan.command = "claude";
  plan.window_label = "claude launch";
  plan.workspace = "/w";
  EXPECT_EQ(build_bash_script(plan),
            "#!/bin/bash\n"
            "rm -- \"$0\"\n"
            "set -e\n"
            "echo \"# Hollowmere launch: claude launch\"\n"
            "unset NO_COLOR\n"
            "if [ -z \"${TERM:-}\" ] || [ \"$TERM\" = \"dumb\" ]; then export TERM=xterm-256color; fi\n"
            "export COLORTERM=${COLORTERM:-truecolor}\n"
            "export CLICOLOR=${CLICOLOR:-1}\n"
            "cd /w\n"
            "exec claude\n");
}

TEST(LaunchScript, OnlyShellIdentifiersAreExportedInNameOrder) {
  ExecutionPlan plan;
  plan.command = "claude";
  plan.workspace = "/my w";
  plan.env = {{"BAD-NAME", "x"}, {"_X1", "1"}, {"NO_COLOR", "1"}, {"1ST", "x"}, {"", "x"}, {"V", "it's"}};
  std::string script = build_bash_script(plan);
  EXPECT_NE(script.find("export NO_COLOR=1\nexport V='it'\\''s'\nexport _X1=1\nunset NO_COLOR\n"), std::string::npos);
  EXPECT_EQ(script.find("BAD-NAME"), std::string::npos);
  EXPECT_EQ(script.find("1ST"), std::string::npos);
  EXPECT_NE(script.find("\ncd '/my w'\n"), std::string::npos);
}

TEST(LaunchScript, AnApplicationProbeEndsTheScriptWithTheMacosTemplate) {
  ExecutionPlan plan;
  plan.command = "open -a Claude";
  plan.args = {"{app_script}"};
  plan.workspace = "/w";
  plan.cleanup_paths = {"/t/ignored"};
  plan.macos_app_probe = "Cl\"au\\de";
  std::string script = build_bash_script(plan);
  std::string app = "'application \"Cl\\\"au\\\\de\" is running'";
  // The argument, quoted as "'{app_script}'", is filled in too.
  std::string ending = "cd /w\nopen -a Claude '" + app + "'" +
                       "\nstatus=$?\n"
                       "if [ \"$status\" -eq 0 ]; then\n"
                       "  for attempt in 1 2 3 4 5 6 7 8 9 10; do\n"
                       "    sleep 0.5\n"
                       "    if [ \"$attempt\" -ge 4 ] && [ \"$(osascript -e " +
                       app +
                       " 2>/dev/null)\" = \"true\" ]; then\n"
                       "      break\n"
                       "    fi\n"
                       "  done\n"
                       "fi\n"
                       "exit \"$status\"\n";
  ASSERT_GE(script.size(), ending.size());
  EXPECT_EQ(script.substr(script.size() - ending.size()), ending);
  EXPECT_EQ(script.find("rm -f"), std::string::npos);
}

TEST(DesktopTemplates, TheBuiltInDocumentReadsAndOthersAreChecked) {
  const auto& templates = desktop_templates::templates();
  EXPECT_TRUE(templates.macos.app_probe.starts_with("{command}\nstatus=$?\n"));
  EXPECT_TRUE(templates.macos.app_probe.ends_with("fi\nexit \"$status\"\n"));
  EXPECT_EQ(templates.windows.process_probe,
            "if ($?) {\n"
            "  for ($attempt = 1; $attempt -le 10; $attempt++) {\n"
            "    Start-Sleep -Milliseconds 500\n"
            "    if ($attempt -ge 4 -and (Get-Process -Name {process_name} -ErrorAction SilentlyContinue)) { break }\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(desktop_templates::parse("[macos]\napp_probe = \"a\"\nother = 1\n[windows]\nprocess_probe = \"b\"\n")
                .windows.process_probe,
            "b");
  EXPECT_EQ(hm_test::error_of([] { desktop_templates::parse("[macos]\napp_probe = \"a\"\n"); }),
            "missing table `windows`");
  EXPECT_NE(
      hm_test::error_of([] {
        desktop_templates::parse("[macos]\napp_probe = \"a\"\napp_probe = \"b\"\n[windows]\nprocess_probe = \"\"\n");
      }).find("line 3"),
      std::string::npos);
  EXPECT_EQ(desktop_templates::fill("{command} {app_script}", {{"command", "x {app_script}"}, {"app_script", "y"}}),
            "x y y");
}

class ScriptRun : public hm_test::TempHomeTest {
 protected:
  // An agent that records what it was given and ends with `status`.
  fs::path agent(int status) {
    fs::path dir = home() / "it's my $bin!";
    fs::path path = dir / "agent \"x\"";
    hm_test::write_script(path,
                          "pwd > \"$HM_OUT/pwd\"\n"
                          "printf '%s\\0' \"$@\" > \"$HM_OUT/args\"\n"
                          "printf '%s\\0' \"$AWKWARD\" \"$TERM\" \"$COLORTERM\" \"$CLICOLOR\" "
                          "\"${NO_COLOR-unset}\" > \"$HM_OUT/env\"\n"
                          "exit " +
                              std::to_string(status));
    return path;
  }
  ExecutionPlan plan(int status) {
    fs::create_directories(out());
    ExecutionPlan p;
    p.command = hm_launcher::executable::replace_first_command_word("agent --first", agent(status));
    p.args = {kAwkwardArgument, "", "a b", "!", "'"};
    p.workspace = home() / ("work " + kAwkwardArgument);
    fs::create_directories(p.workspace);
    p.window_label = "label " + kAwkwardArgument;
    p.env = {{"AWKWARD", kAwkwardArgument}, {"HM_OUT", out().string()}, {"NO_COLOR", "1"}};
    return p;
  }
  fs::path out() const { return home() / "out"; }
};

TEST_F(ScriptRun, EveryValueReachesTheAgentUnchangedAndTheStatusIsKept) {
  ExecutionPlan p = plan(3);
  for (const char* name : {"one $x", "two 'y'"}) {
    p.cleanup_paths.push_back(home() / ("cleanup " + std::string(name) + kAwkwardArgument));
    hm_test::write_file(p.cleanup_paths.back(), "x");
  }
  fs::path scripts = home() / "scripts";
  fs::create_directories(scripts);
  fs::path script = write_launch_script(p, scripts);
  EXPECT_EQ(hm_test::mode_of(script) & 07777, 0700u);
  EXPECT_TRUE(script.filename().string().starts_with("script-"));

  hm_test::ScopedEnv term("TERM", "dumb");
  hm_test::ScopedEnv colorterm("COLORTERM", "24bit");
  hm_test::ScopedEnv clicolor("CLICOLOR", nullptr);
  auto run = hm_test::run({script.string()});
  EXPECT_EQ(run.exit_code, 3);
  std::string shown_label = "label " + kAwkwardArgument;
  for (char& c : shown_label)
    if (c == '"') c = '\'';
  EXPECT_EQ(run.out, "# Hollowmere launch: " + shown_label + "\n");
  EXPECT_FALSE(fs::exists(script));
  for (const auto& path : p.cleanup_paths) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_EQ(hm_test::read_file(out() / "pwd"), p.workspace.string() + "\n");
  EXPECT_EQ(split_nul(hm_test::read_file(out() / "args")),
            (std::vector<std::string>{"--first", kAwkwardArgument, "", "a b", "!", "'"}));
  EXPECT_EQ(split_nul(hm_test::read_file(out() / "env")),
            (std::vector<std::string>{kAwkwardArgument, "xterm-256color", "24bit", "1", "unset"}));
}

TEST_F(ScriptRun, WithoutCleanUpTheAgentReplacesTheShell) {
  ExecutionPlan p = plan(5);
  fs::path script = write_launch_script(p, home());
  EXPECT_TRUE(hm_test::read_file(script).ends_with("\nexec " + command_with_unix_args(p.command, p.args) + "\n"));
  EXPECT_EQ(hm_test::run({script.string()}).exit_code, 5);
  EXPECT_FALSE(fs::exists(script));
}

TEST_F(ScriptRun, ALaunchRemovesScriptsThatEarlierLaunchesLeftBehind) {
  fs::path scripts = home() / "scripts";
  fs::create_directories(scripts);
  const auto now = fs::file_time_type::clock::now();
  auto aged = [&](const std::string& name, std::chrono::minutes age) {
    hm_test::write_file(scripts / name, "export KEY=secret\n");
    fs::last_write_time(scripts / name, now - age);
    return scripts / name;
  };
  const fs::path stale = aged("script-old.sh", std::chrono::minutes(11));
  const fs::path waiting = aged("script-recent.sh", std::chrono::minutes(5));
  const fs::path other = aged("notes.sh", std::chrono::minutes(60));
  fs::create_symlink(other, scripts / "script-link.sh");
  fs::path script = write_launch_script(plan(0), scripts);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(waiting));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_symlink(scripts / "script-link.sh"));
  EXPECT_TRUE(fs::exists(script));
  // Nothing to clean in a folder that is not there is no failure.
  EXPECT_NO_THROW(remove_stale_launch_scripts(home() / "missing"));
}

TEST_F(ScriptRun, AFailedWriteLeavesNoFile) {
  EXPECT_EQ(hm_test::error_of([&] {
              write_launch_script(plan(0), home() / "missing");
            }).rfind("write launch script " + (home() / "missing").string() + "/script-", 0),
            0u);
}

class ScriptFolder : public hm_test::TempHomeTest {
 protected:
  ScriptFolder() : tmp_("TMPDIR", home().c_str()), runtime_("XDG_RUNTIME_DIR", nullptr) {}
  fs::path own() const { return home() / ("hollowmere-" + std::to_string(::geteuid())); }

 private:
  hm_test::ScopedEnv tmp_;
  hm_test::ScopedEnv runtime_;
};

TEST_F(ScriptFolder, ScriptsLiveInAPrivateFolderOfTheUser) {
  fs::path dir = launch_script_temp_dir();
  EXPECT_EQ(dir, own() / "launch" / "scripts");
  for (const fs::path& folder : {own(), own() / "launch", dir}) EXPECT_EQ(hm_test::mode_of(folder) & 07777, 0700u);
  EXPECT_EQ(launch_script_temp_dir(), dir);

  fs::path runtime = home() / "run";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  hm_test::ScopedEnv set("XDG_RUNTIME_DIR", runtime.c_str());
  EXPECT_EQ(launch_script_temp_dir(), runtime / "hollowmere" / "launch" / "scripts");
}

TEST_F(ScriptFolder, AFolderOthersCouldEnterOrReplaceIsRefused) {
  std::string refusal = "refusing launch script folder " + own().string() + ": ";
  fs::create_directory(own());
  ::chmod(own().c_str(), 0755);
  EXPECT_EQ(hm_test::error_of([] { launch_script_temp_dir(); }), refusal + "mode 0755 is wider than 0700");
  fs::remove(own());
  fs::create_directory(home() / "elsewhere");
  fs::create_directory_symlink(home() / "elsewhere", own());
  EXPECT_EQ(hm_test::error_of([] { launch_script_temp_dir(); }), refusal + "not a directory");
  fs::remove(own());
  if (::geteuid() == 0) {
    fs::create_directory(own());
    ::chmod(own().c_str(), 0700);
    ASSERT_EQ(::chown(own().c_str(), 4242, 4242), 0);
    EXPECT_EQ(hm_test::error_of([] { launch_script_temp_dir(); }), refusal + "owned by uid 4242");
  }
  fs::path runtime = home() / "shared-run";
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0777);
  hm_test::ScopedEnv set("XDG_RUNTIME_DIR", runtime.c_str());
  EXPECT_EQ(hm_test::error_of([] { launch_script_temp_dir(); }),
            "refusing launch script folder " + runtime.string() + ": mode 0777 is wider than 0700");
}

}  // namespace

}  // namespace hm_launcher::platform
