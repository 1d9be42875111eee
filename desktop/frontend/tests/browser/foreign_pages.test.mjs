// The model-API routes of the real service against pages in headless
// Chromium: a page of another loopback port that holds the bridge key or the
// local-agent key reaches no provider, through a preflighted request or a
// simple one, while the window's origin and the loopback dashboard's reach
// it with the same key. The provider is a loopback Gemini stand-in (Google's
// cloud cannot run here) that counts what reaches it.

import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { test } from "node:test";
import { chromium } from "playwright-core";
import { CHROMIUM_FLAGS, Desktop, SERVICE_PORT, eventually } from "./harness.mjs";

const PROFILE = "g1";
const MODEL = "gemini-2.5-flash";
const ANSWER = "Hello from the loopback Gemini.";
const SERVICE = `http://127.0.0.1:${SERVICE_PORT}`;

function listen(server, port = 0) {
  return new Promise((done, fail) => {
    server.once("error", fail);
    server.listen(port, "127.0.0.1", () => done(server.address().port));
  });
}

// Every generate call answers ANSWER; `seen` counts the calls that reached it.
async function startGemini() {
  const seen = [];
  const server = createServer((request, response) => {
    request.resume();
    request.on("end", () => {
      seen.push(request.url);
      response.writeHead(200, { "content-type": "application/json" });
      response.end(
        JSON.stringify({
          candidates: [{ content: { role: "model", parts: [{ text: ANSWER }] }, finishReason: "STOP", index: 0 }],
          usageMetadata: { promptTokenCount: 5, candidatesTokenCount: 6, totalTokenCount: 11 },
          modelVersion: MODEL,
        }),
      );
    });
  });
  return { seen, port: await listen(server), close: () => server.close() };
}

// An empty document on a loopback port, whose scripts the test runs.
async function startSite(host, port = 0) {
  const server = createServer((request, response) => {
    response.writeHead(200, { "content-type": "text/html" });
    response.end("<!doctype html><title>page</title>");
  });
  const bound = await listen(server, port);
  return { url: `http://${host}${port === 80 ? "" : `:${bound}`}/`, close: () => server.close() };
}

// What a page's fetch of `url` came to: the status and body it could read,
// or the error of a request the browser did not let through.
function fetchFrom(page, url, init) {
  return page.evaluate(
    async ({ url, init }) => {
      try {
        const response = await fetch(url, init);
        return { status: response.status, body: await response.text() };
      } catch (error) {
        return { error: String(error) };
      }
    },
    { url, init },
  );
}

const generate = (prefix) => `${SERVICE}${prefix}/v1beta/models/${MODEL}:generateContent`;
const BODY = JSON.stringify({ contents: [{ role: "user", parts: [{ text: "say hi" }] }] });

test("a page of another origin reaches no provider with a key it holds; the window and the dashboard do", { timeout: 240_000 }, async (t) => {
  const gemini = await startGemini();
  // Another program's page on a loopback port of its own.
  const site = await startSite("127.0.0.1");
  // Where the shell maps the window's scheme onto http, the window's
  // origin: Chromium finds every name under "localhost" on loopback, and
  // port 80 is free in the test's own network namespace (elsewhere, where
  // this account may not take it, the dashboard's origin stands alone).
  const windowSite = await startSite("hollowmere.localhost", 80).catch((error) => {
    t.diagnostic(`no page on the window's origin: ${error.message}`);
    return null;
  });
  const desktop = new Desktop();
  let browser;
  try {
    mkdirSync(join(desktop.data, "profiles"));
    writeFileSync(
      join(desktop.data, "profiles", `${PROFILE}.json`),
      JSON.stringify({
        id: PROFILE,
        label: "Gemini loopback",
        provider: "gemini",
        auth_mode: "api_key",
        credentials: { api_key: "upstream-key" },
        api_configs: { gemini: { enabled: true, base_url: `http://127.0.0.1:${gemini.port}`, model: MODEL } },
      }),
    );
    await desktop.start();
    const keys = { bridge: desktop.token("bridge_token"), "local-agent": desktop.token("agent_token") };
    assert.ok(keys.bridge && keys["local-agent"], "auth.json holds both keys");
    browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_FLAGS, headless: true });
    const context = await browser.newContext();
    const open = async (url) => {
      const page = await context.newPage();
      await page.goto(url);
      return page;
    };
    const foreign = await open(site.url);
    // Chromium says in the page's console why it kept a request back.
    const refusals = [];
    foreign.on("console", (message) => refusals.push(message.text()));
    // The dashboard's origin, on a page of it without the dashboard's own
    // policy, which lets that page reach only its own origin.
    const allowed = [["the loopback dashboard", await open(`http://localhost:${SERVICE_PORT}/hm/api/service/health`)]];
    if (windowSite) allowed.push(["the window", await open(windowSite.url)]);

    const routes = [
      { what: "the bridge", prefix: `/hm/bridge/${PROFILE}/gemini`, key: "bridge" },
      { what: "the local-API bridge", prefix: `/hm/local-api/${PROFILE}/default/gemini`, key: "bridge" },
      { what: "the bridge with the local-agent key", prefix: `/hm/bridge/${PROFILE}/gemini`, key: "local-agent" },
    ];
    for (const { what, prefix, key } of routes) {
      const url = generate(prefix);
      const inHeader = { method: "POST", body: BODY, headers: { "content-type": "application/json", "x-goog-api-key": keys[key] } };
      // A simple request has no preflight: only the answer stands between the
      // page and the provider.
      const simple = [`${url}?token=${encodeURIComponent(keys[key])}`, { method: "POST", body: BODY, headers: { "content-type": "text/plain" } }];
      const before = gemini.seen.length;
      const said = refusals.length;
      const preflighted = await fetchFrom(foreign, url, inHeader);
      assert.ok(preflighted.error, `${what}: a foreign page's preflighted request is not let through: ${JSON.stringify(preflighted)}`);
      await eventually(() => refusals.length > said, { what: `${what}: Chromium's reason` });
      assert.match(refusals.slice(said).join("\n"), /preflight.*No 'Access-Control-Allow-Origin'/s, `${what}: its preflight does not allow it`);
      assert.deepEqual(await fetchFrom(foreign, ...simple), { status: 403, body: "" }, `${what}: a foreign page's simple request`);
      assert.equal(gemini.seen.length, before, `${what}: nothing reached the provider from the foreign page`);
      for (const [who, page] of allowed) {
        const answer = await fetchFrom(page, url, inHeader);
        assert.equal(answer.status, 200, `${what} from ${who}: ${JSON.stringify(answer)}`);
        assert.ok(answer.body.includes(ANSWER), `${what} from ${who}: the provider's answer`);
      }
      assert.equal(gemini.seen.length, before + allowed.length, `${what}: the allowed pages' calls reached the provider`);
    }
    // The local-agent routes turn a foreign page away before they look at
    // the agent or the profile.
    const localAgent = `${SERVICE}/hm/local-agent/gemini/${PROFILE}/v1/models`;
    const answer = await fetchFrom(foreign, `${localAgent}?token=${encodeURIComponent(keys["local-agent"])}`);
    assert.deepEqual(answer, { status: 403, body: "" }, "the local-agent models");
  } finally {
    await browser?.close();
    await desktop.dispose();
    site.close();
    windowSite?.close();
    gemini.close();
  }
});
