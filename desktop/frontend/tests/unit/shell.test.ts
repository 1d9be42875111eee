import { describe, expect, it } from "vitest";
import { errorText } from "../../src/lib/errorText";
import { initialLocale, translate } from "../../src/lib/i18n";
import { createSettingsPatch } from "../../src/lib/settingsPatch";

describe("createSettingsPatch", () => {
  it.each([
    {
      name: "a changed member of a nested object",
      before: { a: 1, b: { c: 2 } },
      after: { a: 1, b: { d: 3 } },
      patch: [
        { op: "remove", path: "/b/c" },
        { op: "add", path: "/b/d", value: 3 },
      ],
    },
    { name: "a key with a slash", before: {}, after: { "x/y": 1 }, patch: [{ op: "add", path: "/x~1y", value: 1 }] },
    { name: "a key with a tilde", before: { "a~b": 1 }, after: {}, patch: [{ op: "remove", path: "/a~0b" }] },
    { name: "an array goes whole", before: { l: [1, 2] }, after: { l: [1, 3] }, patch: [{ op: "add", path: "/l", value: [1, 3] }] },
    { name: "equal arrays", before: { l: [1, { x: 2 }] }, after: { l: [1, { x: 2 }] }, patch: [] },
    { name: "undefined counts as removed", before: { a: 1, b: 2 }, after: { a: 1, b: undefined }, patch: [{ op: "remove", path: "/b" }] },
    { name: "a scalar replaced by an object", before: { a: 1 }, after: { a: { b: 1 } }, patch: [{ op: "add", path: "/a", value: { b: 1 } }] },
    { name: "null to a value", before: { a: null }, after: { a: 0 }, patch: [{ op: "add", path: "/a", value: 0 }] },
    {
      name: "keys of before first, then the new ones",
      before: { b: 1, a: 1 },
      after: { z: 1, a: 2 },
      patch: [
        { op: "remove", path: "/b" },
        { op: "add", path: "/a", value: 2 },
        { op: "add", path: "/z", value: 1 },
      ],
    },
    { name: "nothing changed", before: { a: { b: [1] } }, after: { a: { b: [1] } }, patch: [] },
  ])("$name", ({ before, after, patch }) => {
    expect(createSettingsPatch(before, after)).toEqual(patch);
  });

  it.each([
    [[], {}],
    [{}, null],
    [{}, [1]],
    ["x", {}],
  ])("refuses what is not an object: %j to %j", (before, after) => {
    expect(() => createSettingsPatch(before, after)).toThrow("settings must remain a JSON object");
  });
});

describe("errorText", () => {
  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;
  cyclic.message = cyclic;
  class Named extends Error {
    constructor() {
      super("");
      this.name = "NamedError";
    }
  }
  it.each([
    ["a trimmed text", "  broken  ", "broken"],
    ["an empty text", "   ", "Unknown error"],
    ["an object's own text", "[object Object]", "Unknown error"],
    ["a number", 42, "42"],
    ["a boolean", false, "false"],
    ["a big integer", 12n, "12"],
    ["null", null, "Unknown error"],
    ["undefined", undefined, "Unknown error"],
    ["an error", new Error(" gone "), "gone"],
    ["an error without a message", new Named(), "NamedError"],
    ["message with details", { message: "denied", code: "E1", status: 403 }, "denied (code: E1, status: 403)"],
    ["a nested error member", { error: { detail: "deep" } }, "deep"],
    ["reason before description", { reason: "r", description: "d" }, "r"],
    ["an empty message falls through", { message: "", error: "second" }, "second"],
    ["details only", { code: "E2", statusCode: 500 }, '{"code":"E2","statusCode":500}'],
    ["an empty detail is skipped", { message: "m", type: "" }, "m"],
    ["a cycle", cyclic, "Unknown error"],
  ])("%s", (_, value, text) => {
    expect(errorText(value)).toBe(text);
  });

  it("uses the given fallback", () => {
    expect(errorText(undefined, "fetch failed")).toBe("fetch failed");
  });
});

describe("translate", () => {
  it.each([
    ["en", "Launch", undefined, "Launch"],
    ["zh-CN", "Launch", undefined, "启动"],
    ["zh-CN", "A text no dictionary has", undefined, "A text no dictionary has"],
    ["en", "Update to Hollowmere {{version}}", { version: "1.2.3" }, "Update to Hollowmere 1.2.3"],
    ["zh-CN", "Update to Hollowmere {{version}}", { version: "1.2.3" }, "更新到 Hollowmere 1.2.3"],
    ["zh-CN", "Plugin updates {{count}}", { count: 2 }, "2 个插件更新"],
    ["en", "{{ running }}/{{total}} active", { running: 1, total: 3 }, "1/3 active"],
    ["en", "Missing {{value}} and {{nothing}}", { value: null }, "Missing  and "],
    ["zh-CN", "Left {{alone}} in English", { alone: "x" }, "Left x in English"],
  ] as const)("%s %s", (locale, text, values, shown) => {
    expect(translate(locale, text, values)).toBe(shown);
  });
});

describe("initialLocale", () => {
  it.each([
    ["en", ["zh-CN"], "en"],
    ["zh-CN", ["en-US"], "zh-CN"],
    ["fr", ["de", "zh-TW"], "zh-CN"],
    [null, ["zh-Hans"], "zh-CN"],
    [null, ["ZH-cn"], "zh-CN"],
    [null, ["en-GB", "zh"], "en"],
    [null, ["de", "fr"], "en"],
    [null, [], "en"],
    ["zh-cn", ["en"], "en"],
  ] as const)("stored %s, languages %j", (stored, languages, locale) => {
    expect(initialLocale(stored, languages)).toBe(locale);
  });
});
