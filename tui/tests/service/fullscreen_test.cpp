// hm-tui full screen in a real terminal (tmux) against the real service:
// the welcome and main screens where a user sees them, the editing keys,
// paste and the slash list, and the terminal put back on every way out.

#include "common/json.hpp"
#include "service_fixture.hpp"
#include "support/http_client.hpp"
#include "tmux.hpp"

#include <gtest/gtest.h>

#include <iostream>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace hm_tui::test {
namespace {

using common::Json;

std::string tui_binary() {
  // Without the variable the binary is looked for in the current directory.
  const char* dir = std::getenv("HM_TEST_BINARY_DIR");
  return (std::filesystem::path(dir ? dir : ".") / "hm-tui").string();
}

// Runs hm-tui in a tmux pane and reads back what the terminal shows. Rows and columns count from
// 0, and columns are cells, not bytes.
class FullScreen : public ServiceTuiTest {
 protected:
  void SetUp() override {
    // The skip returns from SetUp, so neither the service nor the tmux server is set up and tmux_
    // stays null.
    if (!hm_test::find_on_path("tmux")) GTEST_SKIP() << "tmux is not installed (scripts/setup.sh installs it)";
    start();
    tmux_ = std::make_unique<Tmux>(home());
  }

  // hm-tui in a pane of its own with `env` before it; the pane then shows
  // "EXIT:<status>" and stays.
  void launch(int width, int height, const std::string& env = "", const std::string& redirect = "") {
    pid_file_ = home() / "hm-tui.pid";
    // The inner shell gets the pid file as $0 and the program as "$@". It writes its own pid and
    // then execs hm-tui, which keeps that pid, so the file names hm-tui itself. The outer shell
    // stays to print the exit status, and the sleep keeps the pane open to be read.
    const std::string inner = "echo $$ >\"$0\"; exec \"$@\"";
    const std::string command = env + " sh -c " + shell_quote(inner) + " " + shell_quote(pid_file_.string()) + " " +
                                shell_quote(tui_binary()) + redirect + "; echo \"EXIT:$?\"; exec sleep 600";
    tmux_->start("tui", width, height, command);
  }

  pid_t tui_pid() const {
    pid_t pid = 0;
    // The file may not exist yet or may still be empty, and both read as 0. If the wait runs out,
    // the failure is recorded and 0 is returned, so a caller must check the value before using it.
    EXPECT_TRUE(tmux_->wait_for([&] {
      const std::string text = std::filesystem::exists(pid_file_) ? hm_test::read_file(pid_file_) : "";
      pid = static_cast<pid_t>(std::atoi(text.c_str()));
      return pid > 0;
    }));
    return pid;
  }

  // Row 15 holds the input box on a 30-row welcome screen. A failed ASSERT leaves only this
  // helper, so a test that must stop there has to wrap the call in ASSERT_NO_FATAL_FAILURE.
  void wait_welcome() const { ASSERT_TRUE(tmux_->wait_row(15, "› type a message, or /command")) << screen(); }

  std::string screen() const {
    std::string out;
    for (const auto& row : tmux_->rows()) out += row + "\n";
    return out;
  }

  std::string row(int y) const {
    const auto all = tmux_->rows();
    // A row below the captured ones reads as empty, so a comparison fails instead of indexing past
    // the end.
    return y < static_cast<int>(all.size()) ? all[static_cast<std::size_t>(y)] : "";
  }

  int rows_holding(const std::string& needle) const {
    int n = 0;
    // Counts rows, not occurrences: a row that holds the text twice adds one.
    for (const auto& r : tmux_->rows()) n += r.find(needle) != std::string::npos;
    return n;
  }

  // The height of the block-letter mark, which depends on the width of the window.
  int mark_rows() const {
    int n = 0;
    for (const auto& r : tmux_->rows()) n += r.find("█") != std::string::npos || r.find("▀") != std::string::npos;
    return n;
  }

  // Alternate screen, mouse reporting and SGR mouse coordinates: "1 1 1" while hm-tui runs, "0 0
  // 0" once the terminal is put back.
  std::string flags() const { return tmux_->format("#{alternate_on} #{mouse_any_flag} #{mouse_sgr_flag}"); }

  void expect_restored(const std::string& status) const {
    // Waiting for the exit line first means the flags are read after the program has ended and not
    // during its cleanup.
    ASSERT_TRUE(tmux_->wait_text("EXIT:" + status)) << screen();
    EXPECT_EQ(flags(), "0 0 0");
  }

  hm_test::HttpReply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return hm_test::HttpClient(port_).request(
        method, path, {{"Authorization", bearer()}, {"Content-Type", "application/json"}}, body);
  }

  std::unique_ptr<Tmux> tmux_;
  std::filesystem::path pid_file_;
};

TEST_F(FullScreen, TheWelcomeScreenAt100By30AndItsMarks) {
  launch(100, 30);
  wait_welcome();
  EXPECT_EQ(column_of(row(15), "› type a message, or /command"), 15);
  // The cursor is given as column,row. It stands two cells right of the prompt at column 15, past
  // "› ".
  EXPECT_EQ(tmux_->cursor(), "17,15");
  EXPECT_NE(row(18).find("agent "), std::string::npos);
  EXPECT_NE(row(18).find("profile direct"), std::string::npos);
  EXPECT_NE(row(20).find("Tip  type / for commands"), std::string::npos);
  // The version is seven cells wide, so adding 6 gives its last column: 97 of 0 to 99, which
  // leaves two blank cells at the right edge.
  EXPECT_EQ(column_of(row(29), "v0.7.25") + 6, 97);
  EXPECT_EQ(flags(), "1 1 1");

  const auto styled = tmux_->rows(true);
  ASSERT_EQ(styled.size(), 30u);
  // Styled rows keep their escape sequences; 38;5;37 is a foreground and 48;5;254 a background
  // from the 256-colour palette.
  EXPECT_NE(styled[8].find("38;5;37"), std::string::npos) << styled[8];
  EXPECT_NE(styled[15].find("48;5;254"), std::string::npos) << styled[15];

  EXPECT_EQ(mark_rows(), 5);
  tmux_->tmux({"resize-window", "-t", "tui", "-x", "84", "-y", "30"});
  // The redraw follows the resize with a delay. Once the version stands at the new right edge (84
  // - 3 = 81) the new frame is up, and the mark can be counted in it.
  EXPECT_TRUE(tmux_->wait_for([&] { return column_of(row(29), "v0.7.25") + 6 == 81; })) << screen();
  EXPECT_EQ(mark_rows(), 5);
  tmux_->tmux({"resize-window", "-t", "tui", "-x", "80", "-y", "30"});
  // Somewhere between 84 and 80 columns the mark changes from five rows to three.
  EXPECT_TRUE(tmux_->wait_for([&] { return mark_rows() == 3; })) << screen();
}

TEST_F(FullScreen, ALaunchWithASessionOpensTheMainScreen) {
  launch(100, 30, "HOLLOWMERE_LAUNCH_TARGET=codex HOLLOWMERE_SESSION_ID=abc123");
  ASSERT_TRUE(tmux_->wait_row(1, "Hollowmere  v0.7.25")) << screen();
  EXPECT_EQ(column_of(row(1), "Hollowmere  v0.7.25"), 18);
  EXPECT_NE(row(3).find("session abc123"), std::string::npos);
  std::string rule;
  for (int i = 0; i < 96; ++i) rule += "─";
  EXPECT_EQ(column_of(row(4), rule), 2);
  // 96 cells are found and 97 are not, so the rule is exactly the width less two cells on each
  // side.
  EXPECT_EQ(column_of(row(4), rule + "─"), -1);
  // A one-line input box is three rows high, its text between two rows of padding; row 24 above it
  // must be free of the bar.
  for (int y : {25, 26, 27}) EXPECT_EQ(column_of(row(y), "▌"), 2) << y;
  EXPECT_EQ(column_of(row(24), "▌"), -1);
  EXPECT_EQ(tmux_->cursor(), "7,26");
  EXPECT_EQ(column_of(row(29), "agent codex   ·   profile direct"), 2);

  tmux_->tmux({"resize-window", "-t", "tui", "-x", "60", "-y", "30"});
  EXPECT_TRUE(tmux_->wait_for([&] {
    // The rule's character takes three bytes in UTF-8, so substr counts 3 per cell. At 60 columns,
    // 56 cells must be there and 57 must not.
    return column_of(row(4), rule.substr(0, 56 * 3)) == 2 && column_of(row(4), rule.substr(0, 57 * 3)) == -1;
  })) << screen();
}

TEST_F(FullScreen, EditingKeysPasteAndHistory) {
  launch(100, 30);
  wait_welcome();
  tmux_->type("foo bar baz");
  // Four steps left from the end put the cursor right after "bar". C-w removes that word and one
  // of the two spaces around it, leaving "foo baz".
  tmux_->keys({"Left", "Left", "Left", "Left", "C-w"});
  EXPECT_TRUE(tmux_->wait_row(15, "› foo baz ")) << screen();
  tmux_->keys({"C-a", "C-k"});
  EXPECT_TRUE(tmux_->wait_row(15, "› type a message")) << screen();

  for (int i = 0; i < 5; ++i) tmux_->keys({"M-Enter"});
  // Six lines: the box is four text rows and two of padding, and shows the
  // last four lines with the cursor on the last one.
  EXPECT_TRUE(tmux_->wait_for([&] { return rows_holding("▌") == 6; })) << screen();
  EXPECT_EQ(tmux_->cursor(), "17,17");
  tmux_->keys({"C-u"});
  // Back from six rows to three: C-u empties the whole input, not just the line with the cursor.
  EXPECT_TRUE(tmux_->wait_for([&] { return rows_holding("▌") == 3; })) << screen();

  tmux_->type("日本語");
  // Each of the three characters is two cells wide, so the cursor moves from column 17 to 23.
  EXPECT_TRUE(tmux_->wait_for([&] { return tmux_->cursor() == "23,15"; })) << tmux_->cursor() << "\n" << screen();
  tmux_->keys({"C-u"});

  // Inside a paste, CR LF and a lone CR each make one line break, and neither sends the message.
  tmux_->paste("a\r\nb\rc");
  EXPECT_TRUE(tmux_->wait_for([&] {
    const auto all = tmux_->rows();
    // The box's rows move as it grows, so the three lines are searched for at any height. Writing
    // y + 2 < size keeps the unsigned arithmetic from wrapping on a short screen.
    for (std::size_t y = 0; y + 2 < all.size(); ++y) {
      const int x = column_of(all[y], "› a");
      if (x >= 0 && column_of(all[y + 1], "  b") == x && column_of(all[y + 2], "  c") == x) return true;
    }
    return false;
  })) << screen();
  tmux_->keys({"C-u"});

  // Sent lines go to the chat (the main screen then shows, its input box on
  // row 26) and into the history.
  tmux_->type("one");
  tmux_->keys({"Enter"});
  tmux_->type("two");
  tmux_->keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_row(26, "› type a message")) << screen();
  // Up goes from the newest line to the oldest; Down past the newest returns to the empty box.
  tmux_->keys({"Up"});
  EXPECT_TRUE(tmux_->wait_row(26, "› two ")) << screen();
  tmux_->keys({"Up"});
  EXPECT_TRUE(tmux_->wait_row(26, "› one ")) << screen();
  tmux_->keys({"Down"});
  EXPECT_TRUE(tmux_->wait_row(26, "› two ")) << screen();
  tmux_->keys({"Down"});
  EXPECT_TRUE(tmux_->wait_row(26, "› type a message")) << screen();
}

// A paste start whose end never comes (a program that died mid-paste, noise
// on the line) takes no keys for good: the paste ends after a pause with
// what it holds, and Ctrl+C ends the program even inside one.
TEST_F(FullScreen, AStrayPasteStartEndsAfterAPauseAndCtrlCAlwaysWorks) {
  launch(100, 30);
  wait_welcome();
  // The start marker of a bracketed paste, sent as raw bytes with no end marker after it.
  tmux_->bytes("\x1b[200~");
  tmux_->type("held");
  EXPECT_TRUE(tmux_->wait_row(15, "› held ")) << screen();
  // By now the pause has ended the paste, and these arrive as ordinary keys added to what it held.
  tmux_->type(" typed");
  EXPECT_TRUE(tmux_->wait_row(15, "› held typed ")) << screen();
  tmux_->bytes("\x1b[200~");
  tmux_->keys({"C-c"});
  tmux_->keys({"C-c"});
  expect_restored("0");
}

TEST_F(FullScreen, TheSlashListCompletesWithTab) {
  launch(100, 30);
  wait_welcome();
  tmux_->type("/s");
  EXPECT_TRUE(tmux_->wait_text("│ commands")) << screen();
  for (const char* name : {"/status", "/settings", "/sessions"}) EXPECT_EQ(rows_holding(name), 1) << name;
  // Tab takes the first match and adds a space: eight cells from column 17 put the cursor at 25.
  tmux_->keys({"Tab"});
  EXPECT_TRUE(tmux_->wait_row(15, "› /status ")) << screen();
  EXPECT_EQ(rows_holding("╭"), 0);  // the list is closed
  EXPECT_EQ(tmux_->cursor(), "25,15");
}

TEST_F(FullScreen, StatusShowsTodaysUsage) {
  write_todays_usage(data());
  launch(100, 30);
  wait_welcome();
  tmux_->type("/status");
  tmux_->keys({"Enter"});
  EXPECT_TRUE(tmux_->wait_text("runtime status")) << screen();
  EXPECT_TRUE(tmux_->wait_text("usage today  2 calls · 1,250 in · 40 out · 0 cached · 0 reasoning tokens")) << screen();
  std::cout << "the status popup as the terminal showed it:\n" << screen();
}

TEST_F(FullScreen, TwoCtrlCWithinTwoSecondsEndAndRestore) {
  launch(100, 30);
  wait_welcome();
  tmux_->keys({"C-c"});
  // Well inside the two seconds, yet long enough to see that the first Ctrl+C alone neither ends
  // the program nor restores the terminal.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(rows_holding("EXIT:"), 0);
  EXPECT_EQ(flags(), "1 1 1");
  tmux_->keys({"C-c"});
  expect_restored("0");
}

TEST_F(FullScreen, CtrlCThreeSecondsApartKeepsRunning) {
  launch(100, 30);
  wait_welcome();
  tmux_->keys({"C-c"});
  // Past the two-second window, so the next Ctrl+C counts as a first one again.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  tmux_->keys({"C-c"});
  // An exit that must not happen cannot be waited for; this gives a wrong one time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(rows_holding("EXIT:"), 0) << screen();
  EXPECT_EQ(flags(), "1 1 1");
}

TEST_F(FullScreen, TermAndHupRestoreTheTerminal) {
  // A shell reports death by signal as 128 plus its number, and these statuses match that: 128 +
  // 15 = 143 and 128 + 1 = 129.
  for (const auto& [sig, status] : {std::pair{SIGTERM, "143"}, std::pair{SIGHUP, "129"}}) {
    launch(100, 30);
    ASSERT_NO_FATAL_FAILURE(wait_welcome());
    // A pid file not written in time reads as 0, and kill(0) would signal
    // this test's own process group.
    const pid_t pid = tui_pid();
    ASSERT_GT(pid, 0) << screen();
    ASSERT_EQ(::kill(pid, sig), 0);
    expect_restored(status);
    // Both rounds use the session name "tui" and the same pid file. A file left behind would give
    // the second round the pid of the first program.
    tmux_->tmux({"kill-session", "-t", "tui"});
    std::filesystem::remove(pid_file_);
  }
}

TEST_F(FullScreen, WithoutATerminalOnItsInputTheErrorLineAndStatus2) {
  // Only the input is redirected; the output is still the pane, so the error line can be read
  // there.
  launch(100, 30, "", " </dev/null");
  ASSERT_TRUE(tmux_->wait_text("EXIT:2")) << screen();
  EXPECT_EQ(rows_holding("hm-tui: I/O error while enabling raw mode: "), 1) << screen();
  EXPECT_EQ(flags(), "0 0 0");
}

TEST_F(FullScreen, AnUnknownTerminalTypeUndoesTheStepsBeforeIt) {
  launch(100, 30, "TERM=no-such-term");
  ASSERT_TRUE(tmux_->wait_text("EXIT:2")) << screen();
  EXPECT_EQ(rows_holding("hm-tui: I/O error while creating terminal: no usable terminal description for "
                         "TERM=no-such-term"),
            1)
      << screen();
  EXPECT_EQ(flags(), "0 0 0");
  // Raw mode is undone too: the shell's terminal is line-buffered again.
  const auto stty = hm_test::run({"/bin/sh", "-c", "stty -a <" + tmux_->format("#{pane_tty}")});
  // stty prints a setting that is off with a leading minus, so the space before the name tells
  // "icanon" from "-icanon".
  EXPECT_NE(stty.out.find(" icanon"), std::string::npos) << stty.out;
}

TEST_F(FullScreen, APreferredWorkspaceWithControlsIsDrawnWithReplacements) {
  // The name holds an escape, a bell and a tab. Each is drawn as one U+FFFD, while the printable
  // "[31m" after the escape stays as text.
  const auto workspace = home() / "ws\x1b[31m\x07\tend";
  std::filesystem::create_directories(workspace);
  // The workspace is stored per agent, so it has to be set for the selected one to appear on the
  // welcome screen.
  const Json prefs = Json::parse(call("GET", "/hm/api/launcher/preferences").body);
  const std::string agent = prefs["selectedAgent"].get<std::string>();
  const auto set = call("PUT", "/hm/api/launcher/agent-workspace",
                        Json{{"agentId", agent}, {"workspace", workspace.string()}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;

  launch(100, 30);
  wait_welcome();
  EXPECT_TRUE(tmux_->wait_row(18, "ws\uFFFD[31m\uFFFD\uFFFDend")) << screen();
  // The controls must not shift the layout either: prompt, tip and version stand where they do
  // with a plain path.
  EXPECT_EQ(column_of(row(15), "› type a message, or /command"), 15);
  EXPECT_NE(row(20).find("Tip"), std::string::npos);
  EXPECT_EQ(column_of(row(29), "v0.7.25") + 6, 97);
  // No colour leaked from the path: the context row carries only our own.
  const auto styled = tmux_->rows(true);
  EXPECT_EQ(styled[18].find("\x1b[31m"), std::string::npos);
}

TEST_F(FullScreen, TheBuiltInAgentsLaunchPlanRunsInATmuxTerminalSession) {
  // Set before the plan is requested, so that its command can name the binary under test; the old
  // value returns at the end of the scope.
  hm_test::ScopedEnv binary("HOLLOWMERE_HM_TUI_BIN", tui_binary().c_str());
  const auto planned = call("POST", "/hm/api/launcher/plan", R"({"agentId":"hm-agent"})");
  ASSERT_EQ(planned.status, 200) << planned.body;
  const Json plan = Json::parse(planned.body);
  ASSERT_EQ(std::filesystem::path(plan["command"].get<std::string>()).filename(), "hm-tui");
  // The terminal session joins this test's tmux server, whose environment
  // leads the launched program to this test's service.
  tmux_->start("keep", 20, 5, "exec sleep 600");

  const auto created =
      call("POST", "/hm/api/sessions", R"({"tool":"generic","tmux_session":"plan","cols":100,"rows":30})");
  ASSERT_EQ(created.status, 200) << created.body;
  // From here on typing and screen reads go to the session the service created, not to one started
  // by launch().
  tmux_->target("plan");
  ASSERT_TRUE(tmux_->wait_for([&] { return tmux_->tmux({"has-session", "-t", "plan"}).exit_code == 0; }));

  // The plan becomes one shell line: cd, then env with the variables, then the command and its
  // arguments. Each value is quoted by itself, so spaces in a path or argument survive being typed
  // into the shell.
  std::string line = "cd " + shell_quote(plan["cwd"].get<std::string>()) + "; env";
  for (const auto& var : plan["env"])
    line += " " + shell_quote(var["key"].get<std::string>() + "=" + var["value"].get<std::string>());
  line += " " + shell_quote(plan["command"].get<std::string>());
  for (const auto& arg : plan["args"]) line += " " + shell_quote(arg.get<std::string>());
  tmux_->type(line);
  tmux_->keys({"Enter"});
  const std::string target = plan["launchTarget"].get<std::string>();
  // The target shown on the screen comes from the plan, which proves that its environment reached
  // hm-tui through the typed line.
  EXPECT_TRUE(tmux_->wait_text("agent " + target + "  ·  profile direct  ·  workspace ")) << screen();
  EXPECT_EQ(tmux_->format("#{alternate_on}"), "1");
}

}  // namespace
}  // namespace hm_tui::test
