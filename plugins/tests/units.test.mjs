// The plug-ins' text rules on their own: where long texts are cut, and the
// agent's Markdown as Telegram's MarkdownV2 (judged by the loopback Bot
// API's reading of Telegram's escaping rule).

import assert from "node:assert/strict";
import { test } from "node:test";
import { validMarkdownV2 } from "./fake_telegram.mjs";

const telegram = new URL("../hm-plugin-channel-telegram/dist/", import.meta.url);
const { splitText } = await import(new URL("kit/text.js", telegram));
const { toMarkdownV2 } = await import(new URL("markdown.js", telegram));

test("long texts are cut at breaks that fit, never inside a surrogate pair", () => {
  const cases = [
    { text: "", limit: 10, pieces: [""] },
    { text: "short", limit: 10, pieces: ["short"] },
    { text: "aaaa bbbb cccc", limit: 10, pieces: ["aaaa bbbb ", "cccc"] },
    { text: "line one\nline two", limit: 12, pieces: ["line one\n", "line two"] },
    { text: "para one is long.\n\npara two", limit: 22, pieces: ["para one is long.\n\n", "para two"] },
    { text: "tiny.\n\nthen a long run of words", limit: 20, pieces: ["tiny.\n\nthen a long ", "run of words"] },
    { text: "x".repeat(25), limit: 10, pieces: ["x".repeat(10), "x".repeat(10), "x".repeat(5)] },
    { text: "abcdefghi\u{1F600}z", limit: 10, pieces: ["abcdefghi", "\u{1F600}z"] },
  ];
  for (const { text, limit, pieces } of cases) {
    const got = splitText(text, limit);
    assert.deepEqual(got, pieces, JSON.stringify(text));
    assert.equal(got.join(""), text);
  }
});

test("a cut measured by the rendered length keeps every rendered piece within the limit", () => {
  const text = "1. a.b.c! (x) [y] {z} ".repeat(600);
  const measure = (piece) => toMarkdownV2(piece).length;
  const pieces = splitText(text, 4096, measure);
  assert.ok(pieces.length > 1);
  for (const piece of pieces) assert.ok(measure(piece) <= 4096, `${measure(piece)} > 4096`);
  assert.equal(pieces.join(""), text);
});

test("the agent's Markdown becomes MarkdownV2 that Telegram takes", () => {
  const cases = [
    ["plain text.", "plain text\\."],
    ["**bold** and _under_", "*bold* and \\_under\\_"],
    ["call `f(x)` now", "call `f(x)` now"],
    ["```js\nconst a = `b`;\n```", "```js\nconst a = \\`b\\`;\n```"],
    ["an open fence ```\ncode", "an open fence ```\ncode```"],
    ["back\\slash", "back\\\\slash"],
    ["lone * star and ` tick", "lone \\* star and \\` tick"],
  ];
  for (const [markdown, expected] of cases) {
    const got = toMarkdownV2(markdown);
    assert.equal(got, expected, markdown);
    assert.ok(validMarkdownV2(got), got);
  }
});
