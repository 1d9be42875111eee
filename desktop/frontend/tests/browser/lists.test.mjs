// The main view against the real service: its live lists when the service
// goes away and comes back with a new token, and a start without a service.
// The page's clock is the test's: cadences are counted at the moments the
// page's timers are due, however slow the machine is.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import {
  Desktop,
  PAGE_URL,
  SERVICE_PORT,
  advance,
  closeWindows,
  eventually,
  openWindow,
  portOpen,
  startPreview,
  stopClock,
} from "./harness.mjs";

const LISTS = ["/api/channels", "/api/tunnels", "/api/agents/runtime"];
// The main view's strip, not the Launch page's own error (its launcher
// commands are refused here).
const STRIP = "[role=alert]:not([data-page-error])";

let preview;
before(async () => {
  preview = await startPreview();
});
after(async () => {
  await closeWindows();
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

const listReads = (window, path) => window.requests.filter((r) => r.method === "GET" && r.path === `/hm${path}`);
// Where the records stood, so that later entries can be told apart.
const mark = (window) => ({ requests: window.requests.length, sockets: window.sockets.length });
const readsSince = (window, path, at) => listReads(window, path).filter((r) => window.requests.indexOf(r) >= at.requests);
const triesSince = (window, path, at) =>
  window.sockets.filter((s, i) => s.path === `/hm${path}` && i >= at.sockets);

test("the lists follow the service down and back with a new token", { timeout: 180_000 }, async () => {
  const desktop = new Desktop();
  await desktop.start();
  const window = await openWindow({ answer: standIn(desktop) });
  try {
    const { page } = window;
    await stopClock(page);
    await page.goto(PAGE_URL);
    await page.getByRole("tab", { name: "Previews" }).waitFor({ timeout: 30_000 });
    await eventually(() => LISTS.every((p) => window.sockets.some((s) => s.path === `/hm/ws${p.slice(4)}` && s.frames > 0)), {
      what: "the three sockets to deliver",
    });
    const oldToken = desktop.token();
    assert.ok(window.sockets.every((s) => s.token === oldToken), "the sockets carry the token");
    assert.equal(await page.locator(STRIP).count(), 0, "no strip while the service answers");

    const down = mark(window);
    await desktop.stop();
    await eventually(() => window.sockets.every((s) => s.closedAt !== null), { what: "the sockets to close" });
    await page.locator(STRIP).waitFor({ timeout: 10_000 });
    await window.settle();
    // At once: one read of each list, no socket yet.
    for (const path of LISTS) assert.equal(readsSince(window, path, down).length, 1, `${path} read at once`);
    assert.equal(triesSince(window, "/ws/channels", down).length, 0);
    // Then every 5 s a read and every 3 s a socket: by 15 s, reads at 0, 5,
    // 10 and 15 s and sockets at 3, 6, 9, 12 and 15 s.
    const wantReads = [1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 4];
    const wantTries = [0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5];
    const counts = [];
    for (let second = 1; second <= 15; second += 1) {
      await advance(window, 1_000);
      const now = () => [readsSince(window, "/api/channels", down).length, triesSince(window, "/ws/channels", down).length];
      // What a due timer started may reach this process late on a busy
      // machine; a count beyond the expected one shows at once.
      await eventually(() => now()[0] >= wantReads[second - 1] && now()[1] >= wantTries[second - 1], {
        timeout: 3_000,
      }).catch(() => {});
      counts.push(now());
    }
    assert.deepEqual(
      counts.map(([reads]) => reads),
      wantReads,
      "a read every 5 s",
    );
    assert.deepEqual(
      counts.map(([, tries]) => tries),
      wantTries,
      "a socket tried every 3 s",
    );
    assert.ok(readsSince(window, "/api/channels", down).every((r) => r.status === "failed"));
    assert.equal(await page.getByRole("tab", { name: "Previews" }).count(), 1, "the main view stays");

    const tokenCalls = window.calls.filter((c) => c.name === "get_auth_token").length;
    await desktop.start();
    assert.notEqual(desktop.token(), oldToken, "a new start has a new token");
    const back = mark(window);
    // The next polls of the three lists carry the old token: one 401 each,
    // one question for the token between them, one repeat each; then the
    // sockets come back with the new token.
    await advance(window, 5_000);
    await eventually(() => LISTS.every((path) => readsSince(window, path, back).some((r) => r.status === 200)), {
      what: "the repeats",
    });
    await window.settle();
    for (const path of LISTS) {
      const since = readsSince(window, path, back);
      const refused = since.filter((r) => r.status === 401);
      assert.equal(refused.length, 1, `${path}: one 401 (${since.map((r) => `${r.status} ${r.request.failure()?.errorText ?? ""}`)})`);
      const repeat = since[since.indexOf(refused[0]) + 1];
      assert.equal(repeat?.status, 200, `${path}: the repeat succeeds`);
    }
    assert.equal(window.calls.filter((c) => c.name === "get_auth_token").length, tokenCalls + 1, "one get_auth_token");
    await advance(window, 3_000);
    const reconnected = await eventually(
      () => window.sockets.find((s) => s.path === "/hm/ws/channels" && s.token === desktop.token() && s.frames > 0),
      { what: "a socket with the new token" },
    );
    await page.locator(STRIP).waitFor({ state: "detached", timeout: 15_000 });

    // Connected: no more polling; a read when the socket opened and a re-read
    // every 15 s.
    await window.settle();
    const open = { requests: window.requests.indexOf(readsSince(window, "/api/channels", back).at(-1)), sockets: 0 };
    const increases = [];
    let before = 1;
    for (let second = 1; second <= 30; second += 1) {
      await advance(window, 1_000);
      const now = readsSince(window, "/api/channels", open).length;
      if (now !== before) increases.push([second, now - before]);
      before = now;
    }
    assert.equal(reconnected.closedAt, null, "the socket stays open");
    assert.equal(increases.length, 2, `re-reads at ${JSON.stringify(increases)}`);
    assert.ok(increases.every(([, n]) => n === 1), "one read at a time");
    const [[first], [second]] = increases;
    assert.ok(first >= 12 && first <= 15, `the first re-read ${first} s after the open`);
    // Seen to the second: a request can reach this process after the step
    // that started it.
    assert.ok(Math.abs(second - first - 15) <= 1, `then 15 s later (${first}, ${second})`);
    assert.ok(readsSince(window, "/api/channels", open).every((r) => r.status === 200));
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
    await desktop.dispose();
  }
});

test("without a service the window says so at 30 s and Retry recovers", { timeout: 180_000 }, async () => {
  assert.equal(await portOpen(SERVICE_PORT), false);
  const desktop = new Desktop();
  const window = await openWindow({ answer: standIn(desktop) });
  try {
    const { page } = window;
    await stopClock(page);
    await page.goto(PAGE_URL);
    await page.getByTestId("splash").waitFor({ timeout: 20_000 });
    await window.settle();
    const failed = page.getByText("Server failed to start");
    await advance(window, 29_000, 1_000);
    assert.equal(await failed.count(), 0, "not before 30 s");
    // Meanwhile the lists were asked again every 2 s (beside their own polls).
    assert.ok(listReads(window, "/api/channels").length >= 15, `${listReads(window, "/api/channels").length} reads`);
    await advance(window, 1_000);
    await failed.waitFor({ timeout: 5_000 });

    // Retry goes back to waiting and asks every list again at once; the
    // service that then comes up is found.
    const retried = mark(window);
    await page.getByRole("button", { name: "Retry" }).click();
    await page.getByTestId("splash").waitFor({ timeout: 5_000 });
    await window.settle();
    assert.equal(await failed.count(), 0);
    for (const path of LISTS) assert.equal(readsSince(window, path, retried).length, 1, `${path} read on Retry`);
    await desktop.start();
    await advance(window, 5_000);
    await page.getByRole("tab", { name: "Previews" }).waitFor({ timeout: 15_000 });
    assert.equal(await failed.count(), 0);

    // The language menu turns the window Chinese and tells the program, so
    // that the tray follows.
    await page.clock.resume();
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
