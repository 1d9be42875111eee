// The browser dashboard's chat page against a stand-in of the service's chat
// socket that misbehaves as no real agent does on demand: a flood of chunks,
// notices and an oversized frame, and a socket that is accepted and never
// says a word. The page keeps what it shows bounded and stays usable, and
// says what it is waiting for.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { extname, join, resolve } from "node:path";
import { after, before, test } from "node:test";
import { chromium } from "playwright-core";
import { CHROMIUM_FLAGS, eventually } from "./harness.mjs";

const root = resolve(import.meta.dirname, "../../../..");
const dist = join(root, "desktop/resources/_up_/web/dist");
const { WebSocketServer } = createRequire(join(root, "tests/peers/node_modules/ws/package.json"))("ws");
const TYPES = { ".js": "text/javascript", ".css": "text/css" };

// What the stand-in does with the next socket: "flood" once the page's first
// message arrives, or "silent" from the start.
let behaviour = "flood";
let server;
let browser;

const chunk = (text) => ({ kind: "acp_notification", payload: { update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } } });

before(async () => {
  server = createServer((request, response) => {
    const path = new URL(request.url, "http://x").pathname;
    if (path === "/hm/api/model-profiles" || path === "/hm/api/service/info") {
      response.writeHead(200, { "content-type": "application/json" });
      return response.end("[]");
    }
    if (path.startsWith("/hm/assets/")) {
      response.writeHead(200, { "content-type": TYPES[extname(path)] ?? "application/octet-stream" });
      return response.end(readFileSync(join(dist, "assets", path.slice("/hm/assets/".length).replace(/[^a-z.]/g, ""))));
    }
    response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    response.end(readFileSync(join(dist, "index.html")));
  });
  const sockets = new WebSocketServer({ server, path: "/hm/ws/chat" });
  sockets.on("connection", (socket) => {
    if (behaviour === "silent") return;
    socket.send(JSON.stringify({ kind: "config", channel_id: "web:x", agents: [{ id: "codex", name: "Codex CLI" }], default_agent: "codex" }));
    socket.on("message", () => {
      socket.send(JSON.stringify({ kind: "turn_status", active: true }));
      socket.send(JSON.stringify({ kind: "agent_install", agent: "codex", package: "p@1", state: "running", elapsed_seconds: 3, text: "npm http fetch" }));
      // 3 MB of one answer, in 30,000 chunks.
      for (let i = 0; i < 30_000; i += 1) socket.send(JSON.stringify(chunk("x".repeat(99) + "\n")));
      // A frame larger than the page reads.
      socket.send(JSON.stringify(chunk("y".repeat(5_000_000))));
      for (let i = 0; i < 1_000; i += 1) socket.send(JSON.stringify({ kind: "system_text", text: `notice ${i}` }));
      socket.send(JSON.stringify({ kind: "turn_status", active: false }));
    });
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_FLAGS, headless: true });
});

after(async () => {
  await browser?.close();
  server?.closeAllConnections();
  server?.close();
});

async function open() {
  const page = await (await browser.newContext()).newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  await page.goto(`http://127.0.0.1:${server.address().port}/hm/?token=t`);
  return { page, problems };
}

test("a flood of chunks and notices keeps the chat bounded and the page answering", { timeout: 120_000 }, async () => {
  behaviour = "flood";
  const { page, problems } = await open();
  await eventually(async () => (await page.locator("#connection").textContent()) === "Connected", { what: "the socket" });
  await page.fill("#text", "go");
  await page.press("#text", "Enter");
  await eventually(async () => (await page.locator("#transcript li").last().textContent()) === "notice 999", { timeout: 90_000, what: "the flood's end" });
  const sizes = await page.locator("#transcript li").evaluateAll((items) => items.map((li) => li.textContent.length));
  assert.ok(sizes.length <= 500, `the chat keeps ${sizes.length} entries`);
  assert.ok(Math.max(...sizes) <= 200_002, `an entry holds ${Math.max(...sizes)} characters`);
  assert.ok(!(await page.locator("#transcript").textContent()).includes("yyyy"), "the oversized frame was drawn");
  // Still usable: the composer takes the next message.
  await page.fill("#text", "still here");
  assert.equal(await page.inputValue("#text"), "still here");
  assert.equal(await page.locator("#working").isHidden(), true);
  assert.deepEqual(problems, []);
});

test("a socket that is accepted and never answers is given up on, and the page says so", { timeout: 60_000 }, async () => {
  behaviour = "silent";
  const { page, problems } = await open();
  assert.equal(await page.locator("#connection").textContent(), "Connecting…");
  await eventually(async () => /^The chat did not answer; trying again in \d+ s\.$/.test(await page.locator("#connection").textContent()), {
    timeout: 30_000,
    what: "the page to give up on the socket",
  });
  assert.equal(await page.locator("#send").isDisabled(), true);
  assert.deepEqual(problems, []);
});
