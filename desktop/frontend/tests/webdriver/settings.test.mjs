// The Settings dialog in the real window, taken up by the real service: the
// Agents tab's list in settings.json and the service's agents, the General
// tab's folder from the (test build's) chooser, the API Bridge tab's restart
// with its new token, and the Tunnel tab's save without and with a restart.
// Screenshots of the nine tabs and of a plug-in card with its sign-in panel
// go to HM_SCREENSHOTS (taken with the X driver HM_X11_DRIVER).
//
// Environment: HM_AUTOMATION_BIN, HM_X11_DRIVER; a display and a session bus.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { SERVICE_PORT, eventually, sleep } from "../browser/harness.mjs";
import { writeGeminiProfile } from "../browser/stand_ins.mjs";
import { assertNoSecretInLog, countOf, located, startWindow, step, viewHelpers, watchRestart as watchRestartWith } from "./session.mjs";

let window;
let driver;
let pickFile;

const settingsText = () => readFileSync(join(window.data, "settings.json"), "utf8");
const token = () => window.auth().token;

async function service(path) {
  const response = await fetch(`http://127.0.0.1:${SERVICE_PORT}/hm${path}`, {
    headers: { Authorization: `Bearer ${token()}` },
  });
  assert.equal(response.status, 200, path);
  return response.json();
}

// A live-list socket of the service: a restart of the service closes it.
const watchRestart = () => watchRestartWith(token());

// A chat plug-in whose sign-in is phone pairing, installed under the data
// folder as WhatsApp (a registry entry); it is never started.
function writeSignInPlugin(data) {
  const folder = join(data, "plugins", "whatsapp");
  mkdirSync(folder, { recursive: true });
  writeFileSync(
    join(folder, "plugin.json"),
    JSON.stringify({
      id: "whatsapp",
      name: "WhatsApp",
      version: "0.1.0",
      kind: "channel",
      runtime: "node",
      entry: "index.mjs",
      configSchema: {
        type: "object",
        properties: { app_secret: {}, account_id: { description: "Account" }, mode: { default: "socket" } },
        required: ["app_secret"],
      },
      capabilities: { auth: { methods: ["pairing_code", "qrcode_login"] } },
    }),
  );
  writeFileSync(join(folder, "index.mjs"), "process.exit(0);\n");
}

const INITIAL = {
  onboarded: true,
  ui_locale: "en",
  enabled_agents: ["claude", "codex", "gemini", "opencode"],
  dadudari: { source: "npm", toolchain_mode: "system", portable_toolchain: false },
  launcher: { terminal: "xterm", selected_agent: "claude" },
  keep_me: { nested: [1, 2, { deep: "text" }] },
};

before(async () => {
  window = await startWindow({
    env: (data) => {
      writeFileSync(join(data, "settings.json"), `${JSON.stringify(INITIAL, null, 2)}\n`);
      writeSignInPlugin(data);
      return { HM_AUTOMATION_PICK_FILE: join(data, "pick-answer") };
    },
  });
  ({ driver } = window);
  pickFile = join(window.data, "pick-answer");
});
after(async () => {
  await window?.close();
});

const { screenshot, byText, find, click, type } = viewHelpers(() => driver, { enabledWithin: 15_000 });
const tab = (id) => click(By.css(`[role=dialog] [data-tab="${id}"]`));
const notice = (text, ms = 60_000) => find(byText(text), ms);
const bodyText = () => driver.executeScript("return document.body.innerText");

async function openSettings() {
  await click(By.xpath("//button[normalize-space(.)='Settings']"), 40_000);
  await find(byText("Auth Token"), 20_000);
  await driver.wait(async () => !(await bodyText()).includes("Loading…"), 20_000);
}

// The file's text without the one member, so that the rest compares byte for byte.
const without = (text, member) => text.replace(new RegExp(`\\n\\s*"${member}": \\[[^\\]]*\\],?`), "");

test("the Settings tabs are taken up by the service", { timeout: 280_000 }, async () => {
  await driver.wait(located(By.xpath("//*[@role='tab'][.='Remote']")), 40_000);
  await window.splashGone();
  await openSettings();

  step("screenshots of the nine tabs");
  for (const id of ["general", "agents", "api-bridge", "web-search", "service-side", "plugins", "im", "tunnel", "proxy"]) {
    await tab(id);
    await screenshot(`settings-${id}`);
  }

  step("a plug-in card with its sign-in panel");
  await tab("im");
  await click(By.css('[data-plugin="whatsapp"] [role=switch]'));
  await find(byText("Phone pairing"));
  await driver.executeScript('document.querySelector(\'[data-plugin="whatsapp"]\').scrollIntoView({ block: "start" })');
  await screenshot("settings-im-card-sign-in");

  step("API Bridge: applied with a restart");
  // A profile the Launch page shows only once it reads its lists again.
  writeGeminiProfile(window.data);
  const first = token();
  const bridgeRestart = await watchRestart();
  await tab("api-bridge");
  await click(byText("Apply & Restart Services", "button"));
  await notice("API bridge settings applied.", 90_000);
  await eventually(() => bridgeRestart.closed(), { what: "the restart to close the live-list socket" });
  // The service object keeps its tokens across a restart; the field shows
  // the one auth.json holds after it.
  const second = token();
  assert.equal(JSON.parse(settingsText()).api_bridge.retry_429.max_retries, 10);
  await tab("general");
  await driver.wait(
    async () => (await driver.findElement(By.css('[data-field="auth-token"]')).getText()).endsWith(second.slice(-4)),
    15_000,
  );
  await click(By.css("[role=dialog] [aria-label=Close]"));
  await find(By.css('[data-card="g1"]'), 20_000);
  // The Launch page keeps its own choices in settings.json; away from it,
  // only the dialog writes there.
  await click(By.xpath("//*[@role='tab'][.='Previews']"));
  await openSettings();

  step("Agents: only claude and codex");
  await tab("agents");
  const boxes = await driver.findElements(By.css("[data-agent]"));
  assert.ok(boxes.length >= 3, "the agents' tiles");
  for (const box of boxes) {
    const id = await box.getAttribute("data-agent");
    const wanted = id === "claude" || id === "codex";
    if ((await box.isSelected()) !== wanted) await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' }); arguments[0].click()", box);
  }
  const before = settingsText();
  await click(byText("Apply Agent Settings", "button"));
  await notice("Agent settings applied.");
  const afterAgents = settingsText();
  assert.deepEqual(JSON.parse(afterAgents).enabled_agents, ["claude", "codex"]);
  assert.equal(without(afterAgents, "enabled_agents"), without(before, "enabled_agents"));
  const listed = await service("/api/agents");
  const ids = (Array.isArray(listed) ? listed : listed.agents).map((agent) => agent.id);
  const catalog = await window.invoke("list_agents", {});
  const builtIn = catalog.value.filter((agent) => agent.built_in).map((agent) => agent.id);
  assert.deepEqual(ids.filter((id) => id !== "claude" && id !== "codex"), builtIn, `listed: ${ids}`);
  assert.ok(ids.includes("claude") && ids.includes("codex"), `listed: ${ids}`);

  step("General: the workspace from the chooser");
  await tab("general");
  const workspace = join(window.data, "chosen-workspace");
  mkdirSync(workspace);
  writeFileSync(pickFile, workspace);
  await click(byText("Choose", "button"));
  await notice("General settings applied.");
  await eventually(async () => (await service("/api/workspaces")).default_workspace === workspace, {
    what: "the service's default workspace",
  });
  assert.equal(JSON.parse(settingsText()).default_workspace, workspace);

  step("Tunnel: saved, then saved and restarted");
  await tab("tunnel");
  await click(By.xpath("//*[@role='dialog']//button[@role='radio'][normalize-space(.)='Ngrok']"));
  await type(By.css("[role=dialog] input[aria-label='Auth Token']"), "ngrok-test-token-1234");
  const saveOnly = await watchRestart();
  await click(byText("Save", "button"));
  await notice("Tunnel settings saved.");
  assert.deepEqual(JSON.parse(settingsText()).tunnel, { provider: "ngrok", ngrok: { auth_token: "ngrok-test-token-1234" } });
  await sleep(1_000);
  assert.equal(token(), second, "the token stays");
  assert.equal(saveOnly.closed(), false, "no restart on Save");
  await click(byText("Save & Restart Services", "button"));
  await notice("Tunnel settings applied.", 90_000);
  await eventually(() => saveOnly.closed(), { what: "the restart to close the live-list socket" });
  step("Proxy: an address that is not a URL is refused with the service's reason");
  await tab("proxy");
  const beforeProxy = settingsText();
  await type(By.css("[role=dialog] input[aria-label='HTTP proxy URL']"), "not a url");
  await click(byText("Apply Proxy Settings", "button"));
  await notice("invalid settings value: proxy.http_proxy is not a proxy URL: Bad scheme");
  assert.equal(settingsText(), beforeProxy, "nothing written");
  await screenshot("settings-proxy-refused");

  // No key or settings document reached the page's console (the program's log).
  assertNoSecretInLog(window, ["ngrok-test-token-1234", first, second]);
});

// As GNOME's Settings sets its dark style: the interface's colour scheme,
// written by dconf's writer for the program's own home (the session bus
// would start one with the bus's home, not the program's).
async function desktopStyles() {
  const writer = spawn("/usr/libexec/dconf-service", [], { env: { ...process.env, HOME: window.home }, stdio: "ignore" });
  await sleep(500);
  const set = (scheme) =>
    execFileSync("gsettings", ["set", "org.gnome.desktop.interface", "color-scheme", scheme], {
      env: { ...process.env, HOME: window.home },
      timeout: 20_000,
    });
  return { set, stop: () => writer.kill("SIGTERM") };
}
const pageLook = () => driver.executeScript("return document.documentElement.dataset.theme");

test("the window follows the desktop's dark style while it is open, and back", { timeout: 120_000 }, async () => {
  const styles = await desktopStyles();
  try {
    await driver.executeScript("window.localStorage.removeItem('hollowmere.theme'); window.location.reload()");
    await eventually(async () => (await pageLook().catch(() => null)) === "light", { what: "the light look first" });
    for (const [scheme, look] of [
      ["prefer-dark", "dark"],
      ["default", "light"],
      ["prefer-dark", "dark"],
    ]) {
      styles.set(scheme);
      await eventually(async () => (await pageLook()) === look, { timeout: 20_000, what: `the ${look} look after ${scheme}` });
    }
    await find(By.xpath("//button[normalize-space(.)='Settings']"), 40_000);
    await driver.wait(async () => (await countOf(driver, By.id("splash"))) === 0, 20_000);
    await screenshot("window-dark");
    styles.set("default");
  } finally {
    styles.stop();
  }
});
