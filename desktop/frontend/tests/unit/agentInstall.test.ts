import { describe, expect, it } from "vitest";
import { installable } from "../../src/launch/agentInstall";
import type { Agent, Preferences, Resolution } from "../../src/launch/types";

describe("which rail rows offer an install", () => {
  const cli: Agent = { id: "codex", display_name: "Codex CLI" };
  const none: Resolution = { selected: null, candidates: [] };
  const saved: Preferences = { agentPreferences: { codex: { executable: { path: "/opt/bin/codex" } } } };
  it.each<[string, Agent, Preferences | null, Resolution | undefined, boolean]>([
    ["a command-line agent found nowhere", cli, null, none, true],
    ["one whose resolution is still unknown", cli, null, undefined, false],
    ["one found on this machine", cli, null, { selected: { path: "/usr/bin/codex" } }, false],
    ["one with a path the user saved", cli, saved, none, false],
    ["the built-in agent", { ...cli, built_in: true }, null, none, false],
    ["a desktop app", { ...cli, direct_only: true }, null, none, false],
  ])("%s", (_, agent, prefs, resolution, want) => {
    expect(installable(agent, prefs, resolution)).toBe(want);
  });
});
