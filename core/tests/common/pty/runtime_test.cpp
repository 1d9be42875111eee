/*
 * Checks how a terminal request becomes a bash command line, how colour queries are answered, and
 * how real children on pseudo-terminals behave from spawn to exit. The first tests compare plain
 * values. The PtyCommand tests then build commands without starting them, from settings and cached
 * agent detection written into a temporary home. The PtyChildren tests spawn through one task
 * group that runs on the fixture's pool, and usually read a child's output to its end and then its
 * states. A child whose output nobody reads stalls in its writes, so a test that waits for an exit
 * has to drain the output first.
 */
#include "common/pty/runtime.hpp"

#include "common/agent_detection/records.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/process/owner_mark.hpp"
#include "common/process/registry.hpp"
#include "common/process/table.hpp"
#include "common/quote.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

namespace common::pty::runtime {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// ---------------------------------------------------------------------------
// Tools, states and quoting.

TEST(PtyTool, NamesLabelsAndAgentIds) {
  struct Row {
    PtyTool tool;
    const char* json;
    const char* display;
    const char* label;
    // Null marks the tool that has no agent id, which switches the loop below to the nullopt
    // check.
    const char* agent;
  };
  const Row rows[] = {
      {PtyTool::Generic, "generic", "Generic", "generic", nullptr},
      {PtyTool::Claude, "claude", "Claude", "claude", "claude"},
      {PtyTool::Codex, "codex", "Codex", "codex", "codex"},
      {PtyTool::Pi, "pi", "Pi", "pi", "pi"},
      {PtyTool::Gemini, "gemini", "Gemini", "gemini", "gemini"},
      {PtyTool::Opencode, "opencode", "OpenCode", "opencode", "opencode"},
      {PtyTool::Cursor, "cursor", "Cursor", "cursor", "cursor"},
      {PtyTool::Kiro, "kiro", "Kiro", "kiro", "kiro"},
      {PtyTool::QwenCode, "qwen-code", "QwenCode", "qwencode", "qwen-code"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    EXPECT_EQ(r.tool.json_name(), r.json);
    EXPECT_EQ(r.tool.display_name(), r.display);
    EXPECT_EQ(r.tool.log_label(), r.label);
    EXPECT_EQ(common::record::to_compact(r.tool), std::string("\"") + r.json + "\"");
    EXPECT_EQ(common::record::from_text<PtyTool>(std::string("\"") + r.json + "\""), r.tool);
    // A name is also accepted as the single key of an object whose value is null, as in {"pi":
    // null}.
    EXPECT_EQ(common::record::from_text<PtyTool>(std::string("{\"") + r.json + "\": null}"), r.tool);
    if (r.agent) {
      EXPECT_EQ(r.tool.agent_id(), r.agent);
      EXPECT_EQ(PtyTool::from_agent_id(r.agent), r.tool);
    } else {
      EXPECT_EQ(r.tool.agent_id(), std::nullopt);
    }
  }
  // "generic" is a valid tool name but not an agent id, "Claude" differs only in case, and
  // "qwencode" is a log label whose id is "qwen-code".
  for (const char* other : {"generic", "Claude", "qwencode", "hm-agent", ""})
    EXPECT_EQ(PtyTool::from_agent_id(other), std::nullopt);
}

TEST(PtyTool, OtherNamesAreRejected) {
  // Returns a marker text when nothing is thrown, so input that is wrongly accepted fails the
  // comparisons below instead of passing unnoticed.
  auto error = [](std::string_view text) {
    try {
      common::record::from_text<PtyTool>(text);
    } catch (const common::Error& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  // Column 8 is the closing quote: the text "Claude" is eight characters long with both its
  // quotes.
  EXPECT_EQ(error("\"Claude\""),
            "unknown variant `Claude`, expected one of `generic`, `claude`, `codex`, `pi`, `gemini`, `opencode`, "
            "`cursor`, `kiro`, `qwen-code` at line 1 column 8");
  EXPECT_NE(error("5").find("invalid type: integer `5`, expected variant identifier"), std::string::npos);
  // The object form must hold exactly one key, and in the next check its value must be null, so a
  // payload such as 1 is refused.
  EXPECT_NE(error(R"({"a": null, "b": null})").find("expected variant identifier"), std::string::npos);
  EXPECT_NE(error(R"({"pi": 1})").find("invalid type"), std::string::npos);
}

TEST(PtyRunState, JsonKeepsTypeToolAndCodeInThatOrder) {
  // Compared as text, so a changed key order fails here even though a JSON reader would see equal
  // objects.
  EXPECT_EQ(common::json::compact(write_record(PtyRunState::running(PtyTool::Claude))),
            R"({"type":"running","tool":"claude"})");
  EXPECT_EQ(common::json::compact(write_record(PtyRunState::exited(PtyTool::QwenCode, 3))),
            R"({"type":"exited","tool":"qwen-code","exit_code":3})");
}

TEST(ShellQuote, AlwaysOneSingleQuotedWord) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  // An apostrophe can't be escaped inside single quotes, so the word is closed, the apostrophe is
  // added in double quotes, and the word is opened again.
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  // The two outer quotes add two characters and the apostrophe grows from one to five, so four
  // characters become ten.
  EXPECT_EQ(shell_quote("it's").size(), std::string("it's").size() + 6);
  // The shell expands nothing between single quotes, so dollar signs, backticks and double quotes
  // pass through unchanged.
  EXPECT_EQ(shell_quote("$(rm -rf /) `x` \"y\""), "'$(rm -rf /) `x` \"y\"'");
}

// ---------------------------------------------------------------------------
// Command lines and the command.

class PtyCommand : public hm_test::TempHomeTest {
 protected:
  void write_settings(const std::string& json) {
    fs::create_directories(data());
    hm_test::write_file(data() / "settings.json", json);
  }

  // One candidate in the agent's cached detection, as a scan would leave it.
  void detected(const std::string& agent, const std::string& path, const std::string& source) {
    namespace ad = common::agent_detection;
    // Starting from the file already there lets one test record several agents; a second call for
    // the same agent replaces its entry.
    ad::AgentDetectionFile file = ad::read_detected_agents().value_or(ad::AgentDetectionFile{});
    ad::AgentCandidate candidate{path, path, std::nullopt, source, source, 0, false, {}};
    ad::AgentDetection detection;
    // A candidate that system mode may not choose is still listed below, but is neither the
    // default nor the selected one.
    if (ad::system_choosable(candidate)) detection.default_candidate = detection.system_selected = candidate;
    detection.candidates = {candidate};
    file.agents[agent] = detection;
    ad::write_detected_agents(file);
  }
};

TEST_F(PtyCommand, TmuxLineDetachesOthersByDefault) {
  // The exec after && replaces the shell, so once the attach has started the new-session branch
  // can't run; that branch is for a session that does not exist. The name is quoted separately at
  // each of its three uses.
  EXPECT_EQ(tool_exec_argv(PtyTool::Claude, std::string("it's")),
            "tmux has-session -t 'it'\"'\"'s' 2>/dev/null && exec tmux attach -d -t 'it'\"'\"'s' || "
            "exec tmux new-session -s 'it'\"'\"'s'");
}

TEST_F(PtyCommand, TmuxLineKeepsOthersWhenTheSettingSaysSo) {
  write_settings(R"({"tmux": {"detach_others": false}})");
  // Only the -d flag goes. The line has the same shape for Generic as for Claude above, because a
  // session name takes precedence over the tool.
  EXPECT_EQ(tool_exec_argv(PtyTool::Generic, std::string("w")),
            "tmux has-session -t 'w' 2>/dev/null && exec tmux attach -t 'w' || exec tmux new-session -s 'w'");
}

TEST_F(PtyCommand, AgentCommandsInSystemMode) {
  EXPECT_EQ(tool_exec_argv(PtyTool::Generic, std::nullopt), "bash -l");
  // The space in this path is there to force quoting; the managed codex path in the next test is
  // expected bare.
  detected("claude", "/opt/my tools/claude", "path");
  EXPECT_EQ(tool_exec_argv(PtyTool::Claude, std::nullopt), "'/opt/my tools/claude' --permission-mode acceptEdits");
  // Nothing selected: the shell's own lookup decides.
  EXPECT_EQ(tool_exec_argv(PtyTool::Codex, std::nullopt), "codex");
  // The program looked up for this tool is not named like the tool itself.
  EXPECT_EQ(tool_exec_argv(PtyTool::Cursor, std::nullopt), "cursor-agent");
}

TEST_F(PtyCommand, AgentCommandsInManagedMode) {
  write_settings(R"({"dadudari": {"toolchain_mode": "managed"}})");
  const std::string codex = (data() / "plugins/node_modules/.bin/codex").string();
  detected("codex", codex, "npm_managed");
  detected("claude", "/usr/local/bin/claude", "path");  // not a managed copy
  EXPECT_EQ(tool_exec_argv(PtyTool::Codex, std::nullopt), codex);
  // The message is quoted once for printf and the whole script again for bash -lc, so each inner
  // single quote appears as a five-character group. The status 127 is the one shells use for a
  // command that was not found.
  EXPECT_EQ(tool_exec_argv(PtyTool::Claude, std::nullopt),
            "bash -lc 'printf '\"'\"'%s\\n'\"'\"' '\"'\"'Claude Code is not installed in the Hollowmere managed "
            "toolchain. Install it with Dadudari, or switch Settings > General > Agent Toolchain to System to use a "
            "local installation.'\"'\"'; exit 127'");
  // An agent with no detection at all ends the same way as one whose only copy is not managed.
  EXPECT_EQ(tool_exec_argv(PtyTool::Gemini, std::nullopt),
            "bash -lc 'printf '\"'\"'%s\\n'\"'\"' '\"'\"'Gemini CLI is not installed in the Hollowmere managed "
            "toolchain. Install it with Dadudari, or switch Settings > General > Agent Toolchain to System to use a "
            "local installation.'\"'\"'; exit 127'");
}

TEST_F(PtyCommand, WhatEachRequestStarts) {
  struct Case {
    const char* name;
    PtySpawnRequest request;
    // What follows the program name, which is bash in every case.
    std::vector<std::string> args;
  };
  auto req = [](PtyTool tool, std::optional<fs::path> cwd, std::optional<std::string> tmux,
                std::optional<std::string> command) {
    PtySpawnRequest r;
    r.tool = tool;
    r.cwd = std::move(cwd);
    r.tmux_session = std::move(tmux);
    r.command = std::move(command);
    return r;
  };
  const std::string tmux_line =
      "tmux has-session -t 's' 2>/dev/null && exec tmux attach -d -t 's' || exec tmux new-session -s 's'";
  // The cases fix the precedence: a command beats a tmux session, a session beats the tool, and a
  // directory only puts a cd in front. The exec makes the started program take over bash's pid,
  // which later tests rely on when they look up the child by pid. The tmux line gets no exec of
  // its own in front, since each of its branches already has one. No settings are written here, so
  // -d and the bare codex name are the defaults.
  const Case cases[] = {
      {"command and directory",
       req(PtyTool::Codex, fs::path("/w/it's"), "s", "vim x"),
       {"-c", "cd '/w/it'\"'\"'s' && exec vim x"}},
      {"command", req(PtyTool::Codex, std::nullopt, "s", "vim x"), {"-c", "exec vim x"}},
      {"directory",
       req(PtyTool::Generic, fs::path("/w"), std::nullopt, std::nullopt),
       {"-c", "cd '/w' && exec bash -l"}},
      {"directory and tmux", req(PtyTool::Codex, fs::path("/w"), "s", std::nullopt), {"-c", "cd '/w' && " + tmux_line}},
      {"tmux", req(PtyTool::Generic, std::nullopt, "s", std::nullopt), {"-c", tmux_line}},
      {"agent", req(PtyTool::Codex, std::nullopt, std::nullopt, std::nullopt), {"-c", "exec codex"}},
      {"login shell", req(PtyTool::Generic, std::nullopt, std::nullopt, std::nullopt), {"-l"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = pty_command(c.request);
    EXPECT_EQ(command.program(), "bash");
    EXPECT_EQ(command.arguments(), c.args);
  }
}

TEST_F(PtyCommand, TerminalEnvironmentOverTheProgramsOwn) {
  hm_test::ScopedEnv no_color("NO_COLOR", "1");
  hm_test::ScopedEnv tmux("TMUX", "/tmp/tmux-0/default,1,0");
  hm_test::ScopedEnv own("HM_TEST_OWN", "kept");

  PtySpawnRequest r;
  r.theme = "dark";
  // Pairs are applied in order, so the second COLORFGBG wins. NO_COLOR is set both here and in the
  // program's own environment, so its absence below shows that neither source can bring it in.
  r.extra_env = {{"COLORFGBG", "first"}, {"COLORFGBG", "0;0"}, {"NO_COLOR", "1"}, {"EXTRA", "x"}};
  auto env = pty_command(r).environment();
  EXPECT_EQ(env.at("TERM"), "xterm-256color");
  EXPECT_EQ(env.at("COLORTERM"), "truecolor");
  EXPECT_EQ(env.at("CLICOLOR"), "1");
  EXPECT_EQ(env.at("COLOR_THEME"), "dark");
  EXPECT_EQ(env.at("COLORFGBG"), "0;0");  // the later extra pair wins over the theme
  EXPECT_EQ(env.at("EXTRA"), "x");
  EXPECT_EQ(env.at("HM_TEST_OWN"), "kept");
  // What the next start's orphan sweep knows the terminal by.
  EXPECT_EQ(env.at(std::string(common::process::registry::kChildOwnerEnv)),
            common::process::registry::child_owner_mark());
  EXPECT_FALSE(env.contains("NO_COLOR"));
  // The plain login shell keeps TMUX; scripts drop it so that tmux can nest.
  EXPECT_EQ(env.at("TMUX"), "/tmp/tmux-0/default,1,0");
  r.command = "true";
  EXPECT_FALSE(pty_command(r).environment().contains("TMUX"));

  // Theme names match exactly, case included; any other name adds no colour variables instead of
  // falling back to a default.
  for (const char* theme : {"Light", "solarized"}) {
    PtySpawnRequest other;
    other.theme = theme;
    auto plain = pty_command(other).environment();
    EXPECT_FALSE(plain.contains("COLOR_THEME")) << theme;
    EXPECT_FALSE(plain.contains("COLORFGBG")) << theme;
  }
  PtySpawnRequest light;
  light.theme = "light";
  // This is where the theme's own COLORFGBG is seen, because the dark request above overrides it
  // with an extra pair.
  EXPECT_EQ(pty_command(light).environment().at("COLORFGBG"), "0;15");
}

// ---------------------------------------------------------------------------
// Colour replies.

TEST(OscColors, RepliesOfTheCatalogThemes) {
  auto light = osc_color_replies(std::string("light"));
  ASSERT_TRUE(light);
  // Code 10 is the foreground and 11 the background. Each channel is four hex digits made of one
  // byte written twice, such as 1e1e.
  EXPECT_EQ(light->foreground, "\x1b]10;rgb:1e1e/2929/3b3b\x1b\\");
  EXPECT_EQ(light->background, "\x1b]11;rgb:ffff/ffff/ffff\x1b\\");
  auto dark = osc_color_replies(std::string("dark"));
  ASSERT_TRUE(dark);
  EXPECT_EQ(dark->foreground, "\x1b]10;rgb:c8c8/c8c8/d8d8\x1b\\");
  EXPECT_EQ(dark->background, "\x1b]11;rgb:0d0d/0d0d/0d0d\x1b\\");
  // An unknown or absent theme yields no replies at all, so such a terminal leaves queries
  // unanswered.
  EXPECT_FALSE(osc_color_replies(std::string("Dark")));
  EXPECT_FALSE(osc_color_replies(std::nullopt));
}

TEST(OscColors, AnswersWholeQueriesOncePerRead) {
  const auto r = *osc_color_replies(std::string("dark"));
  struct Case {
    std::string bytes;
    std::string answer;
  };
  // A query may end in BEL or in ESC backslash, but the reply has the same ending for both. The
  // foreground answer comes first whatever the order of the queries, and three equal queries in
  // one read get one answer. Setting a colour, or asking for code 12, gets none.
  const Case cases[] = {
      {"\x1b]10;?\x1b\\", r.foreground},
      {"\x1b]10;?\x07", r.foreground},
      {"text\x1b]11;?\x07more", r.background},
      {"\x1b]11;?\x07\x1b]10;?\x1b\\", r.foreground + r.background},
      {"\x1b]11;?\x07\x1b]11;?\x07\x1b]11;?\x1b\\", r.background},
      {"\x1b]11;?", ""},  // the first half of a query split over two reads
      {"\x1b]11;rgb:0/0/0\x07", ""},
      {"\x1b]12;?\x07", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(osc_answers(r, c.bytes), c.answer) << common::quoted(c.bytes);
}

// ---------------------------------------------------------------------------
// Real children.

class PtyChildren : public hm_test::TempHomeTest {
 protected:
  // Declared before the task group, which uses its executor, so that it is destroyed after the
  // group.
  hm_test::pty::Pool pool;
  std::shared_ptr<common::TaskGroup> tasks = std::make_shared<common::TaskGroup>(pool.executor(), "test terminals");

  // Ends terminals that a test left running, while the pool can still run the stop.
  ~PtyChildren() override { pool.run(tasks->stop(2s)); }

  struct Ended {
    std::string output;
    std::vector<PtyRunState> states;
  };

  // Everything the child writes and every state, until both streams end.
  Ended drain(SpawnedPty& spawned, std::chrono::seconds limit = 20s) {
    // The coroutine reaches its captures through the lambda object, which lives until the end of
    // this full expression; run has to finish the coroutine within it.
    return pool.run([&spawned, limit]() -> asio::awaitable<Ended> {
      Ended ended;
      // States are read only after the output has ended, so they have to wait in their stream
      // until then.
      auto all = [&]() -> asio::awaitable<void> {
        while (auto chunk = co_await spawned.output.recv()) ended.output.append(chunk->begin(), chunk->end());
        while (auto state = co_await spawned.states.recv()) ended.states.push_back(*state);
      };
      // Whichever side finishes first cancels the other. Reaching the limit is not an error here:
      // the caller gets what was collected so far, and its own checks fail on what is missing.
      co_await (all() || hm_test::async_sleep(limit));
      co_return ended;
    }());
  }

  // The pid the child prints as "started:<pid>:"; -1 when it never does.
  pid_t started(SpawnedPty& spawned) {
    // Text is gathered over all chunks because the marker may be split between two reads.
    std::string seen;
    pid_t pid = -1;
    pool.run([&]() -> asio::awaitable<void> {
      while (auto chunk = co_await spawned.output.recv()) {
        seen.append(chunk->begin(), chunk->end());
        auto at = seen.find("started:");
        // The closing colon proves that the pid is complete, so a chunk ending in "started:41" is
        // not taken as pid 41. For "started:412:" at position 0 the search begins at 8, finds 11,
        // and three digits are taken. When the marker is absent, at + 8 wraps to a small number,
        // so this result counts only together with the check on at.
        auto end = seen.find(":", at + 8);
        if (at != std::string::npos && end != std::string::npos) {
          pid = std::stoi(seen.substr(at + 8, end - at - 8));
          co_return;
        }
      }
    }());
    return pid;
  }

  // Leaves the tool at its default, which is why the states below are expected with
  // PtyTool::Generic.
  SpawnedPty command(std::string line, std::optional<std::string> theme = std::nullopt,
                     std::optional<PtySize> size = std::nullopt, EnvPairs extra = {}) {
    PtySpawnRequest r;
    r.command = std::move(line);
    r.theme = std::move(theme);
    r.size = size;
    r.extra_env = std::move(extra);
    return spawn_pty_with_command(r, tasks);
  }
};

TEST_F(PtyChildren, CommandRunsOnItsOwnTerminalAndExitCodeIsReported) {
  // The sixth field of /proc/<pid>/stat is the session id, and it equals the pid only for a
  // session leader. The tty command runs only if standard input is a terminal, and prints its
  // device.
  auto spawned = command(
      "bash -c 'stty size; echo \"term=$TERM\"; read -r _ _ _ _ _ sid _ < /proc/$$/stat; "
      "[ \"$sid\" = $$ ] && echo leader; [ -t 0 ] && tty; exit 3'");
  auto ended = drain(spawned);
  // stty prints rows before columns, so this is the default size of 80 columns by 24 rows. The
  // terminal turns the newline into CR LF.
  EXPECT_NE(ended.output.find("24 80\r\n"), std::string::npos) << ended.output;
  EXPECT_NE(ended.output.find("term=xterm-256color"), std::string::npos);
  EXPECT_NE(ended.output.find("leader"), std::string::npos);
  EXPECT_NE(ended.output.find("/dev/pts/"), std::string::npos);
  // Running comes only when the first query finds the child alive.
  ASSERT_FALSE(ended.states.empty());
  ASSERT_LE(ended.states.size(), 2u);
  EXPECT_EQ(ended.states.back(), PtyRunState::exited(PtyTool::Generic, 3));
  if (ended.states.size() == 2) {
    EXPECT_EQ(ended.states.front(), PtyRunState::running(PtyTool::Generic));
  }
}

TEST_F(PtyChildren, ChildKeepsNoDescriptorOfOurs) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  auto spawned =
      command(fmt::format("bash -c 'for n in {} {}; do [ -e /proc/$$/fd/$n ] && echo leaked:$n; done; "
                          "echo checked; ls /proc/$$/fd | tr \"\\n\" \" \"'",
                          fds[0], fds[1]));
  auto ended = drain(spawned);
  ::close(fds[0]);
  ::close(fds[1]);
  // Shows that the loop ran to its end; without it, a child that failed early would also print no
  // "leaked".
  EXPECT_NE(ended.output.find("checked"), std::string::npos) << ended.output;
  EXPECT_EQ(ended.output.find("leaked"), std::string::npos) << ended.output;
}

TEST_F(PtyChildren, OurTerminalDescriptorsAreCloseOnExec) {
  auto spawned = command("sleep 30");
  // A program started by plain fork and exec, which closes nothing itself.
  auto listing = hm_test::run({"/bin/sh", "-c", "ls -l /proc/$$/fd"});
  // An open master side of a terminal shows up in this listing as a link to a ptmx device.
  EXPECT_EQ(listing.out.find("ptmx"), std::string::npos) << listing.out;
  // The sleep would outlast the limit of the drain, so it is killed first.
  spawned.bridge.kill();
  drain(spawned);
}

TEST_F(PtyChildren, SizeIsAppliedAndChangesReachTheChild) {
  // The child prints its size, polls until it differs from "30 100", then prints it again. PtySize
  // takes columns first while stty prints rows first, so {100, 30} reads as "30 100".
  auto spawned = command("bash -c 'stty size; while [ \"$(stty size)\" = \"30 100\" ]; do sleep 0.05; done; stty size'",
                         std::nullopt, PtySize{100, 30});
  std::string output = pool.run([&]() -> asio::awaitable<std::string> {
    std::string seen;
    bool resized = false;
    while (auto chunk = co_await spawned.output.recv()) {
      seen.append(chunk->begin(), chunk->end());
      // The new size is sent once, and only after the child has reported the first one; sent
      // earlier, it could already show in the first line.
      if (!resized && seen.find("30 100\r\n") != std::string::npos) {
        spawned.bridge.resize.send(PtySize{120, 40});
        resized = true;
      }
    }
    co_return seen;
  }());
  EXPECT_EQ(output, "30 100\r\n40 120\r\n");
}

TEST_F(PtyChildren, SlowConsumerHoldsTheChild) {
  // Twice what the stream and the terminal hold.
  constexpr std::size_t total = 2 * kOutputCapacity * kReadChunk;
  // With output processing off, the terminal passes the bytes on unaltered, so they can be
  // counted. The exec keeps the pid, so the /proc entries below describe the writer itself.
  auto spawned = command(fmt::format("bash -c 'stty -opost; exec head -c {} /dev/zero'", total));
  const std::string proc = "/proc/" + std::to_string(spawned.bridge.child->pid());
  // The io file holds pairs of a key with its colon and a number, and wchar counts the bytes
  // passed to write calls. An unreadable file gives 0, which never counts as stuck.
  auto written = [&]() -> std::size_t {
    std::ifstream io(proc + "/io");
    std::string key;
    std::size_t value = 0;
    while (io >> key >> value)
      if (key == "wchar:") return value;
    return 0;
  };
  // The syscall file begins with the number of the call the process is blocked in. For a running
  // process it holds a word instead, so the read fails and the answer is false.
  auto in_write = [&] {
    std::ifstream call(proc + "/syscall");
    long number = -1;
    return (call >> number) && number == SYS_write;
  };
  // Nothing is taken from the output: the child ends up stuck in a write,
  // having written no more than the stream and the terminal hold.
  std::size_t last = 0;
  ASSERT_TRUE(hm_test::eventually(
      [&] {
        const std::size_t now = written();
        // Three signs are needed together: at least half the stream's capacity written, no
        // progress since the previous poll, and a blocked write. A pause in the child's start-up
        // would satisfy only some of them.
        const bool stuck = now >= kOutputCapacity * kReadChunk / 2 && now == last && in_write();
        last = now;
        return stuck;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50)));
  // The 512 KiB is leeway for what is held outside the stream, such as in the terminal.
  EXPECT_LE(last, kOutputCapacity * kReadChunk + 512 * 1024);
  auto ended = drain(spawned);
  // Once reading starts the child runs on to its end, and no byte was dropped while it was held.
  EXPECT_EQ(ended.output.size(), total);
  ASSERT_FALSE(ended.states.empty());
  EXPECT_EQ(ended.states.back(), PtyRunState::exited(PtyTool::Generic, 0));
}

TEST_F(PtyChildren, SignalledChildExitsWith128PlusTheSignal) {
  auto spawned = command("sleep 30");
  // Waits until bash has replaced itself with sleep, so that the signal reaches the intended
  // program.
  ASSERT_TRUE(hm_test::eventually([&] {
    auto p = common::process::table::read_process(spawned.bridge.child->pid());
    return p && p->name == "sleep";
  }));
  ::kill(spawned.bridge.child->pid(), SIGTERM);
  auto ended = drain(spawned);
  ASSERT_FALSE(ended.states.empty());
  // SIGTERM is 15 on Linux, so the reported code is 143.
  EXPECT_EQ(ended.states.back(), PtyRunState::exited(PtyTool::Generic, 128 + SIGTERM));
}

TEST_F(PtyChildren, ChildrenDieWithTheProgram) {
  // What the program does at exit: every registered child and what it started is killed.
  auto spawned = command("bash -c 'sleep 300 & echo started:$!:; wait'");
  const pid_t sleeper = started(spawned);
  ASSERT_GT(sleeper, 0);
  common::process::registry::ChildRegistry::global()->kill_all();
  // Signals take effect asynchronously, so both deaths are polled for instead of checked at once.
  EXPECT_TRUE(
      hm_test::eventually([&] { return !hm_test::alive(sleeper) && !hm_test::alive(spawned.bridge.child->pid()); }));
}

// The service's stop kills every registered child before it ends its
// terminals; the end of a terminal whose session is all gone by then runs on
// the runtime's own thread, where its grace task starts at once.
TEST_F(PtyChildren, KillOfASessionAlreadyKilledReturns) {
  auto spawned = command("bash -c 'sleep 300 & echo started:$!:; wait'");
  const pid_t sleeper = started(spawned);
  ASSERT_GT(sleeper, 0);
  common::process::registry::ChildRegistry::global()->kill_all();
  // At once, as the stop does: the leader may still be a zombie, its session id held.
  auto killed = asio::co_spawn(
      pool.io(),
      [child = spawned.bridge.child]() -> asio::awaitable<void> {
        child->kill();
        co_return;
      },
      asio::use_future);
  if (killed.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the kill never returned";
    // Its thread holds the terminal's lock for good: no stop can end.
    std::_Exit(1);
  }
  // Rethrows whatever the kill may have thrown, which fails the test.
  killed.get();
}

TEST_F(PtyChildren, ThemeAnswersColourQueries) {
  const fs::path driver = hm_test::driver_path("osc_query");
  struct Case {
    std::optional<std::string> theme;
    const char* code;
    const char* ending;
    // The text the driver prints, in which the escape character is spelled as a backslash and an
    // e.
    const char* reply;
  };
  const Case cases[] = {
      {"dark", "11", "st", "reply:\\e]11;rgb:0d0d/0d0d/0d0d\\e\\:end"},
      {"dark", "10", "bel", "reply:\\e]10;rgb:c8c8/c8c8/d8d8\\e\\:end"},
      {"light", "11", "bel", "reply:\\e]11;rgb:ffff/ffff/ffff\\e\\:end"},
      {"light", "10", "st", "reply:\\e]10;rgb:1e1e/2929/3b3b\\e\\:end"},
      {"Light", "11", "st", "reply:none:end"},
      {std::nullopt, "11", "st", "reply:none:end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theme.value_or("(none)") + " " + c.code + " " + c.ending);
    // The path is quoted because the whole string is run as a shell line.
    auto spawned = command(shell_quote(driver.string()) + " " + c.code + " " + c.ending, c.theme);
    auto ended = drain(spawned);
    EXPECT_NE(ended.output.find(c.reply), std::string::npos) << common::quoted(ended.output);
    // The query itself stays in the output.
    EXPECT_NE(ended.output.find(std::string("\x1b]") + c.code + ";?"), std::string::npos);
  }
}

TEST_F(PtyChildren, UnresolvableAgentPrintsWhyAndExits127) {
  fs::create_directories(data());
  // With managed mode on and nothing detected, the spawn itself still succeeds: the reason reaches
  // the user as terminal output with status 127, not as an exception.
  hm_test::write_file(data() / "settings.json", R"({"dadudari": {"toolchain_mode": "managed"}})");
  PtySpawnRequest r;
  r.tool = PtyTool::Kiro;
  auto spawned = spawn_pty_with_command(r, tasks);
  auto ended = drain(spawned);
  EXPECT_NE(ended.output.find("Kiro CLI is not installed in the Hollowmere managed toolchain."), std::string::npos)
      << ended.output;
  ASSERT_FALSE(ended.states.empty());
  EXPECT_EQ(ended.states.back(), PtyRunState::exited(PtyTool::Kiro, 127));
}

TEST_F(PtyChildren, SpawnIsLoggedAndTheChildIsRegistered) {
  // Both captures are set up before the spawn, so that its first lines are caught.
  hm_test::LogCapture log("common::pty::runtime");
  hm_test::LogCapture registry("common::process::registry");
  PtySpawnRequest r;
  r.cwd = home();
  r.command = "true";
  auto spawned = spawn_pty_with_command(r, tasks);
  const std::string pid = std::to_string(spawned.bridge.child->pid());
  // The exit line is logged when the child ends, so the run must be over before the logs are
  // checked.
  drain(spawned);
  EXPECT_TRUE(log.contains("kind=pty label=generic pid=" + pid + " event=spawned cwd=" + common::quoted(home())))
      << log.text();
  EXPECT_TRUE(log.contains("kind=pty label=generic event=exited exit_code=0")) << log.text();
  EXPECT_TRUE(registry.contains("kind=Pty label=generic pid=Some(" + pid + ")")) << registry.text();
}

TEST_F(PtyChildren, SpawnFailuresCarryTheirStep) {
  // No bash on the PATH the child would get.
  PtySpawnRequest r;
  r.command = "true";
  // The extra pairs decide the child's PATH, and bash is looked up there and not on this program's
  // own PATH.
  r.extra_env = {{"PATH", "/nonexistent"}};
  try {
    spawn_pty_with_command(r, tasks);
    FAIL() << "spawned without bash";
  } catch (const common::Error& e) {
    // message() holds the outer step alone, while what() also carries the cause beneath it.
    EXPECT_EQ(e.message(), "Failed to spawn PTY child process");
    EXPECT_NE(std::string(e.what()).find("spawn bash"), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------
// tmux from this program's environment.

TEST_F(PtyChildren, TmuxListIsEmptyWithoutServerOrProgram) {
  // tmux looks for its server socket under TMUX_TMPDIR, so an empty directory hides any server
  // already running on the machine.
  hm_test::TempDir sockets;
  hm_test::ScopedEnv tmpdir("TMUX_TMPDIR", sockets.path().c_str());
  EXPECT_TRUE(pool.run(list_tmux_sessions()).empty());
  // From here on tmux itself can't be found either; the list is still empty and not an error.
  hm_test::ScopedEnv path("PATH", "/nonexistent");
  EXPECT_FALSE(pool.run(tmux_available()));
  EXPECT_TRUE(pool.run(list_tmux_sessions()).empty());
}

}  // namespace

}  // namespace common::pty::runtime
