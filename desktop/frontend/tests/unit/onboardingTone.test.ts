import { describe, expect, it } from "vitest";
import { groupBadge, statusWord, toneOf } from "../../src/onboarding/model";

describe("the wizard's badges", () => {
  const report = (status: string) => ({ id: "agents.codex.cli", status }) as Parameters<typeof statusWord>[0];
  it.each([
    { status: "ok", tone: "done" },
    { status: "error", tone: "failed" },
    { status: "blocked", tone: "attention" },
    { status: "broken", tone: "attention" },
    { status: "missing", tone: "plain" },
    { status: "skipped", tone: "plain" },
  ])("a $status row looks $tone", ({ status, tone }) => {
    expect(toneOf(statusWord(report(status)))).toBe(tone);
  });
  it("a group with a failure looks failed, not installed", () => {
    expect(toneOf(groupBadge([report("ok"), report("error")], ""))).toBe("failed");
    expect(toneOf(groupBadge([report("ok"), report("blocked")], ""))).toBe("attention");
    expect(toneOf(groupBadge([report("ok")], ""))).toBe("done");
  });
});
