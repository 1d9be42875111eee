// What the real-window tests share: a fresh data directory that counts as
// onboarded (or the folders a test made itself), Debian's WebKitWebDriver
// starting the test build of the program (`hm_desktop_automation`) on it, and
// a selenium-webdriver session that drives its one view. The tear-down ends
// the session, the driver and the program, and removes the data directory it
// made.
//
// Environment: HM_AUTOMATION_BIN (the program); a display and a session bus;
// HM_KEEP_DATA set keeps the data directory for a look after a failure.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { execFileSync, spawn } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Builder, By, Key, WebElementCondition, until } from "selenium-webdriver";
import { SERVICE_PORT, eventually, freePort, portOpen, removeWindowFolder, sleep } from "../browser/harness.mjs";

const WEBDRIVER = "/usr/bin/WebKitWebDriver";

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

// A step of the tear-down that does not finish in time is reported and passed
// over, so a stuck driver shows up in the log rather than as the whole file's
// timeout.
async function within(ms, what, step) {
  let timer;
  const late = new Promise((done) => {
    timer = setTimeout(() => done("late"), ms);
  });
  const outcome = await Promise.race([step().then(() => "done", () => "failed"), late]);
  clearTimeout(timer);
  if (outcome === "late") process.stderr.write(`tear-down: ${what} did not finish within ${ms} ms\n`);
  return outcome;
}

const exited = (child) =>
  child.exitCode !== null || child.signalCode !== null
    ? Promise.resolve()
    : new Promise((done) => child.once("exit", done));

// `env(data, home)` gives extra variables for the program. A test that sets
// up its own data directory and home passes them as `folders` ({data, home})
// and removes them itself.
export async function startWindow({ env = () => ({}), folders } = {}) {
  assert.equal(await portOpen(SERVICE_PORT), false, `port ${SERVICE_PORT} is in use`);
  const owned = !folders;
  const data = folders ? folders.data : mkdtempSync(join(tmpdir(), "hm-automation-"));
  const home = folders ? folders.home : join(data, "home");
  if (owned) {
    mkdirSync(home);
    writeFileSync(join(data, "settings.json"), '{\n  "onboarded": true\n}\n');
  }
  // The session's end kills the program, which leaves what it keeps in the
  // temporary folder (the tray's icon folder where no runtime folder is set):
  // that folder is one of the data directory's, which goes with it.
  const tmp = join(data, "tmp");
  mkdirSync(tmp, { recursive: true, mode: 0o700 });
  const port = await freePort();
  let log = "";
  // The driver starts the program with its own environment.
  const webdriver = spawn(WEBDRIVER, [`--port=${port}`], {
    env: {
      ...process.env,
      HOME: home,
      HOLLOWMERE_DATA_DIR: data,
      TMPDIR: tmp,
      WEBKIT_DISABLE_COMPOSITING_MODE: "1",
      ...env(data, home),
    },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  const keep = (chunk) => {
    log += chunk.toString();
  };
  webdriver.stdout.on("data", keep);
  webdriver.stderr.on("data", keep);
  let driver;
  const close = async () => {
    // Ending the session ends the program it started.
    if (driver) await within(30_000, "the session's end", () => driver.quit());
    if (webdriver.exitCode === null && webdriver.signalCode === null) webdriver.kill("SIGTERM");
    // The driver and the program it started share its process group; a driver
    // that will not end takes the program with it.
    if ((await within(10_000, "WebKitWebDriver's exit", () => exited(webdriver))) === "late") {
      try {
        process.kill(-webdriver.pid, "SIGKILL");
      } catch {}
      await exited(webdriver);
    }
    const stopped = () => eventually(async () => !(await portOpen(SERVICE_PORT)), { what: "the service to stop" });
    await stopped().catch(async () => {
      // A session that ended without its program (a quit refused under load)
      // leaves the program in the driver's group, holding the service's port
      // and our pipes: the next window could not start and this run would
      // never end.
      process.stderr.write(`tear-down: the service's port is still open; killing the driver's group\n${log}\n`);
      try {
        process.kill(-webdriver.pid, "SIGKILL");
      } catch {}
      await stopped().catch(() => process.stderr.write("tear-down: the service's port is still open after SIGKILL\n"));
    });
    webdriver.stdout.destroy();
    webdriver.stderr.destroy();
    if (owned && !process.env.HM_KEEP_DATA) removeWindowFolder(data);
  };
  try {
    await eventually(() => portOpen(port), { what: "WebKitWebDriver" });
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: "hollowmere-desktop",
        "webkitgtk:browserOptions": { binary: required("HM_AUTOMATION_BIN"), args: [] },
      })
      .build();
  } catch (error) {
    await close();
    throw error;
  }
  // A failed file shows what the program said.
  process.once("exit", () => {
    if (process.exitCode) process.stderr.write(`program log:\n${log}\n`);
  });
  return {
    data,
    home,
    driver,
    log: () => log,
    auth: () => JSON.parse(readFileSync(join(data, "auth.json"), "utf8")),
    close,
    // The bridge as the page has it, called from the page.
    invoke: (name, args) =>
      driver.executeAsyncScript(
        `const [name, args, done] = arguments;
         window.__HOLLOWMERE__.invoke(name, args).then(
           (value) => done({ ok: true, value }),
           (error) => done({ ok: false, value: String(error) }));`,
        name,
        args,
      ),
    // The shell's splash covers the page for its first second and its fade; a
    // click before it has gone lands on the splash.
    splashGone: () => driver.wait(async () => (await countOf(driver, By.id("splash"))) === 0, 10_000),
  };
}

// A lookup that only means to look again: a node went while the driver
// looked it up, or the page unloaded during the lookup (a click that
// navigates; WebKit's driver then fails it with NoSuchFrameError).
const lookAgain = (error) => error.name === "StaleElementReferenceError" || error.name === "NoSuchFrameError";

// How many elements `locator` finds, or null when the lookup is to be tried
// again.
export async function countOf(driver, locator) {
  try {
    return (await driver.findElements(locator)).length;
  } catch (error) {
    if (lookAgain(error)) return null;
    throw error;
  }
}

// until.elementLocated, but through a navigation under way.
export function located(locator) {
  return new WebElementCondition(`for element to be located ${locator}`, async (driver) => {
    try {
      return (await driver.findElements(locator))[0];
    } catch (error) {
      if (lookAgain(error)) return null;
      throw error;
    }
  });
}

// What a real-window test does with its view (`current()` gives the session's
// driver): find, click and type, wait for a text, and take screenshots into
// HM_SCREENSHOTS. A click waits `enabledWithin` ms for its element to be
// enabled, longer where a page disables its buttons while it works.
export function viewHelpers(current, { enabledWithin = 10_000 } = {}) {
  // The X screen through the test's X driver: WebKit's own snapshot may wait
  // for a frame that a loaded machine's X server is slow to give.
  async function screenshot(name) {
    const shots = process.env.HM_SCREENSHOTS;
    const x11 = process.env.HM_X11_DRIVER;
    if (!shots || !x11) return;
    mkdirSync(shots, { recursive: true });
    // What the last click changed is drawn first.
    await sleep(300);
    execFileSync(x11, ["shot", join(shots, `${name}.png`)], { timeout: 20_000 });
  }
  const byText = (text, tag = "*") => By.xpath(`//${tag}[normalize-space(.)=${JSON.stringify(text)}]`);
  const find = (locator, ms = 15_000) => current().wait(located(locator), ms);
  async function click(locator, ms) {
    const element = await find(locator, ms);
    await current().wait(until.elementIsEnabled(element), enabledWithin);
    await element.click();
    return element;
  }
  // Replaces the input's text key by key, so that the page hears each change.
  async function type(locator, text) {
    const element = await find(locator);
    const old = await element.getAttribute("value");
    await element.sendKeys(Key.END, ...Array.from(old ?? "", () => Key.BACK_SPACE));
    await element.sendKeys(text);
    await current().wait(async () => (await element.getAttribute("value")) === text, 5_000);
  }
  // Waits until the element's text is the one wanted, naming the last one seen.
  async function textBecomes(locator, wanted, ms = 15_000) {
    let seen;
    await current()
      .wait(async () => {
        // The text as the page has it: WebKit's rendered text of a clipped
        // line may come back empty.
        seen = await current().executeScript("return arguments[0].textContent.trim()", await find(locator));
        return typeof wanted === "string" ? seen === wanted : wanted.test(seen);
      }, ms)
      .catch((error) => {
        throw new Error(`${locator}: wanted ${wanted}, saw ${JSON.stringify(seen)} (${error.message})`);
      });
  }
  return { screenshot, byText, find, click, type, textBecomes };
}

// A live-list socket held open with the service's token: the service closes it
// when it restarts, so `closed()` tells a restart happened.
export async function watchRestart(token) {
  const socket = new WebSocket(`ws://127.0.0.1:${SERVICE_PORT}/hm/ws/tunnels?token=${encodeURIComponent(token)}`);
  await new Promise((done, fail) => {
    socket.onopen = done;
    socket.onerror = () => fail(new Error("the live-list socket did not open"));
  });
  let closed = false;
  socket.onclose = () => {
    closed = true;
  };
  return { closed: () => closed, close: () => socket.close() };
}

export const step = (what) => process.stderr.write(`step: ${what}\n`);

// No secret in the program's log, but where WebKit itself names a live-list
// socket's address, token included, when it cannot connect during a restart.
export function assertNoSecretInLog(window, secrets) {
  const engine = /^CONSOLE NETWORK ERROR WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/hm\/ws\/[\w/]+\?token=/;
  for (const secret of secrets) {
    const lines = window.log().split("\n").filter((line) => line.includes(secret) && !engine.test(line.trim()));
    assert.deepEqual(lines.map((line) => line.replaceAll(secret, "<key>")), [], "a key in the log");
  }
}
