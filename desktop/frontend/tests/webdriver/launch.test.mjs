// The Launch tab in the real window on a fresh data directory: a stand-in
// `claude` (a script that records its arguments, environment and folder) set
// in the path dialog, a workspace from the folder chooser (the test build
// answers it from HM_AUTOMATION_PICK_FILE), a custom Anthropic profile made
// and edited in the profile editor, then launched in xterm under the profile
// and directly. Screenshots of each dialog go to HM_SCREENSHOTS (taken with
// HM_X11_DRIVER).
//
// Environment: HM_AUTOMATION_BIN, HOLLOWMERE_HM_LAUNCH_BIN; a display (xterm
// draws in it) and a session bus.

import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { eventually } from "../browser/harness.mjs";
import { countOf, startWindow, step, viewHelpers } from "./session.mjs";

const BASE_URL = "http://127.0.0.1:45999/standin-anthropic";
const KEY = "sk-standin-7f3a91c2";
let window;
let driver;
let records;
let pickFile;

before(async () => {
  window = await startWindow({
    env: (data) => ({ HM_AUTOMATION_PICK_FILE: join(data, "pick-answer") }),
  });
  ({ driver } = window);
  pickFile = join(window.data, "pick-answer");
  records = join(window.data, "records");
  mkdirSync(records);
});
after(async () => {
  await window?.close();
});

// Where the case is, for a failure's log.
const { screenshot, byText, find, click, type, textBecomes } = viewHelpers(() => driver);
const dialog = () => find(By.css("[role=dialog]"));
const dialogGone = () => driver.wait(async () => (await countOf(driver, By.css("[role=dialog]"))) === 0, 15_000);
// The stand-in's launches: its runs in the workspace (the program also asks
// it for its version elsewhere). A record still being written (".tmp") is
// renamed under the reader's feet, so only finished ones count.
let workspace;
const runs = () =>
  readdirSync(records)
    .filter((name) => name.startsWith("run-") && !name.endsWith(".tmp"))
    .sort()
    .filter((name) => readRun(name).cwd.trim() === workspace);
// One record of the stand-in: its folder, its words and its environment.
function readRun(name) {
  const text = readFileSync(join(records, name), "utf8");
  const [cwd, args, env] = text.split("\n--\n");
  const vars = Object.fromEntries(
    env
      .split("\0")
      .filter(Boolean)
      .map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]),
  );
  return { cwd, args: args.split("\0").filter(Boolean), env: vars };
}
const profileFiles = () => {
  const dir = join(window.data, "profiles");
  return existsSync(dir) ? readdirSync(dir).filter((n) => n.endsWith(".json")) : [];
};

test("a profile made in the editor launches the stand-in agent in xterm with its URL and model", { timeout: 240_000 }, async () => {
  try {
    await madeEditedAndLaunched();
  } catch (error) {
    await screenshot("failure").catch(() => {});
    throw error;
  }
});

async function madeEditedAndLaunched() {
  const standIn = join(window.data, "bin", "claude");
  mkdirSync(join(window.data, "bin"));
  writeFileSync(
    standIn,
    `#!/bin/sh
out="${records}/run-$(date +%s%N)"
{ pwd; printf '\\n--\\n'; for a in "$@"; do printf '%s\\0' "$a"; done; printf '\\n--\\n'; env -0; } > "$out.tmp"
mv "$out.tmp" "$out"
`,
  );
  chmodSync(standIn, 0o755);
  workspace = join(window.data, "work space");
  mkdirSync(workspace);

  step("the window");
  await driver.manage().setTimeouts({ pageLoad: 30_000, script: 30_000 });
  await find(By.xpath("//*[@role='tab'][.='Launch']"), 40_000);
  step("the Launch tab");
  await window.splashGone();
  step("the splash gone");
  await click(By.css('[data-agent="claude"]'));
  step("claude clicked");
  await textBecomes(By.css("[data-agent-name]"), "Claude Code");
  step("claude shown");
  await screenshot("launch-tab");

  step("The path dialog");
  // The path dialog's input set to the stand-in.
  await click(byText("Change agent path", "button"));
  await dialog();
  await type(By.css('input[name="agent-path"]'), standIn);
  await screenshot("path-dialog");
  await click(By.xpath("//*[@role='dialog']//button[.='Save']"));
  await dialogGone();
  await textBecomes(By.css("[data-agent-path]"), join(window.data, "bin"));

  step("A workspace from");
  // A workspace from the folder chooser, and xterm.
  writeFileSync(pickFile, `${workspace}\n`);
  await click(By.css('button[aria-label="Workspace"]'));
  await click(By.xpath("//button[starts-with(normalize-space(.),'New workspace...')]"));
  await textBecomes(By.css("[data-workspace]"), "work space");
  await click(By.css('button[aria-label="Terminal"]'));
  await click(By.xpath("//*[@role='menuitemradio'][normalize-space(.)='xterm' or normalize-space(.)='XTerm']"));
  await textBecomes(By.css("[data-terminal]"), /xterm/i);

  step("Launch settings");
  // Launch settings, for the record.
  await click(By.css('button[aria-label="Agent settings"]'));
  await dialog();
  await type(By.css('input[aria-label="Argument or command-line fragment"]'), "--verbose");
  await click(By.xpath("//*[@role='dialog']//button[.='Add']"));
  await screenshot("launch-settings");
  await click(By.xpath("//*[@role='dialog']//button[.='Cancel']"));
  await dialogGone();

  step("A custom Anthropic");
  // A custom Anthropic profile.
  await click(By.css('[data-card="new"]'));
  await dialog();
  await find(By.css('[data-provider="custom"]'));
  await screenshot("provider-picker");
  await click(By.css('[data-provider="custom"]'));
  await type(By.xpath("//*[@role='dialog']//label[span[.='Label']]//input"), "Loopback");
  await click(By.xpath("//*[@role='dialog']//label[normalize-space(.)='Anthropic Messages']//input"));
  await type(By.css('input[name="credential-api_key"]'), KEY);
  await type(By.css('input[name="base-url-anthropic"]'), BASE_URL);
  await type(By.css('input[name="model-anthropic"]'), "standin-model-1");
  await screenshot("profile-form");
  await click(By.css('button[data-models="anthropic"]'));
  await driver.wait(async () => (await countOf(driver, By.css("[role=dialog]"))) === 2, 10_000);
  await screenshot("model-catalog");
  await driver.findElement(By.css("body")).sendKeys(Key.ESCAPE);
  await driver.wait(async () => (await countOf(driver, By.css("[role=dialog]"))) === 1, 10_000);
  await click(byText("Create profile", "button"));
  await dialogGone();
  await eventually(() => profileFiles().length === 1, { what: "the profile's file" });
  const [file] = profileFiles();
  const before = JSON.parse(readFileSync(join(window.data, "profiles", file), "utf8"));
  assert.equal(JSON.stringify(before).includes("standin-model-1"), true, JSON.stringify(before));

  step("Editing its model");
  // Editing its model changes only that.
  const card = await find(By.xpath("//*[@data-card][.//span[.='Loopback']]"));
  const id = await card.getAttribute("data-card");
  await click(By.css(`[data-card="${id}"] button[aria-label="More"]`));
  await click(By.xpath("//*[@role='menuitem'][.='Edit']"));
  await dialog();
  await type(By.css('input[name="model-anthropic"]'), "standin-model-2");
  await click(byText("Save changes", "button"));
  await dialogGone();
  await eventually(() => readFileSync(join(window.data, "profiles", file), "utf8").includes("standin-model-2"), {
    what: "the edited model in the file",
  });
  const edited = JSON.parse(readFileSync(join(window.data, "profiles", file), "utf8"));
  const expected = JSON.parse(JSON.stringify(before).replaceAll('"standin-model-1"', '"standin-model-2"'));
  assert.deepEqual(edited, expected);

  step("Chosen and launched");
  // Chosen and launched: the stand-in runs in xterm with the profile.
  await click(By.css(`[data-card="${id}"] button[aria-pressed]`));
  await driver.wait(async () => (await (await find(By.css(`[data-card="${id}"] button[aria-pressed]`))).getAttribute("aria-pressed")) === "true", 10_000);
  await click(byText("LAUNCH", "button"));
  await find(byText("Quick launch opened"), 30_000);
  await eventually(() => runs().length === 1, { timeout: 30_000, what: "the stand-in's first run" });
  const [first] = runs();
  const profiled = readRun(first);
  assert.equal(profiled.cwd.trim(), workspace);
  assert.equal(profiled.env.ANTHROPIC_BASE_URL, BASE_URL, JSON.stringify(profiled.env));
  assert.equal(profiled.env.ANTHROPIC_MODEL, "standin-model-2");

  step("Direct");
  // Direct: none of them.
  await click(By.css('[data-card="direct"]'));
  await driver.wait(async () => (await (await find(By.css('[data-card="direct"]'))).getAttribute("aria-pressed")) === "true", 10_000);
  await click(byText("LAUNCH", "button"));
  await eventually(() => runs().length === 2, { timeout: 30_000, what: "the stand-in's direct run" });
  const direct = readRun(runs().find((name) => name !== first));
  assert.equal(direct.cwd.trim(), workspace);
  for (const name of Object.keys(direct.env)) assert.doesNotMatch(name, /^ANTHROPIC_/, `${name} in a direct launch`);
  assert.ok(!Object.values(direct.env).some((value) => value.includes(KEY)), "no key in a direct launch");

  step("the console");
  // The page's console lines are on the program's output: no key there.
  assert.ok(!window.log().includes(KEY), "the console holds no key");
  assert.doesNotMatch(window.log(), /Content Security Policy|Refused to/);
}
