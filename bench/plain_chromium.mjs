// Headless Chromium driven over a bare DevTools connection that turns on no
// domain but what a bench asks for. Playwright always turns on the Network
// domain, and with it Chromium copies every WebSocket frame's payload into a
// DevTools event on the page's main thread: for 256 KB frames that costs more
// than the socket itself, so the socket benches stay clear of it.

import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { CHROMIUM_FLAGS, sleep } from "../desktop/frontend/tests/browser/harness.mjs";

const { WebSocket } = createRequire(resolve(import.meta.dirname, "../desktop/frontend/package.json"))("ws");

// The window tests' flags, the sandbox left on but for root.
export const FLAGS = ["--headless", ...CHROMIUM_FLAGS.filter((flag) => flag !== "--no-sandbox" || process.getuid?.() === 0)];

export async function plainChromium({ width = 1024, height = 720 } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "hm-plain-chromium-"));
  const child = spawn(
    "/usr/bin/chromium",
    [...FLAGS, `--user-data-dir=${profile}`, "--remote-debugging-port=0", `--window-size=${width},${height}`, "about:blank"],
    { stdio: "ignore" },
  );
  const portFile = join(profile, "DevToolsActivePort");
  for (let waited = 0; !existsSync(portFile) || readFileSync(portFile, "utf8").split("\n").length < 2; waited += 50) {
    if (waited > 30_000) throw new Error("Chromium did not open its DevTools port");
    await sleep(50);
  }
  const port = readFileSync(portFile, "utf8").split("\n")[0];
  let target;
  for (let tries = 0; !target; tries += 1) {
    const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    target = targets.find((t) => t.type === "page");
    if (!target && tries > 100) throw new Error("Chromium has no page");
    if (!target) await sleep(50);
  }
  const devtools = new WebSocket(target.webSocketDebuggerUrl, { maxPayload: 1 << 30 });
  await new Promise((done, fail) => (devtools.once("open", done), devtools.once("error", fail)));
  let next = 0;
  const waiting = new Map();
  const listeners = new Map();
  devtools.on("message", (data) => {
    const message = JSON.parse(data.toString());
    if (message.id !== undefined) {
      const { done, fail } = waiting.get(message.id);
      waiting.delete(message.id);
      if (message.error) fail(new Error(`${message.error.message} (${message.error.data ?? ""})`));
      else done(message.result);
    } else {
      for (const listener of listeners.get(message.method) ?? []) listener(message.params, message.sessionId);
    }
  });
  // `sessionId` names a target attached to the page's (a worker's), flat.
  const send = (method, params = {}, sessionId = undefined) =>
    new Promise((done, fail) => {
      next += 1;
      waiting.set(next, { done, fail });
      devtools.send(JSON.stringify({ id: next, method, params, ...(sessionId ? { sessionId } : {}) }));
    });
  // A function's value in the page (or in the attached target `sessionId`
  // names), awaited there.
  const evaluateIn = async (sessionId, fn, ...args) => {
    const { result, exceptionDetails } = await send(
      "Runtime.evaluate",
      { expression: `(${fn})(...${JSON.stringify(args)})`, awaitPromise: true, returnByValue: true },
      sessionId,
    );
    if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
    return result.value;
  };
  const evaluate = (fn, ...args) => evaluateIn(undefined, fn, ...args);
  return {
    // The browser's process, whose descendants run the page.
    pid: child.pid,
    send,
    evaluate,
    evaluateIn,
    on(method, listener) {
      if (!listeners.has(method)) listeners.set(method, []);
      listeners.get(method).push(listener);
    },
    // Waits until `fn` answers something truthy in the page.
    async until(fn, { timeout = 30_000, what = "the page" } = {}, ...args) {
      const end = Date.now() + timeout;
      for (;;) {
        const value = await evaluate(`(...a) => Boolean((${fn})(...a))`, ...args);
        if (value) return value;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await sleep(20);
      }
    },
    // A real mouse click in the middle of the element `find` returns, as a
    // person's click (menus that open on pointer down need one).
    async click(find, ...args) {
      const box = await evaluate(
        `(...a) => { const e = (${find})(...a); if (!e) return null; e.scrollIntoView({ block: "center" }); const r = e.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; }`,
        ...args,
      );
      if (!box) throw new Error(`nothing to click for ${find}`);
      for (const type of ["mouseMoved", "mousePressed", "mouseReleased"])
        await send("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", buttons: type === "mousePressed" ? 1 : 0, clickCount: 1 });
    },
    async metric(name) {
      return (await send("Performance.getMetrics")).metrics.find((m) => m.name === name).value;
    },
    async close() {
      devtools.close();
      child.kill("SIGTERM");
      await new Promise((done) => (child.exitCode !== null ? done() : child.once("exit", done)));
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
