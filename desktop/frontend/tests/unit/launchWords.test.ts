import { describe, expect, it } from "vitest";
import { translate } from "../../src/lib/i18n";
import {
  acpCommandWords,
  duplicateLabel,
  launchScriptPreview,
  parseFragment,
  sessionAge,
  shellWord,
  terminalCommandWords,
} from "../../src/launch/words";

describe("parseFragment", () => {
  it.each([
    { fragment: "--flag 'a b' c\\ d", want: { ok: true, words: ["--flag", "a b", "c d"] } },
    { fragment: "   ", want: { ok: true, words: [] } },
    { fragment: `"x \\" y" '' z`, want: { ok: true, words: ['x " y', "z"] } },
    { fragment: `'a\\b'`, want: { ok: true, words: ["a\\b"] } },
    { fragment: `a"b c"d`, want: { ok: true, words: ["ab cd"] } },
    { fragment: "--x \\", want: { ok: false, error: "Backslash must escape a character" } },
    { fragment: `"a \\`, want: { ok: false, error: "Backslash must escape a character" } },
    { fragment: "'a b", want: { ok: false, error: "Quote is not closed" } },
    { fragment: '"a b', want: { ok: false, error: "Quote is not closed" } },
    { fragment: "a\nb", want: { ok: false, error: "Arguments cannot contain line breaks" } },
    { fragment: "a\rb", want: { ok: false, error: "Arguments cannot contain line breaks" } },
    { fragment: "a\0b", want: { ok: false, error: "Arguments cannot contain line breaks" } },
  ])("$fragment", ({ fragment, want }) => {
    expect(parseFragment(fragment)).toEqual(want);
  });
});

describe("script preview", () => {
  it.each([
    ["plain/path_1@x%+=:,.~-", "plain/path_1@x%+=:,.~-"],
    ["it's", "'it'\\''s'"],
    ["a b", "'a b'"],
    ["$HOME", "'$HOME'"],
    ["", "''"],
  ])("quotes %j as %s", (word, want) => {
    expect(shellWord(word)).toBe(want);
  });

  it("writes the launch script with the workspace, label and words", () => {
    const script = launchScriptPreview(["claude", "--x", "it's"], "/home/u/my work", 'Say "hi" (resume)');
    expect(script.split("\n")).toEqual([
      "#!/bin/bash",
      'rm -f -- "$0"',
      "set -e",
      `echo "# Hollowmere profile: Say 'hi' (resume)"`,
      "unset NO_COLOR",
      'if [ -z "$TERM" ] || [ "$TERM" = "dumb" ]; then export TERM=xterm-256color; fi',
      'export COLORTERM="${COLORTERM:-truecolor}"',
      'export CLICOLOR="${CLICOLOR:-1}"',
      "cd '/home/u/my work'",
      "exec claude --x 'it'\\''s'",
    ]);
    expect(launchScriptPreview(["x"], null, "l")).toContain("cd ~\n");
  });

  it.each([
    { agent: { id: "claude", pty_command: "claude --verbose" }, terminal: ["claude", "--verbose"] },
    { agent: { id: "odd", pty_command: "odd 'x" }, terminal: ["odd 'x"] },
    { agent: { id: "empty", pty_command: "" }, terminal: [""] },
    { agent: { id: "bare" }, terminal: ["bare"] },
  ])("terminal command of $agent.id", ({ agent, terminal }) => {
    expect(terminalCommandWords(agent)).toEqual(terminal);
  });

  it.each([
    { agent: { id: "a", acp_npm_package: "@scope/adapter@1.2.3" }, want: ["node", "~/.hollowmere/plugins/node_modules/.bin/adapter"] },
    { agent: { id: "a", acp_npm_package: "pkg", acp_bin_name: "bin" }, want: ["node", "~/.hollowmere/plugins/node_modules/.bin/bin"] },
    { agent: { id: "a", acp_program: "prog", acp_args: ["--acp"] }, want: ["prog", "--acp"] },
    { agent: { id: "a" }, want: ["a"] },
  ])("agent protocol command %#", ({ agent, want }) => {
    expect(acpCommandWords(agent)).toEqual(want);
  });
});

describe("sessionAge", () => {
  const now = 1_800_000_000_000;
  const t = (text: string, values?: Record<string, unknown>) => translate("en", text, values);
  it.each([
    [0, "just now"],
    [59, "just now"],
    [60, "1 min ago"],
    [3599, "59 min ago"],
    [3600, "1 h ago"],
    [86_399, "23 h ago"],
    [86_400, "1 d ago"],
    [604_799, "6 d ago"],
  ])("%i s ago reads %s", (ago, want) => {
    expect(sessionAge(now / 1000 - ago, now, t, "en")).toBe(want);
  });
  it("gives the date after a week", () => {
    const at = now / 1000 - 604_800;
    expect(sessionAge(at, now, t, "en")).toBe(new Date(at * 1000).toLocaleDateString("en"));
  });
  it("reads in Chinese", () => {
    expect(sessionAge(now / 1000 - 120, now, (text, values) => translate("zh-CN", text, values), "zh-CN")).toBe(
      "2 分钟前",
    );
  });
});

describe("duplicateLabel", () => {
  it.each([
    { label: "Work", existing: ["Work"], word: "Copy", want: "Work Copy" },
    { label: "Work Copy", existing: ["Work", "Work Copy"], word: "Copy", want: "Work Copy 2" },
    { label: "Work", existing: ["Work", "Work Copy"], word: "Copy", want: "Work Copy 2" },
    { label: "Work Copy 2", existing: ["Work Copy 2", "Work Copy 3"], word: "Copy", want: "Work Copy 4" },
    { label: "Work", existing: ["Work", "Work Copy", "Work Copy 2"], word: "Copy", want: "Work Copy 3" },
    { label: "Copy", existing: ["Copy"], word: "Copy", want: "Copy Copy" },
    { label: "A (x)", existing: ["A (x)"], word: "Copy", want: "A (x) Copy" },
    { label: "工作", existing: ["工作", "工作 副本"], word: "副本", want: "工作 副本 2" },
    { label: "工作 副本", existing: ["工作 副本"], word: "副本", want: "工作 副本 2" },
    // A copy of a label at the bound stays within it.
    { label: "L".repeat(100), existing: ["L".repeat(100)], word: "Copy", want: `${"L".repeat(94)}… Copy` },
    { label: "深".repeat(99), existing: ["深".repeat(99)], word: "副本", want: `${"深".repeat(96)}… 副本` },
    { label: `${"L".repeat(94)}… Copy`, existing: [`${"L".repeat(94)}… Copy`], word: "Copy", want: `${"L".repeat(92)}… Copy 2` },
  ])("$label beside $existing", ({ label, existing, word, want }) => {
    expect(duplicateLabel(label, existing, word)).toBe(want);
  });
});
