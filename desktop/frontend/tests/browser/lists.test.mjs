// The main view against the real service: its live lists when the service
// goes away and comes back with a new token, and a start without a service.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { Desktop, PAGE_URL, eventually, gaps, openWindow, portOpen, SERVICE_PORT, sleep, startPreview } from "./harness.mjs";

let preview;
before(async () => {
  preview = await startPreview();
});
after(async () => {
  await preview?.stop();
});

function standIn(desktop) {
  return (name) => {
    if (name === "get_auth_token") {
      const token = desktop.token();
      if (!token) throw new Error("no auth file");
      return { token };
    }
    throw new Error(`${name} is not available yet`);
  };
}

const listReads = (window, path, since) =>
  window.requests.filter((r) => r.method === "GET" && r.path === `/hm${path}` && r.at >= since);
const socketTries = (window, path, since) => window.sockets.filter((s) => s.path === `/hm${path}` && s.at >= since);
const withinTolerance = (values, expected, slack) => values.every((v) => Math.abs(v - expected) <= slack);

test("the lists follow the service down and back with a new token", { timeout: 120_000 }, async () => {
  const desktop = new Desktop();
  await desktop.start();
  const window = await openWindow({ answer: standIn(desktop) });
  try {
    const { page } = window;
    await page.goto(PAGE_URL);
    await page.getByRole("tab", { name: "Previews" }).waitFor({ timeout: 20_000 });
    await eventually(() => window.sockets.filter((s) => s.path === "/hm/ws/channels").length > 0, { what: "socket" });
    const oldToken = desktop.token();
    assert.equal(window.sockets[0].token, oldToken, "the socket carries the token");
    assert.equal(await page.locator("[role=alert]").count(), 0, "no strip while the service answers");

    const stopAsked = Date.now();
    await desktop.stop();
    // The list's socket closing is what starts the polling.
    const closed = await eventually(
      () => window.sockets.find((s) => s.path === "/hm/ws/channels" && s.at < stopAsked && s.closedAt !== null),
      { what: "the channels socket to close" },
    );
    const down = closed.closedAt;
    await page.locator("[role=alert]").waitFor({ timeout: 10_000 });
    await sleep(down + 11_500 - Date.now());
    const reads = listReads(window, "/api/channels", down - 50);
    const tries = socketTries(window, "/ws/channels", down);
    assert.ok(reads.length >= 3 && reads.length <= 4, `list read at once and every 5 s: ${reads.length}`);
    assert.ok(reads[0].at - down < 1_500, "the first read follows the close at once");
    assert.ok(withinTolerance(gaps(reads.map((r) => r.at)), 5_000, 700), `gaps ${gaps(reads.map((r) => r.at))}`);
    assert.ok(tries.length >= 3 && tries.length <= 4, `a socket tried every 3 s: ${tries.length}`);
    assert.ok(withinTolerance(gaps(tries.map((s) => s.at)), 3_000, 900), `gaps ${gaps(tries.map((s) => s.at))}`);
    assert.equal(await page.getByRole("tab", { name: "Previews" }).count(), 1, "the main view stays");

    const tokenCalls = window.calls.filter((c) => c.name === "get_auth_token").length;
    await desktop.start();
    const back = Date.now();
    assert.notEqual(desktop.token(), oldToken, "a new start has a new token");
    await page.locator("[role=alert]").waitFor({ state: "detached", timeout: 15_000 });
    const reconnected = await eventually(
      () => window.sockets.find((s) => s.path === "/hm/ws/channels" && s.token === desktop.token()),
      { what: "a socket with the new token" },
    );
    // The polls of the three lists, all with the old token: one 401 each,
    // one question for the token between them, one repeat each.
    for (const path of ["/api/channels", "/api/tunnels", "/api/agents/runtime"]) {
      const since = listReads(window, path, back);
      const refused = since.filter((r) => r.status === 401);
      assert.equal(refused.length, 1, `${path}: one 401 (${since.map((r) => r.status)})`);
      const repeat = since[since.indexOf(refused[0]) + 1];
      assert.equal(repeat?.status, 200, `${path}: the repeat succeeds`);
    }
    assert.equal(window.calls.filter((c) => c.name === "get_auth_token").length, tokenCalls + 1, "one get_auth_token");

    // Connected: no more polling, one read on open and a re-read every 15 s.
    await sleep(reconnected.at + 17_000 - Date.now());
    const rereads = listReads(window, "/api/channels", reconnected.at + 1_500);
    assert.equal(rereads.length, 1, `one re-read in 15 s: ${rereads.length}`);
    assert.ok(Math.abs(rereads[0].at - reconnected.at - 15_000) < 1_500, "15 s after the socket opened");
    assert.equal(rereads[0].status, 200);
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
    await desktop.dispose();
  }
});

test("without a service the window says so at 30 s and Retry recovers", { timeout: 120_000 }, async () => {
  assert.equal(await portOpen(SERVICE_PORT), false);
  const desktop = new Desktop();
  const window = await openWindow({ answer: standIn(desktop) });
  try {
    const { page } = window;
    const opened = Date.now();
    await page.goto(PAGE_URL);
    await page.getByTestId("splash").waitFor({ timeout: 10_000 });
    const failed = page.getByText("Server failed to start");
    await failed.waitFor({ timeout: 40_000 });
    const shownAfter = Date.now() - opened;
    assert.ok(shownAfter >= 29_000 && shownAfter < 36_000, `shown after ${shownAfter} ms`);
    // Meanwhile the lists were asked again every 2 s (beyond their own polls).
    assert.ok(listReads(window, "/api/channels", opened).length >= 15);

    // Retry goes back to waiting and asks every list again at once; the
    // service that then comes up is found.
    const retried = Date.now();
    await page.getByRole("button", { name: "Retry" }).click();
    await page.getByTestId("splash").waitFor({ timeout: 5_000 });
    assert.equal(await failed.count(), 0);
    for (const path of ["/api/channels", "/api/tunnels", "/api/agents/runtime"])
      assert.ok(listReads(window, path, retried).some((r) => r.at - retried < 1_000), `${path} read on Retry`);
    await desktop.start();
    await page.getByRole("tab", { name: "Previews" }).waitFor({ timeout: 15_000 });
    assert.equal(await failed.count(), 0);

    // The language menu turns the window Chinese and tells the program, so
    // that the tray follows.
    await page.getByRole("button", { name: "Language" }).click();
    await page.getByRole("menuitemradio", { name: "简体中文" }).click();
    await page.getByRole("tab", { name: "启动" }).waitFor({ timeout: 5_000 });
    assert.equal(await page.evaluate(() => document.documentElement.lang), "zh-CN");
    const locales = window.calls.filter((c) => c.name === "set_ui_locale").map((c) => c.args.locale);
    assert.deepEqual(locales, ["en", "zh-CN"]);
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
    await desktop.dispose();
  }
});
