// The real window under WebKit's automation: Debian's WebKitWebDriver starts
// the test build of the program (`hm_desktop_automation`, HM_AUTOMATION_BIN)
// with the environment given, and selenium-webdriver drives its one view.

import { spawn } from "node:child_process";
import { Builder, By } from "selenium-webdriver";
import { SERVICE_PORT, eventually, freePort, portOpen } from "../browser/harness.mjs";

const WEBDRIVER = "/usr/bin/WebKitWebDriver";

function required(name) {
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

export async function startWindow(env) {
  if (await portOpen(SERVICE_PORT)) throw new Error(`port ${SERVICE_PORT} is in use`);
  const port = await freePort();
  const session = { log: "", driver: null, webdriver: null };
  session.webdriver = spawn(WEBDRIVER, [`--port=${port}`], {
    env: { ...process.env, WEBKIT_DISABLE_COMPOSITING_MODE: "1", ...env },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  const keep = (chunk) => {
    session.log += chunk.toString();
  };
  session.webdriver.stdout.on("data", keep);
  session.webdriver.stderr.on("data", keep);
  await eventually(() => portOpen(port), { what: "WebKitWebDriver" });
  session.driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({
      browserName: "hollowmere-desktop",
      "webkitgtk:browserOptions": { binary: required("HM_AUTOMATION_BIN"), args: [] },
    })
    .build();
  // The bridge as the page has it, called from the page.
  session.invoke = (name, args) =>
    session.driver.executeAsyncScript(
      `const [name, args, done] = arguments;
       window.__HOLLOWMERE__.invoke(name, args).then(
         (value) => done({ ok: true, value }),
         (error) => done({ ok: false, value: String(error) }));`,
      name,
      args,
    );
  // The shell's splash covers the page for its first second and its fade; a
  // click before it has gone lands on the splash.
  session.splashGone = () =>
    session.driver.wait(async () => (await session.driver.findElements(By.id("splash"))).length === 0, 10_000);
  session.stop = async () => {
    // Ending the session ends the program it started.
    if (session.driver) await within(30_000, "the session's end", () => session.driver.quit());
    const webdriver = session.webdriver;
    if (webdriver) {
      if (webdriver.exitCode === null && webdriver.signalCode === null) webdriver.kill("SIGTERM");
      // The driver and the program it started share its process group; a
      // driver that will not end takes the program with it.
      if ((await within(10_000, "WebKitWebDriver's exit", () => exited(webdriver))) === "late") {
        try {
          process.kill(-webdriver.pid, "SIGKILL");
        } catch {}
        await exited(webdriver);
      }
    }
    await eventually(async () => !(await portOpen(SERVICE_PORT)), { what: "the service to stop" }).catch(() => {
      process.stderr.write(`tear-down: the service's port is still open\n${session.log}\n`);
    });
  };
  return session;
}
