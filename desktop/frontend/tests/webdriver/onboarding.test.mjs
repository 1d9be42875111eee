// The first-run wizard in the real window on a fresh data directory: the
// service held back until "Launch Hollowmere", the tray's launch items
// enabled after it, settings.json as the wizard built it; then the wizard
// again through Settings' "Open Config Wizard" with a saved Cloudflare
// tunnel, whose finish restarts the service. Screenshots of the five steps
// and of the Install step's open details go to HM_SCREENSHOTS (taken with the
// X driver HM_X11_DRIVER).
//
// Environment: HM_AUTOMATION_BIN, HM_X11_DRIVER; a display and a session bus.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { SERVICE_PORT, eventually, portOpen, removeWindowFolder } from "../browser/harness.mjs";
import { assertNoSecretInLog, located, startWindow, step, viewHelpers, watchRestart as watchRestartWith } from "./session.mjs";

let window;
let driver;
const data = mkdtempSync(join(tmpdir(), "hm-onboarding-"));
const home = join(data, "home");
mkdirSync(home);

before(async () => {
  window = await startWindow({ folders: { data, home } });
  ({ driver } = window);
});
after(async () => {
  await window?.close();
  if (!process.env.HM_KEEP_DATA) removeWindowFolder(data);
});

const settings = () => JSON.parse(readFileSync(join(data, "settings.json"), "utf8"));
const token = () => window.auth().token;
const { screenshot, byText, find, click } = viewHelpers(() => driver, { enabledWithin: 30_000 });
const primary = () => driver.findElement(By.css("[data-primary]"));
async function primaryReads(text, ms = 60_000) {
  await driver.wait(async () => {
    const button = await primary();
    return (await button.getText()) === text && (await button.isEnabled());
  }, ms);
}
const onStep = (id) => find(By.css(`[data-step="${id}"]`), 30_000);

// The tray's menu as the desktop program exports it over DBusMenu.
function trayItem(label) {
  const layout = execFileSync(
    "gdbus",
    ["call", "--session", "--dest", "dev.hollowmere.Desktop", "--object-path", "/MenuBar", "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"],
    { encoding: "utf8", timeout: 10_000 },
  );
  const item = layout.match(new RegExp(`\\{[^{}]*'label': <'${label}'>[^{}]*\\}`));
  if (!item) return null;
  return { enabled: !item[0].includes("'enabled': <false>") };
}

// A live-list socket of the service: a restart of the service closes it.
const watchRestart = () => watchRestartWith(token());

async function skipInstallAndContinue() {
  await onStep("install");
  // The scan's groups, then what is missing skipped.
  await find(By.css("[data-group]"), 60_000);
  await driver.wait(async () => !["Checking...", "Installing..."].includes(await (await primary()).getText()), 90_000);
  const skipRemaining = await driver.findElements(byText("Skip remaining", "button"));
  if (skipRemaining.length > 0) await skipRemaining[0].click();
  await primaryReads("Continue");
}

test("a first run walks the wizard, then the service starts", { timeout: 280_000 }, async () => {
  step("the wizard at /onboarding, the service held back");
  await find(By.css('[data-agent="claude"]'), 40_000);
  await window.splashGone();
  assert.equal(new URL(await driver.getCurrentUrl()).pathname, "/onboarding");
  assert.equal(await portOpen(SERVICE_PORT), false, "the service waits for the onboarding");
  const quick = await eventually(() => trayItem("Quick Launch"), { what: "the tray's menu" });
  assert.equal(quick.enabled, false, "launch items held back");

  step("Agents: claude only");
  for (const box of await driver.findElements(By.css("[data-agent] input"))) {
    const id = await (await box.findElement(By.xpath("./ancestor::*[@data-agent]"))).getAttribute("data-agent");
    if ((await box.isSelected()) !== (id === "claude")) await box.click();
  }
  await driver.wait(async () => (await driver.findElement(By.css('[data-agent="claude"] [data-agent-status]')).getText()) !== "Checking local version", 60_000);
  await screenshot("onboarding-agents");
  await primaryReads("Continue");
  await (await primary()).click();

  step("IM and Remote skipped");
  await onStep("im");
  await screenshot("onboarding-im");
  await click(byText("Skip", "button"));
  await onStep("remote");
  await screenshot("onboarding-remote");
  await click(byText("Skip", "button"));

  step("Install: the agent scan's rows, the rest skipped");
  await onStep("install");
  await find(By.css('[data-group="agents"] [data-report="agents.claude.cli"]'), 60_000);
  const agentRows = await driver.findElements(By.css('[data-group="agents"] [data-report]'));
  assert.deepEqual(await Promise.all(agentRows.map((row) => row.getAttribute("data-report"))), ["agents.claude.cli"]);
  await driver.wait(async () => !["Checking...", "Installing..."].includes(await (await primary()).getText()), 90_000);
  await screenshot("onboarding-install");
  await click(By.css('[data-group="agents"] summary'));
  await screenshot("onboarding-install-details");
  await skipInstallAndContinue();
  await (await primary()).click();

  step("Config, then Launch Hollowmere");
  await onStep("configure");
  // No profile yet, and the agent's own login is not something the wizard can see.
  await find(byText("Claude Code: sign in with its own login, or choose a model profile"));
  await screenshot("onboarding-configure");
  assert.equal(await portOpen(SERVICE_PORT), false, "still held back");
  await (await primary()).click();
  await driver.wait(located(By.xpath("//*[@role='tab'][.='Remote']")), 60_000);
  assert.equal(new URL(await driver.getCurrentUrl()).pathname, "/");
  await eventually(() => portOpen(SERVICE_PORT), { timeout: 60_000, what: "the service" });
  const saved = settings();
  assert.equal(saved.onboarded, true);
  assert.deepEqual(saved.enabled_agents, ["claude"]);
  assert.equal("default_agent" in saved, false);
  assert.equal("default_profiles" in saved, false);
  await eventually(() => trayItem("Quick Launch")?.enabled, { what: "the tray's launch items enabled" });
  assert.equal(trayItem("Open Dashboard")?.enabled, true);
});

test("Open Config Wizard restores the saved Cloudflare tunnel and its finish restarts the service", { timeout: 280_000 }, async () => {
  step("a saved Cloudflare tunnel");
  const saved = await window.invoke("save_settings", {
    patch: [{ op: "add", path: "/tunnel", value: { provider: "cloudflare", cloudflare: { tunnel_token: "cf-test-token-8d1e", hostname: "hub.example.com" } } }],
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));

  step("Settings, Open Config Wizard");
  await window.splashGone();
  await click(By.xpath("//button[normalize-space(.)='Settings']"), 40_000);
  await click(byText("Open Config Wizard", "button"), 20_000);
  await find(By.css('[data-step="agents"] [data-agent="claude"]'), 40_000);
  await window.splashGone();
  assert.equal(new URL(await driver.getCurrentUrl()).pathname, "/onboarding");
  await (await primary()).click();
  await onStep("im");
  await (await primary()).click();

  step("Remote: the provider restored");
  await onStep("remote");
  const cloudflare = await find(By.css('[data-provider="cloudflare"]'));
  assert.equal(await cloudflare.getAttribute("aria-checked"), "true");
  await primaryReads("Continue");
  await (await primary()).click();
  await skipInstallAndContinue();
  await (await primary()).click();

  step("Config: the hostname restored");
  await onStep("configure");
  const hostname = await find(By.css("input[aria-label='Hostname (optional)']"));
  assert.equal(await hostname.getAttribute("value"), "hub.example.com");
  const restart = await watchRestart();
  await (await primary()).click();
  await driver.wait(located(By.xpath("//*[@role='tab'][.='Remote']")), 60_000);
  await eventually(() => restart.closed(), { timeout: 90_000, what: "the restart to close the live-list socket" });
  await eventually(() => portOpen(SERVICE_PORT), { timeout: 60_000, what: "the service after its restart" });
  const after = settings();
  assert.deepEqual(after.tunnel, { provider: "cloudflare", cloudflare: { tunnel_token: "cf-test-token-8d1e", hostname: "hub.example.com" } });
  // No key reached the page's console (the program's log).
  assertNoSecretInLog(window, ["cf-test-token-8d1e", token()]);
});
