// What the window's Chromium tests share: the built front end served by
// `vite preview` on its fixed port 5181, the real desktop program (its
// service on the fixed port 12358) started and stopped at will, and a
// Chromium page whose script bridge is a recording stand-in. A page error or
// a Content-Security-Policy violation fails the test.
//
// Environment: HM_DIST (the built front end), HM_DESKTOP_BIN (the program);
// the program needs a display and a session bus (ctest runs these tests
// inside xvfb-run and dbus-run-session).

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createConnection, createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";

export const SERVICE_PORT = 12358;
export const PREVIEW_PORT = 5181;
export const PAGE_URL = `http://localhost:${PREVIEW_PORT}/`;
const frontend = resolve(import.meta.dirname, "../..");
const node = process.execPath;

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

export async function eventually(check, { timeout = 15_000, what = "condition" } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    let value;
    try {
      value = await check();
    } catch (error) {
      // A page closed under a wait is no state of the page: the test's own
      // limit had passed (node:test then ends the file, and its browser with
      // it) or the browser had ended. Said so, in place of the read it cut.
      if (/Target page, context or browser has been closed|Target closed|Browser has been closed/.test(String(error?.message)))
        throw new Error(`the page was closed while waiting for ${what}: the test's time limit passed or the browser ended`, {
          cause: error,
        });
      throw error;
    }
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Removes a folder the desktop program used. WebKit's web and network
// processes end a moment after the program they served and may still be
// writing into its home then, so a removal that finds the folder not empty
// tries again.
export function removeWindowFolder(path) {
  rmSync(path, { recursive: true, force: true, maxRetries: 10, retryDelay: 300 });
}

export function portOpen(port) {
  return new Promise((done) => {
    const socket = createConnection({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      done(true);
    });
    socket.once("error", () => done(false));
  });
}

// A port nobody listens on at the moment.
export function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

export async function startPreview() {
  if (await portOpen(PREVIEW_PORT)) throw new Error(`port ${PREVIEW_PORT} is taken`);
  const child = spawn(node, [join(frontend, "node_modules/vite/bin/vite.js"), "preview", "--logLevel", "warn"], {
    cwd: frontend,
    env: { ...process.env, HM_DIST_DIR: required("HM_DIST") },
    stdio: ["ignore", "inherit", "inherit"],
  });
  await eventually(() => portOpen(PREVIEW_PORT), { what: "vite preview" });
  return {
    async stop() {
      child.kill("SIGTERM");
      await new Promise((done) => (child.exitCode !== null ? done() : child.once("exit", done)));
    },
  };
}

// The desktop program on a data directory of its own that counts as
// onboarded; each start writes a fresh service token to auth.json.
export class Desktop {
  constructor() {
    this.data = mkdtempSync(join(tmpdir(), "hm-window-"));
    writeFileSync(join(this.data, "settings.json"), '{\n  "onboarded": true\n}\n');
    this.home = join(this.data, "home");
    mkdirSync(this.home);
    this.child = null;
    this.log = "";
  }

  token(name = "token") {
    try {
      return JSON.parse(readFileSync(join(this.data, "auth.json"), "utf8"))[name] ?? null;
    } catch {
      return null;
    }
  }

  async start() {
    if (await portOpen(SERVICE_PORT)) throw new Error(`port ${SERVICE_PORT} is taken`);
    const previous = this.token();
    const child = spawn(required("HM_DESKTOP_BIN"), [], {
      env: { ...process.env, HOME: this.home, HOLLOWMERE_DATA_DIR: this.data, WEBKIT_DISABLE_COMPOSITING_MODE: "1" },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.child = child;
    const keep = (chunk) => {
      this.log += chunk.toString();
    };
    child.stdout.on("data", keep);
    child.stderr.on("data", keep);
    await eventually(() => portOpen(SERVICE_PORT), { timeout: 30_000, what: `the service (log: ${this.log})` });
    // The file may still hold the last start's token.
    await eventually(() => this.token() && this.token() !== previous, { what: "auth.json with a new token" });
  }

  async stop() {
    const child = this.child;
    if (!child) return;
    this.child = null;
    if (child.exitCode === null) {
      child.kill("SIGTERM");
      await new Promise((done) => (child.exitCode !== null ? done() : child.once("exit", done)));
    }
    await eventually(async () => !(await portOpen(SERVICE_PORT)), { what: "the service to stop" });
  }

  async dispose() {
    await this.stop();
    removeWindowFolder(this.data);
  }
}

export const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// The script bridge as the desktop program defines it (commands, events and
// the native chooser), answering from
// `answer(name, args)` in this process and recording every call.
export const BRIDGE_STAND_IN = `(() => {
  const listeners = new Map();
  const invoke = (cmd, args) =>
    window.__hmInvoke(cmd, args === undefined ? {} : args).then((answer) => {
      if (!answer.ok) throw answer.value;
      return answer.value;
    });
  const listen = (event, callback) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(callback);
    return () => listeners.get(event).delete(callback);
  };
  // The native chooser's answer comes from \`answer("pick", {directory, title})\`.
  const pick = (options) => invoke("pick", options);
  Object.defineProperty(window, "__HOLLOWMERE__", { value: Object.freeze({ invoke, listen, pick }) });
  // Scripted events for a test: delivered to the listeners there are now.
  Object.defineProperty(window, "__hmScripted", {
    value: Object.freeze({
      emit: (event, payload) => [...(listeners.get(event) ?? [])].forEach((callback) => callback({ event, payload })),
      count: (event) => listeners.get(event)?.size ?? 0,
    }),
  });
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__hmViolation(e.violatedDirective + " " + e.blockedURI));
})();`;

// The windows of a test file share one Chromium, each in a browser context
// of its own (its own storage, cookies, cache and clock), so that a case sees
// nothing of another's; a start of Chromium per window cost more CPU than most
// of the cases it served. One that has gone (crashed) is started again.
let chromiumStarted = null;
function sharedChromium() {
  chromiumStarted ??= chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_FLAGS, headless: true });
  return chromiumStarted.then((browser) => {
    if (browser.isConnected()) return browser;
    chromiumStarted = null;
    return sharedChromium();
  });
}

// Ends the file's Chromium: its connection would keep the file's process
// alive after the last case.
export async function closeWindows() {
  const started = chromiumStarted;
  chromiumStarted = null;
  if (started) await (await started.catch(() => null))?.close();
}

// `countFrames: false` leaves socket frames uncounted (Chromium then does not
// hand each frame's payload to this process: for loads of large frames).
export async function openWindow({ answer, countFrames = true }) {
  const browser = await sharedChromium();
  const context = await browser.newContext({ viewport: { width: 1024, height: 720 } });
  const page = await context.newPage();
  const calls = [];
  const problems = [];
  const requests = [];
  const sockets = [];
  const consoleLines = [];
  await page.exposeFunction("__hmInvoke", async (name, args) => {
    calls.push({ name, args, at: Date.now() });
    try {
      return { ok: true, value: (await answer(name, args)) ?? null };
    } catch (error) {
      return { ok: false, value: String(error?.message ?? error) };
    }
  });
  await page.exposeFunction("__hmViolation", (text) => problems.push(`CSP violation: ${text}`));
  await page.addInitScript(BRIDGE_STAND_IN);
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    const text = message.text();
    consoleLines.push(text);
    if (/Content Security Policy/i.test(text)) problems.push(`CSP: ${text}`);
  });
  page.on("request", (request) => {
    const url = new URL(request.url());
    if (url.port === String(SERVICE_PORT))
      requests.push({ method: request.method(), path: url.pathname, at: Date.now(), request });
  });
  page.on("response", (response) => {
    const entry = requests.find((r) => r.request === response.request());
    if (entry) entry.status = response.status();
  });
  page.on("requestfailed", (request) => {
    // An answer whose body nobody reads ends as aborted: its status stays.
    const entry = requests.find((r) => r.request === request);
    if (entry && entry.status === undefined) entry.status = "failed";
  });
  page.on("websocket", (socket) => {
    const url = new URL(socket.url());
    const entry = {
      path: url.pathname,
      token: url.searchParams.get("token"),
      at: Date.now(),
      closedAt: null,
      frames: 0,
    };
    sockets.push(entry);
    if (countFrames)
      socket.on("framereceived", () => {
        entry.frames += 1;
      });
    socket.on("close", () => {
      entry.closedAt = Date.now();
    });
  });
  // Waits until every request to the service has its answer and every socket
  // has closed or heard its first frame: what the page's timers set off has
  // then run its course.
  const settle = async () => {
    await eventually(
      () =>
        requests.every((r) => r.status !== undefined) && sockets.every((s) => s.closedAt !== null || s.frames > 0),
      { what: "the page's requests to finish" },
    );
  };
  return {
    browser,
    page,
    settle,
    calls,
    problems,
    requests,
    sockets,
    consoleLines,
    async close() {
      await context.close();
    },
  };
}

// The page's clock stands still from the start (timers fire only when the
// test moves it), so that cadences are counted rather than timed.
export async function stopClock(page, { ahead = 600_000 } = {}) {
  const start = Date.now();
  await page.clock.install({ time: start });
  // Ahead of the time the installed clock has run meanwhile; nothing is due
  // yet, as no page is loaded.
  await page.clock.pauseAt(start + ahead);
}

// Moves the page's clock on in steps, letting what each step set off finish.
export async function advance(window, ms, step = 500) {
  for (let done = 0; done < ms; done += step) {
    await window.page.clock.runFor(Math.min(step, ms - done));
    // What the timers started reaches this process a little later.
    await sleep(150);
    await window.settle();
  }
}

// A settings document with a JSON Patch of the front end's applied, as the
// program's save_settings applies it.
export function applyPatch(settings, patch) {
  const next = structuredClone(settings);
  for (const op of patch) {
    const keys = op.path.split("/").slice(1).map((k) => k.replaceAll("~1", "/").replaceAll("~0", "~"));
    const last = keys.pop();
    let at = next;
    for (const key of keys) at = at[key] ??= {};
    if (op.op === "remove") delete at[last];
    else at[last] = op.value;
  }
  return next;
}

// The bridge commands a window made under the name given.
export const callsOf = (window, name) => window.calls.filter((c) => c.name === name);
