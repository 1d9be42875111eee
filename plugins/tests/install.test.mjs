// Telegram installed from the program itself on a first run, in the real
// window: the wizard with Telegram chosen (the platforms without a plug-in
// yet offer no install), its Install step building the sources the program
// ships with npm from the user's npm cache, the Telegram card's token form,
// and after Launch the plug-in running against a loopback Bot API. No git
// runs, and npm reaches no registry: the home's npm configuration is the
// offline one of a machine without the internet, as this one is.
//
// Environment: HM_AUTOMATION_BIN; a display and a session bus.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
// The window tests' own WebDriver client, from the front end's packages.
import { By, Key } from "../../desktop/frontend/node_modules/selenium-webdriver/index.js";
import { startWindow, step, viewHelpers } from "../../desktop/frontend/tests/webdriver/session.mjs";
import { FakeTelegram } from "./fake_telegram.mjs";
import { FakeGemini, makeHome, removeFolder } from "./journey.mjs";

const TOKEN = "424242424:AAH-the-install-journey-token";
let telegram;
let gemini;
let folders;
let window;
let driver;
const gitSeen = [];
let watching;

// Every process of the machine whose program is git, looked for while the
// install runs.
function watchForGit() {
  const seen = new Set();
  watching = setInterval(() => {
    for (const pid of readdirSync("/proc")) {
      if (!/^\d+$/.test(pid) || seen.has(pid)) continue;
      try {
        const argv = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
        if (/(^|\/)git$/.test(argv[0]) && readFileSync(`/proc/${pid}/environ`, "utf8").includes(folders.data)) gitSeen.push(argv.join(" "));
      } catch {}
      seen.add(pid);
    }
  }, 20);
}

before(async () => {
  telegram = await new FakeTelegram({ token: TOKEN }).start();
  gemini = await new FakeGemini().start();
  folders = makeHome(gemini);
  gemini.workspace = folders.workspace;
  // The npm cache that the machine's own installs filled, read offline.
  const cache = execFileSync("npm", ["config", "get", "cache"], { encoding: "utf8" }).trim();
  writeFileSync(join(folders.home, ".npmrc"), `cache=${cache}\noffline=true\naudit=false\nfund=false\n`);
  window = await startWindow({ folders: { data: folders.data, home: folders.home }, env: () => ({ SHELL: "/bin/bash" }) });
  ({ driver } = window);
  watchForGit();
});

after(async () => {
  clearInterval(watching);
  await window?.close();
  await telegram?.stop();
  await gemini?.stop();
  if (folders && !process.env.HM_KEEP_DATA) removeFolder(folders.root);
});

const { screenshot, byText, find, click, textBecomes } = viewHelpers(() => driver, { enabledWithin: 30_000 });
const primary = () => driver.findElement(By.css("[data-primary]"));
const primaryText = async () => (await primary()).getText();
const onStep = (id) => find(By.css(`[data-step="${id}"]`), 30_000);
// Every row of the Install step as the page has it: a group's closed details
// hide its rows from WebDriver's rendered text.
const reportRows = () =>
  driver.executeScript(
    "return [...document.querySelectorAll('[data-report]')].map((row) => row.dataset.report + ': ' + row.textContent.trim())",
  );
// The rows besides `id` whose check failed, by the words their badges show.
const failedRowsBesides = (id) =>
  driver.executeScript(
    `return [...document.querySelectorAll('[data-report]')]
      .filter((row) => row.dataset.report !== arguments[0])
      .filter((row) => ["Install failed", "Action required"].includes(row.querySelector("[data-tone]")?.textContent.trim()))
      .map((row) => row.dataset.report)`,
    id,
  );
// The row's own "Skip for now", its group's details opened first.
async function skipRow(id) {
  const details = await find(By.xpath(`//li[@data-report=${JSON.stringify(id)}]/ancestor::details`));
  if ((await details.getAttribute("open")) === null) await (await details.findElement(By.css("summary"))).click();
  await click(By.xpath(`//li[@data-report=${JSON.stringify(id)}]//button[normalize-space(.)="Skip for now"]`));
}
// The primary button reads one of `wanted`; else the screen is kept and the
// failure names every row, since the row at fault may be any of them.
async function primaryIs(wanted, shot) {
  const seen = await primaryText();
  if (wanted.includes(seen)) return seen;
  // A screen that cannot be taken leaves the failure as it is.
  await screenshot(shot).catch(() => {});
  assert.fail(`the primary button reads ${JSON.stringify(seen)}, not ${wanted.join(" or ")}; the rows:\n${(await reportRows()).join("\n")}`);
}

test("the wizard's Install step installs Telegram from the program, its card takes the token, and the plug-in runs", { timeout: 500_000 }, async () => {
  step("Agents: Gemini CLI");
  await find(By.css('[data-agent="claude"]'), 60_000);
  await window.splashGone();
  if ((await driver.findElements(By.css('[data-agent="gemini"]'))).length === 0) await click(byText("More Coding Agents", "button"));
  await find(By.css('[data-agent="gemini"]'), 30_000);
  for (const box of await driver.findElements(By.css("[data-agent] input"))) {
    const id = await (await box.findElement(By.xpath("./ancestor::*[@data-agent]"))).getAttribute("data-agent");
    if ((await box.isSelected()) !== (id === "gemini")) await box.click();
  }
  await driver.wait(async () => (await primaryText()) === "Continue" && (await primary()).isEnabled(), 60_000);
  await (await primary()).click();

  step("Messaging apps: Telegram; WhatsApp has no plug-in to install yet");
  await onStep("im");
  const whatsapp = await find(By.css('[data-channel="whatsapp"]'));
  assert.match(await whatsapp.getText(), /Not available yet/);
  assert.equal(await (await whatsapp.findElement(By.css("input"))).isEnabled(), false);
  await click(By.css('[data-channel="telegram"] input'));
  await screenshot("install-im");
  await (await primary()).click();
  await onStep("remote");
  await click(byText("Skip", "button"));

  step("Install step: Telegram's plug-in built from the sources the program ships");
  await onStep("install");
  const row = By.css('[data-report="channels.plugins.telegram"]');
  await find(row, 120_000);
  await driver.wait(async () => !["Checking...", "Installing..."].includes(await primaryText()), 120_000);
  await textBecomes(row, /^TelegramReady to installPlugin is not installed/);
  // Each row's check has its limit ("Check timed out"), which another row's
  // may pass on a loaded machine. That row is not this journey's: it is
  // named in the log and skipped, as its user would go on past it.
  const failedOthers = await failedRowsBesides("channels.plugins.telegram");
  if (failedOthers.length > 0) {
    process.stderr.write(`the Install step's other rows, some failed:\n${(await reportRows()).join("\n")}\n`);
    await screenshot("install-step-other-failed").catch(() => {});
    for (const id of failedOthers) await skipRow(id);
    await driver.wait(async () => (await primaryText()) === "Install selected", 30_000).catch(() => {});
  }
  await primaryIs(["Install selected"], "install-step-unexpected");
  await screenshot("install-step");
  await (await primary()).click();
  await driver.wait(async () => /Plugin is installed/.test(await (await find(row)).getText()), 400_000);
  await driver.wait(async () => !["Checking...", "Installing..."].includes(await primaryText()), 120_000);
  // What this machine lacks besides is not this journey's.
  if ((await primaryText()) !== "Continue") await click(byText("Skip remaining", "button"));
  await driver.wait(async () => (await primaryText()) === "Continue", 60_000);
  await (await primary()).click();

  step("Configure: the installed plug-in's token form");
  await onStep("configure");
  const card = By.css('[data-plugin="telegram"]');
  await screenshot("install-configure");
  const tokenField = By.css("[data-plugin='telegram'] input[aria-label='Bot token from BotFather *']");
  await find(tokenField, 60_000);
  const installed = join(folders.data, "plugins/hm-plugin-channel-telegram");
  assert.ok(existsSync(join(installed, "dist/main.js")), "the plug-in is built where plug-ins live");
  assert.equal(existsSync(join(installed, ".git")), false);
  assert.deepEqual(gitSeen, [], "no git ran");
  await (await find(tokenField)).sendKeys(TOKEN);
  const base = await find(By.css("[data-plugin='telegram'] input[aria-label='Bot API address']"));
  // The default address shown, replaced as a person replaces it.
  await base.sendKeys(Key.END, ...Array(40).fill(Key.BACK_SPACE), telegram.url);
  await driver.wait(async () => (await base.getAttribute("value")) === telegram.url, 10_000);
  assert.ok(await find(card));
  await screenshot("install-token");
  await (await primary()).click();

  step("Running: the plug-in signs in and its row says so");
  await telegram.until(() => telegram.callsOf("getUpdates").length > 0, 120_000, "the plug-in's first poll");
  await click(By.xpath("//*[@role='tab'][.='Remote']"), 60_000);
  const remoteRow = By.css('[data-testid="channel-row"][data-channel="telegram"]');
  await click(remoteRow);
  const state = "[data-testid=channel-detail-pane] [data-testid=state]";
  const shown = () => driver.executeScript("return document.querySelector(arguments[0])?.textContent?.trim() ?? null", state);
  await driver.wait(async () => (await shown()) === "Running", 60_000);
  await screenshot("install-running");
  const saved = JSON.parse(readFileSync(join(folders.data, "settings.json"), "utf8"));
  assert.equal(saved.channels.telegram.bot_token, TOKEN);
  assert.deepEqual(gitSeen, []);
});
