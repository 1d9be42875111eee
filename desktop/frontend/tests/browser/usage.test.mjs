// The Usage page against the real service: calls of two agents through its
// bridge onto a loopback stand-in of a chat provider (its cloud cannot run
// here), beside lines in the usage log that this release cannot read (a
// damaged one, another release's, a torn last one), summed by the service
// and drawn by the page. Its screenshot stays in usage-screens/.

import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Desktop, PAGE_URL, SERVICE_PORT, advance, closeWindows, eventually, openWindow, startPreview, stopClock } from "./harness.mjs";

let preview;
before(async () => {
  preview = await startPreview();
});
after(async () => {
  await closeWindows();
  await preview?.stop();
});

// A chat provider that counts 100 prompt and 20 completion tokens a call.
async function chatProvider() {
  const server = createServer((request, response) => {
    request.resume();
    request.on("end", () => {
      response.writeHead(200, { "content-type": "application/json" });
      response.end(
        JSON.stringify({
          id: "c1",
          object: "chat.completion",
          created: 1,
          model: "m",
          choices: [{ index: 0, message: { role: "assistant", content: "ok" }, finish_reason: "stop" }],
          usage: { prompt_tokens: 100, completion_tokens: 20 },
        }),
      );
    });
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  return server;
}

function monthFile(date) {
  return `usage-${date.getUTCFullYear()}-${String(date.getUTCMonth() + 1).padStart(2, "0")}.jsonl`;
}

test("the usage of today's calls is drawn by day, profile and agent", { timeout: 120_000 }, async () => {
  const provider = await chatProvider();
  const base = `http://127.0.0.1:${provider.address().port}`;
  const desktop = new Desktop();
  let window;
  try {
    // Two profiles of the provider, and what another release and a crash left in the log.
    mkdirSync(join(desktop.data, "profiles"), { recursive: true });
    for (const id of ["pone", "ptwo"])
      writeFileSync(
        join(desktop.data, "profiles", `${id}.json`),
        JSON.stringify({
          id,
          label: id,
          provider: "custom",
          auth_mode: "api_key",
          credentials: { api_key: "k" },
          api_configs: { "openai-chat": { enabled: true, base_url: base, model: "m" } },
        }),
      );
    const now = new Date();
    mkdirSync(join(desktop.data, "usage"), { recursive: true });
    writeFileSync(
      join(desktop.data, "usage", monthFile(now)),
      `${JSON.stringify({ at_ms: now.getTime() - 1000, profile: "pone", agent: "codex", input_tokens: 5, output_tokens: 1, tier: { next: true } })}\n` +
        "{damaged\n" +
        `{"at_ms":${now.getTime()},"profile":"pone","input_tok`,
    );
    await desktop.start();
    const key = desktop.token("bridge_token");
    const calls = [
      ["pone", "claude"],
      ["pone", "claude"],
      ["ptwo", "gemini"],
    ];
    for (const [profile, agent] of calls) {
      const answer = await fetch(
        `http://127.0.0.1:${SERVICE_PORT}/hm/local-api/${profile}/${agent}-openai-chat/openai-chat/v1/chat/completions`,
        {
          method: "POST",
          headers: { "content-type": "application/json", "x-api-key": key },
          body: JSON.stringify({ model: "m", messages: [{ role: "user", content: "hi" }] }),
        },
      );
      assert.equal(answer.status, 200, await answer.text());
    }
    // The service writes the log beside its answers: the route says when all three are in.
    await eventually(
      async () => {
        const response = await fetch(`http://127.0.0.1:${SERVICE_PORT}/hm/api/usage`, {
          headers: { Authorization: `Bearer ${desktop.token()}` },
        });
        return response.ok && (await response.json()).total.calls === 4;
      },
      { what: "the usage log to hold the calls" },
    );

    window = await openWindow({
      answer: (name) => {
        if (name === "get_auth_token") return { token: desktop.token() };
        throw new Error(`${name} is not available yet`);
      },
    });
    const { page } = window;
    // The page's today is the calls' day: its clock stops ahead of this
    // process's, but not past midnight.
    const untilMidnight = new Date().setHours(24, 0, 0, 0) - Date.now();
    await stopClock(page, { ahead: Math.max(1_000, Math.min(600_000, untilMidnight - 5_000)) });
    await page.goto(PAGE_URL);
    await page.getByRole("tab", { name: "Usage" }).waitFor({ timeout: 30_000 });
    await advance(window, 1_500);
    await page.locator("#splash").waitFor({ state: "detached", timeout: 5_000 });
    await page.getByRole("tab", { name: "Usage" }).click();
    await advance(window, 1_000);
    const total = page.locator("[data-usage-total]");
    await total.waitFor({ timeout: 15_000 });
    assert.equal(
      await total.textContent(),
      "4 calls · 305 input · 61 output · 0 cached · 0 reasoning tokens",
    );
    assert.equal(await page.locator("[data-day]").count(), 1);
    const rows = async (which) =>
      page.locator(`[data-usage-table=${which}] tbody tr`).evaluateAll((trs) =>
        trs.map((tr) => [...tr.querySelectorAll("td")].slice(0, 4).map((td) => td.textContent)),
      );
    assert.deepEqual(await rows("profile"), [
      ["pone", "3", "205", "41"],
      ["ptwo", "1", "100", "20"],
    ]);
    assert.deepEqual(await rows("agent"), [
      ["claude", "2", "200", "40"],
      ["codex", "1", "5", "1"],
      ["gemini", "1", "100", "20"],
    ]);
    const screens = join(process.cwd(), "usage-screens");
    mkdirSync(screens, { recursive: true });
    await page.screenshot({ path: join(screens, "usage-today.png") });
    // A week holds the same calls.
    await page.getByRole("radio", { name: "Last 7 days" }).click();
    await advance(window, 500);
    await eventually(async () => (await total.textContent())?.startsWith("4 calls"), { what: "the week's totals" });
    assert.deepEqual(window.problems, []);
  } finally {
    await window?.close();
    await desktop.dispose();
    provider.close();
  }
});
