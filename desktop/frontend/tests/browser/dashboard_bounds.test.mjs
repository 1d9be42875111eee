// The browser dashboard's chat page against a stand-in of the service's chat
// socket that misbehaves as no real agent does on demand: a flood of chunks,
// notices and an oversized frame, a socket that is accepted and never says a
// word, and one that drops mid-conversation. The page keeps what it shows
// bounded and stays usable, says what it is waiting for, and after a drop
// shows the conversation again once. Besides, which language the page
// speaks for each browser language and window setting.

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
// message arrives, "silent" from the start, or a function of the socket.
let behaviour = "flood";
// What the stand-in's settings say (the window's language among them).
let settings = {};
// Every frame the page sent, in order.
const received = [];
let server;
let browser;

const update = (sessionUpdate, text, messageId) => ({
  kind: "acp_notification",
  payload: { update: { sessionUpdate, content: { type: "text", text }, ...(messageId ? { messageId } : {}) } },
});
const chunk = (text) => update("agent_message_chunk", text);
const CONFIG = { kind: "config", channel_id: "web:x", agents: [{ id: "codex", name: "Codex CLI" }, { id: "gemini", name: "Gemini CLI" }], default_agent: "codex" };

before(async () => {
  server = createServer((request, response) => {
    const path = new URL(request.url, "http://x").pathname;
    if (path === "/hm/api/model-profiles" || path === "/hm/api/service/info") {
      response.writeHead(200, { "content-type": "application/json" });
      return response.end("[]");
    }
    if (path === "/hm/api/settings") {
      response.writeHead(200, { "content-type": "application/json" });
      return response.end(JSON.stringify(settings));
    }
    if (path === "/hm/api/pair/start") {
      response.writeHead(200, { "content-type": "application/json" });
      return response.end(JSON.stringify({ code: "123456", sid: "s" }));
    }
    if (path === "/hm/api/pair/status") {
      response.writeHead(200, { "content-type": "application/json" });
      return response.end(JSON.stringify({ status: "pending" }));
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
    socket.on("message", (data) => received.push(JSON.parse(String(data))));
    if (behaviour === "silent") return;
    socket.send(JSON.stringify(CONFIG));
    if (typeof behaviour === "function") return behaviour(socket);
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

async function open({ locale = "en-US", token = "t" } = {}) {
  const page = await (await browser.newContext({ locale })).newPage();
  const problems = [];
  page.on("pageerror", (error) => problems.push(error.message));
  await page.goto(`http://127.0.0.1:${server.address().port}/hm/${token ? `?token=${token}` : ""}`);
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
  await page.context().close();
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
  // Its page would go on trying, and the next case's stand-in count it.
  await page.context().close();
});

// A socket that drops after a turn, while the service lives on: the page
// connects again and asks for the conversation of the session it was in, with
// the agent and profile it was started with, and what the service replays
// takes the place of what was shown, so nothing is shown twice. A replay
// without a conversation (an agent that keeps no history) leaves what was
// shown.
test("after a dropped socket the page asks for its session again and shows each entry once", { timeout: 120_000 }, async () => {
  const cases = [
    {
      name: "a replay of the conversation",
      replay: [update("user_message_chunk", "first question"), chunk("first "), chunk("answer"), update("user_message_chunk", "second question"), chunk("second answer")],
      shown: ["user:first question", "agent:first answer", "user:second question", "agent:second answer"],
    },
    {
      // Questions whose turns the agent never answered come one after another,
      // each its own message.
      name: "a replay of unanswered questions",
      replay: [
        update("user_message_chunk", "first ", "m1"),
        update("user_message_chunk", "question", "m1"),
        update("user_message_chunk", "second question", "m2"),
        update("agent_message_chunk", "an answer in ", "m3"),
        update("agent_message_chunk", "two parts", "m3"),
        update("agent_message_chunk", "and one more", "m4"),
      ],
      shown: ["user:first question", "user:second question", "agent:an answer in two parts", "agent:and one more"],
    },
    {
      // The socket drops again mid-replay: what was shown stands meanwhile,
      // and the next socket's replay is the one shown.
      name: "a replay cut short",
      cut: true,
      replay: [update("user_message_chunk", "first question"), chunk("first answer")],
      shown: ["user:first question", "agent:first answer"],
    },
    {
      name: "a replay without a conversation",
      replay: [{ kind: "system_text", text: "agent codex ready" }],
      shown: ["user:first question", "agent:first answer", "user:second question", "agent:second answer", "notice:agent codex ready"],
    },
  ];
  for (const c of cases) {
    received.length = 0;
    let sockets = 0;
    behaviour = (socket) => {
      sockets += 1;
      if (sockets === 1) {
        // Two turns, then the socket is gone.
        let turns = 0;
        socket.on("message", (data) => {
          const frame = JSON.parse(String(data));
          if (frame.type !== "message") return;
          turns += 1;
          socket.send(JSON.stringify({ kind: "session_ready", session_id: "sess-1" }));
          socket.send(JSON.stringify(chunk(turns === 1 ? "first answer" : "second answer")));
          if (turns === 2) setTimeout(() => socket.terminate(), 200);
        });
        return;
      }
      const cut = c.cut && sockets === 2;
      socket.on("message", (data) => {
        const frame = JSON.parse(String(data));
        if (frame.type !== "resume_session") return;
        socket.send(JSON.stringify({ kind: "replay_start", session_id: frame.sessionId }));
        if (cut) {
          socket.send(JSON.stringify(update("user_message_chunk", "half of the replay")));
          setTimeout(() => socket.terminate(), 200);
          return;
        }
        for (const f of c.replay) socket.send(JSON.stringify(f));
        socket.send(JSON.stringify({ kind: "replay_done", session_id: frame.sessionId }));
      });
    };
    const { page, problems } = await open();
    const entries = () => page.locator("#transcript li").evaluateAll((items) => items.map((li) => `${li.className}:${li.textContent}`));
    await eventually(async () => (await page.locator("#connection").textContent()) === "Connected", { what: "the socket" });
    await page.selectOption("#agent", "gemini");
    for (const text of ["first question", "second question"]) {
      await page.fill("#text", text);
      await page.press("#text", "Enter");
      await eventually(async () => (await entries()).at(-1)?.startsWith("agent:"), { what: `the answer to ${text}` });
    }
    if (c.cut) {
      await eventually(async () => sockets === 2 && (await page.locator("#connection").textContent()).startsWith("The connection to the service was lost"), {
        timeout: 30_000,
        what: `${c.name}: the second socket's end`,
      });
      assert.deepEqual(await entries(), ["user:first question", "agent:first answer", "user:second question", "agent:second answer"], c.name);
    }
    const last = c.cut ? 3 : 2;
    await eventually(async () => sockets === last && (await page.locator("#connection").textContent()) === "Connected", {
      timeout: 30_000,
      what: `${c.name}: the socket again`,
    });
    let shown;
    await eventually(async () => JSON.stringify((shown = await entries())) === JSON.stringify(c.shown), {
      what: `${c.name}: ${JSON.stringify(c.shown)}`,
    }).catch((error) => assert.fail(`${error.message}; shown ${JSON.stringify(shown)}`));
    const resumes = received.filter((f) => f.type === "resume_session");
    const resume = { type: "resume_session", sessionId: "sess-1", agent: "gemini", profileId: "direct", replay: true };
    assert.deepEqual(resumes, Array(last - 1).fill(resume), c.name);
    assert.deepEqual(problems, [], c.name);
    await page.context().close();
  }
});

// The window's language setting wins; without one the browser's languages
// choose, as they do in the window; a browser that has no token yet (the
// pairing screen) can only go by what it last heard and its own languages.
test("the page speaks the window's language, else the browser's", { timeout: 120_000 }, async () => {
  behaviour = () => {};
  const cases = [
    { locale: "en-US", setting: { ui_locale: "zh-CN" }, lang: "zh-CN", send: "发送", connection: "已连接" },
    { locale: "zh-CN", setting: { ui_locale: "en" }, lang: "en", send: "Send", connection: "Connected" },
    { locale: "zh-TW", setting: {}, lang: "zh-CN", send: "发送", connection: "已连接" },
    { locale: "fr-FR", setting: {}, lang: "en", send: "Send", connection: "Connected" },
    { locale: "zh-CN", token: null, lang: "zh-CN", pairing: "请在一分钟内，从你已有的 Hollowmere 聊天（hm-tui 或聊天应用）发送：" },
    { locale: "en-GB", token: null, lang: "en", pairing: "Send this from a chat you already have with Hollowmere (hm-tui or a chat app) within a minute:" },
  ];
  for (const c of cases) {
    settings = c.setting ?? {};
    const { page, problems } = await open({ locale: c.locale, token: c.token === undefined ? "t" : c.token });
    const name = `${c.locale} with ${JSON.stringify(c.setting ?? "no token")}`;
    await eventually(async () => (await page.locator("html").getAttribute("lang")) === c.lang, { what: `${name}: the page's language` });
    if (c.pairing) {
      await eventually(async () => (await page.locator("#pairing-text").textContent()) === c.pairing, { what: `${name}: the pairing text` });
      assert.equal(await page.locator("#pairing-code").textContent(), "/pair 123456", name);
    } else {
      await eventually(async () => (await page.locator("#connection").textContent()) === c.connection, { what: `${name}: the connection` });
      assert.equal(await page.locator("#send").textContent(), c.send, name);
    }
    assert.deepEqual(problems, [], name);
    await page.context().close();
  }
  settings = {};
});
