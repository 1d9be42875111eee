// The Launch page's text rules: command-line fragments into words, words
// into a shell script's preview, session ages and duplicate labels.

import type { Translate } from "../lib/i18n";
import { MAX_LABEL } from "./profileDraft";

export type Parsed = { ok: true; words: string[] } | { ok: false; error: string };

// White space splits words; a backslash takes the next character literally
// (inside double quotes too); single quotes take everything up to the next
// one literally; double quotes group. Empty words are dropped.
export function parseFragment(fragment: string): Parsed {
  const text = fragment.trim();
  if (text === "") return { ok: true, words: [] };
  if (/[\0\n\r]/.test(text)) return { ok: false, error: "Arguments cannot contain line breaks" };
  const words: string[] = [];
  let word = "";
  let quote: "'" | '"' | null = null;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i] as string;
    if (quote === "'") {
      if (c === "'") quote = null;
      else word += c;
      continue;
    }
    if (c === "\\") {
      if (i + 1 >= text.length) return { ok: false, error: "Backslash must escape a character" };
      i += 1;
      word += text[i];
      continue;
    }
    if (quote === '"') {
      if (c === '"') quote = null;
      else word += c;
      continue;
    }
    if (c === "'" || c === '"') quote = c;
    else if (/\s/.test(c)) {
      if (word !== "") words.push(word);
      word = "";
    } else word += c;
  }
  if (quote !== null) return { ok: false, error: "Quote is not closed" };
  if (word !== "") words.push(word);
  return { ok: true, words };
}

export function shellWord(word: string): string {
  return /^[A-Za-z0-9_@%+=:,./~-]+$/.test(word) ? word : `'${word.replaceAll("'", "'\\''")}'`;
}

export type AgentCommand = {
  id: string;
  pty_command?: string | null;
  acp_npm_package?: string | null;
  acp_bin_name?: string | null;
  acp_program?: string | null;
  acp_args?: string[] | null;
};

export function terminalCommandWords(agent: AgentCommand): string[] {
  const raw = agent.pty_command;
  if (typeof raw !== "string") return [agent.id];
  const parsed = parseFragment(raw);
  return parsed.ok && parsed.words.length > 0 ? parsed.words : [raw];
}

// "@scope/name@1.2.3" is "name".
export function packageProgram(pkg: string): string {
  const scoped = pkg.startsWith("@");
  const rest = scoped ? pkg.slice(pkg.indexOf("/") + 1) : pkg;
  const at = rest.indexOf("@");
  return at > 0 ? rest.slice(0, at) : rest;
}

export function acpCommandWords(agent: AgentCommand): string[] {
  if (agent.acp_npm_package) {
    const name = agent.acp_bin_name || packageProgram(agent.acp_npm_package);
    return ["node", `~/.hollowmere/plugins/node_modules/.bin/${name}`];
  }
  return [agent.acp_program || agent.id, ...(agent.acp_args ?? [])];
}

export function launchScriptPreview(words: string[], workspace: string | null | undefined, windowLabel: string): string {
  return [
    "#!/bin/bash",
    'rm -f -- "$0"',
    "set -e",
    `echo "# Hollowmere profile: ${windowLabel.replaceAll('"', "'")}"`,
    "unset NO_COLOR",
    'if [ -z "$TERM" ] || [ "$TERM" = "dumb" ]; then export TERM=xterm-256color; fi',
    'export COLORTERM="${COLORTERM:-truecolor}"',
    'export CLICOLOR="${CLICOLOR:-1}"',
    `cd ${workspace ? shellWord(workspace) : "~"}`,
    `exec ${words.map(shellWord).join(" ")}`,
  ].join("\n");
}

export function acpPreview(words: string[], workspace: string | null | undefined): string {
  return [`cwd ${workspace ? shellWord(workspace) : "~"}`, `spawn ${words.map(shellWord).join(" ")}`].join("\n");
}

export function windowLabel(profileLabel: string | null, agentName: string, resume: boolean): string {
  const base = profileLabel ?? `${agentName} (direct)`;
  return resume ? `${base} (resume)` : base;
}

export function sessionAge(updatedAt: number, nowMs: number, t: Translate, locale: string): string {
  const seconds = Math.max(0, nowMs / 1000 - updatedAt);
  if (seconds < 60) return t("just now");
  if (seconds < 3600) return t("{{count}} min ago", { count: Math.floor(seconds / 60) });
  if (seconds < 86_400) return t("{{count}} h ago", { count: Math.floor(seconds / 3600) });
  if (seconds < 604_800) return t("{{count}} d ago", { count: Math.floor(seconds / 86_400) });
  return new Date(updatedAt * 1000).toLocaleDateString(locale);
}

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// "Work" gives "Work Copy"; "Work Copy" (or "Work" beside it) "Work Copy 2".
export function duplicateLabel(label: string, existing: Iterable<string>, word: string): string {
  const taken = new Set(existing);
  const match = new RegExp(`^(.*) ${escapeRegExp(word)}(?: (\\d+))?$`, "s").exec(label);
  const base = match ? (match[1] as string) : label;
  let next = match ? (match[2] ? Number(match[2]) + 1 : 2) : 2;
  // A copy's label stays within the service's bound: the base gives way.
  const within = (suffix: string) => {
    const room = MAX_LABEL - [...suffix].length;
    const chars = [...base];
    return chars.length <= room ? `${base}${suffix}` : `${chars.slice(0, Math.max(0, room - 1)).join("")}…${suffix}`;
  };
  let candidate = match ? within(` ${word} ${next++}`) : within(` ${word}`);
  while (taken.has(candidate)) candidate = within(` ${word} ${next++}`);
  return candidate;
}
