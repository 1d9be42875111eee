// The real window's own commands, driven through WebKit's automation: the
// test build of the program (`hm_desktop_automation`) allows it, and Debian's
// WebKitWebDriver starts the program and drives its one view; selenium-webdriver
// talks to that driver at its address. What the Chromium cases stand in for
// (the script bridge) is the program's own here.
//
// Environment: HM_AUTOMATION_BIN (the program); a display and a session bus
// (ctest runs this inside xvfb-run and dbus-run-session).

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Builder, By, until } from "selenium-webdriver";
import { SERVICE_PORT, eventually, portOpen } from "../browser/harness.mjs";

const WEBDRIVER = "/usr/bin/WebKitWebDriver";

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

const data = mkdtempSync(join(tmpdir(), "hm-automation-"));
const home = join(data, "home");
let webdriver;
let log = "";
let driver;

const settings = () => JSON.parse(readFileSync(join(data, "settings.json"), "utf8"));
// The bridge as the page has it, called from the page.
const invoke = (name, args) =>
  driver.executeAsyncScript(
    `const [name, args, done] = arguments;
     window.__HOLLOWMERE__.invoke(name, args).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, value: String(error) }));`,
    name,
    args,
  );

before(async () => {
  assert.equal(await portOpen(SERVICE_PORT), false, `port ${SERVICE_PORT} is in use`);
  mkdirSync(home);
  writeFileSync(join(data, "settings.json"), '{\n  "onboarded": true\n}\n');
  const port = await freePort();
  // The driver starts the program with its own environment.
  webdriver = spawn(WEBDRIVER, [`--port=${port}`], {
    env: { ...process.env, HOME: home, HOLLOWMERE_DATA_DIR: data, WEBKIT_DISABLE_COMPOSITING_MODE: "1" },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  const keep = (chunk) => {
    log += chunk.toString();
  };
  webdriver.stdout.on("data", keep);
  webdriver.stderr.on("data", keep);
  await eventually(() => portOpen(port), { what: "WebKitWebDriver" });
  driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName: "hollowmere-desktop",
      "webkitgtk:browserOptions": { binary: required("HM_AUTOMATION_BIN"), args: [] },
    })
    .build();
});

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

after(async () => {
  // Ending the session ends the program it started.
  if (driver) await within(30_000, "the session's end", () => driver.quit());
  if (webdriver) {
    if (webdriver.exitCode === null && webdriver.signalCode === null) webdriver.kill("SIGTERM");
    // The driver and the program it started share its process group; a driver
    // that will not end takes the program with it.
    if ((await within(10_000, "WebKitWebDriver's exit", () => exited(webdriver))) === "late") {
      try {
        process.kill(-webdriver.pid, "SIGKILL");
      } catch {}
      await exited(webdriver);
    }
  }
  await eventually(async () => !(await portOpen(SERVICE_PORT)), { what: "the service to stop" }).catch(() => {
    process.stderr.write(`tear-down: the service's port is still open\n${log}\n`);
  });
  rmSync(data, { recursive: true, force: true });
});

// The shell's splash covers the page for its first second and its fade; a
// click before it has gone lands on the splash.
async function splashGone() {
  await driver.wait(async () => (await driver.findElements(By.id("splash"))).length === 0, 10_000);
}

test("the window's main view loads through the program's own bridge", { timeout: 90_000 }, async () => {
  assert.equal(await driver.getTitle(), "Hollowmere");
  assert.match(await driver.getCurrentUrl(), /^hollowmere:\/\/localhost\//);
  // The lists only load with the token that get_auth_token answers.
  const previews = await driver.wait(until.elementLocated(By.xpath("//*[@role='tab'][.='Previews']")), 40_000);
  assert.equal((await driver.findElements(By.css("[role=alert]"))).length, 0, "no strip: the service answers");

  const auth = await invoke("get_auth_token", {});
  assert.equal(auth.ok, true);
  assert.equal(auth.value.port, SERVICE_PORT);
  assert.equal(auth.value.token, JSON.parse(readFileSync(join(data, "auth.json"), "utf8")).token);

  await splashGone();
  await previews.click();
  await driver.wait(
    until.elementLocated(By.xpath("//*[.='No active previews. Ask your coding agent to run preview.']")),
    15_000,
  );
});

test("commands answer with their results and their errors", async () => {
  const info = await invoke("get_app_info", {});
  assert.equal(info.ok, true, JSON.stringify(info));
  assert.equal(typeof info.value.version, "string");
  assert.deepEqual(await invoke("no_such_command", {}), { ok: false, value: "command no_such_command not found" });
  assert.deepEqual(await invoke("set_ui_locale", {}), {
    ok: false,
    value: "command set_ui_locale missing required key locale",
  });
  assert.deepEqual(await invoke("set_ui_locale", { locale: "xx" }), { ok: false, value: "unsupported locale: xx" });
  assert.equal(settings().ui_locale, "en", "a refused locale is not stored");
});

test("the language menu turns the window Chinese and stores the choice", async () => {
  await splashGone();
  await driver.findElement(By.css("button[aria-label=Language]")).click();
  await driver.wait(until.elementLocated(By.xpath("//*[@role='menuitemradio'][.='简体中文']")), 5_000).click();
  await driver.wait(until.elementLocated(By.xpath("//*[@role='tab'][.='启动']")), 5_000);
  assert.equal(await driver.executeScript("return document.documentElement.lang"), "zh-CN");
  await eventually(() => settings().ui_locale === "zh-CN", { what: "ui_locale in settings.json" });
  assert.doesNotMatch(log, /Content Security Policy|Refused to/, log);
});
