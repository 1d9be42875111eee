import { describe, expect, it } from "vitest";
import {
  CUSTOM_PROVIDER,
  buildDraft,
  editedProfileState,
  movedFallback,
  newProfileState,
  testDraft,
} from "../../src/launch/profileDraft";
import { usageTotalsSchema } from "../../src/usage/model";
import { rangeFor } from "../../src/usage/range";

describe("fallback profiles in the profile draft", () => {
  it("are read from the stored profile, keeping only ids, and sent whole, also empty", () => {
    const { state } = editedProfileState(
      { id: "a", label: "A", provider: "custom", fallback_profiles: ["b", 7, "c"] },
      [CUSTOM_PROVIDER],
    );
    expect(state.fallbackProfiles).toEqual(["b", "c"]);
    expect(buildDraft(state, { update: true }).fallback_profiles).toEqual(["b", "c"]);
    expect(buildDraft({ ...state, fallbackProfiles: [] }, { update: true }).fallback_profiles).toEqual([]);
    expect(newProfileState(CUSTOM_PROVIDER, "").fallbackProfiles).toEqual([]);
    // A connection test asks one profile only.
    expect(testDraft(state, "openai-chat", "m").fallback_profiles).toBeUndefined();
  });

  it.each([
    ["up", ["a", "b", "c"], 1, -1, ["b", "a", "c"]],
    ["down", ["a", "b", "c"], 1, 1, ["a", "c", "b"]],
    ["the first cannot go up", ["a", "b"], 0, -1, ["a", "b"]],
    ["the last cannot go down", ["a", "b"], 1, 1, ["a", "b"]],
    ["removed", ["a", "b", "c"], 0, 0, ["b", "c"]],
    ["an index outside the list changes nothing", ["a"], 3, 0, ["a"]],
  ] as const)("moved %s", (_, list, index, by, want) => {
    expect(movedFallback([...list], index, by)).toEqual(want);
  });
});

describe("the usage range", () => {
  const now = new Date(2026, 11, 28, 9, 30);
  it.each([
    ["today", "", "", "2026-12-28", "2026-12-28"],
    ["week", "", "", "2026-12-22", "2026-12-28"],
    ["month", "", "", "2026-11-29", "2026-12-28"],
    ["custom", "2026-12-01", "2026-12-05", "2026-12-01", "2026-12-05"],
    ["custom", "2026-12-05", "2026-12-01", "2026-12-01", "2026-12-05"],
  ] as const)("%s %s %s", (choice, from, to, wantFrom, wantTo) => {
    const range = rangeFor(choice, now, from, to);
    expect(range).toEqual({ from: wantFrom, to: wantTo, offset: -now.getTimezoneOffset() });
  });
  it("waits for both days of a custom range", () => {
    expect(rangeFor("custom", now, "2026-12-01", "")).toBeNull();
  });
  it("reads the route's answer with costs only where known", () => {
    const row = { calls: 1, fell_over: 0, input_tokens: 2, output_tokens: 3, cached_tokens: 0, reasoning_tokens: 0 };
    const parsed = usageTotalsSchema.parse({
      from: "2026-12-28",
      to: "2026-12-28",
      total: { ...row, cost_usd: 0.5, unpriced_calls: 0 },
      days: [{ ...row, day: "2026-12-28" }],
      profiles: [{ ...row, profile: "p" }],
      agents: [{ ...row, agent: "claude" }],
      models: [{ ...row, model: "m" }],
      skipped_lines: 1,
    });
    expect(parsed.total.cost_usd).toBe(0.5);
    expect(parsed.days[0]?.cost_usd).toBeUndefined();
  });
});
