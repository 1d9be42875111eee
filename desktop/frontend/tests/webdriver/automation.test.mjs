// The real window's own commands, driven through WebKit's automation: the
// test build of the program (`hm_desktop_automation`) allows it, and Debian's
// WebKitWebDriver starts the program and drives its one view; selenium-webdriver
// talks to that driver at its address. What the Chromium cases stand in for
// (the script bridge) is the program's own here.
//
// Environment: HM_AUTOMATION_BIN (the program); a display and a session bus
// (ctest runs this inside xvfb-run and dbus-run-session).

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { SERVICE_PORT, eventually } from "../browser/harness.mjs";
import { located, startWindow } from "./session.mjs";

let window;
let data;
let driver;
let invoke;
let splashGone;
const log = () => window.log();

const settings = () => JSON.parse(readFileSync(join(data, "settings.json"), "utf8"));

before(async () => {
  window = await startWindow();
  ({ data, driver, invoke, splashGone } = window);
});

after(async () => {
  await window?.close();
});

test("the window's main view loads through the program's own bridge", { timeout: 90_000 }, async () => {
  assert.equal(await driver.getTitle(), "Hollowmere");
  assert.match(await driver.getCurrentUrl(), /^hollowmere:\/\/localhost\//);
  // The lists only load with the token that get_auth_token answers.
  const previews = await driver.wait(located(By.xpath("//*[@role='tab'][.='Previews']")), 40_000);
  assert.equal((await driver.findElements(By.css("[role=alert]"))).length, 0, "no strip: the service answers");

  const auth = await invoke("get_auth_token", {});
  assert.equal(auth.ok, true);
  assert.equal(auth.value.port, SERVICE_PORT);
  assert.equal(auth.value.token, JSON.parse(readFileSync(join(data, "auth.json"), "utf8")).token);

  await splashGone();
  await previews.click();
  await driver.wait(
    located(By.xpath("//*[.='No active previews. Ask your coding agent to run preview.']")),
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
  await driver.wait(located(By.xpath("//*[@role='menuitemradio'][.='简体中文']")), 5_000).click();
  await driver.wait(located(By.xpath("//*[@role='tab'][.='启动']")), 5_000);
  assert.equal(await driver.executeScript("return document.documentElement.lang"), "zh-CN");
  await eventually(() => settings().ui_locale === "zh-CN", { what: "ui_locale in settings.json" });
  assert.doesNotMatch(log(), /Content Security Policy|Refused to/, log());
});
