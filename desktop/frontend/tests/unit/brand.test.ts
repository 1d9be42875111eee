import { describe, expect, it } from "vitest";
import { monogramText } from "../../src/lib/brand";

describe("a catalog icon drawn as letters", () => {
  it.each([
    { id: "gemini", icon: "✨", shown: "G" },
    { id: "minimax", icon: "🦊", shown: "M" },
    { id: "openrouter", icon: "🛣️", shown: "O" },
    { id: "nvidia", icon: "N", shown: "N" },
    { id: "xai", icon: "xAI", shown: "xAI" },
    { id: "xiaomi", icon: "Mi", shown: "Mi" },
    { id: "zhipu", icon: "  ", shown: "Z" },
    { id: "long", icon: "ABCD", shown: "L" },
    { id: "_1x", icon: "🐋", shown: "1" },
    { id: "--", icon: "🐋", shown: "?" },
  ])("$id with $icon shows $shown", ({ id, icon, shown }) => {
    expect(monogramText(id, icon)).toBe(shown);
  });
});
