// The Remote and Local API pages in the real window, on the program's own
// bridge and service: the test chat plug-in installed and configured (its
// script sends one message as soon as it is up), Gemini CLI played by the
// scripted agent, a stand-in `tailscale` that asks for Funnel approval, and a
// stand-in browser as the http handler. Screenshots go to HM_SCREENSHOTS
// when it is set.
//
// Environment: HM_AUTOMATION_BIN; a display and a session bus.

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { SERVICE_PORT, eventually, removeWindowFolder } from "../browser/harness.mjs";
import {
  APPROVAL_URL,
  FUNNEL_URL,
  PROFILE_ID,
  SEND_FILE,
  chatScript,
  writeGeminiProfile,
  writeStandIns,
} from "../browser/stand_ins.mjs";
import { located, startWindow } from "./session.mjs";

const REPLY = "HM_LOCAL_API_OK from the scripted agent";
const root = realpathSync(mkdtempSync(join(tmpdir(), "hm-remote-")));
const data = join(root, "data");
const home = join(root, "home");
const runtime = join(root, "run");
const workspace = join(root, "ws");
let stand;
let session;
let driver;

const settings = () => JSON.parse(readFileSync(join(data, "settings.json"), "utf8"));
const auth = () => JSON.parse(readFileSync(join(data, "auth.json"), "utf8"));
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};
const pluginPid = () => {
  try {
    return JSON.parse(readFileSync(join(stand.pluginState, "start.json"), "utf8")).pid;
  } catch {
    return null;
  }
};

async function service(path, options = {}) {
  const response = await fetch(`http://127.0.0.1:${SERVICE_PORT}/hm${path}`, {
    ...options,
    headers: { Authorization: `Bearer ${auth().token}`, ...options.headers },
  });
  return response;
}

const byText = (text) => By.xpath(`//*[normalize-space(.)=${JSON.stringify(text)}]`);
const button = (text) => By.xpath(`//button[normalize-space(.)=${JSON.stringify(text)}]`);
const inPane = (pane, testId) => `[data-testid=${pane}] [data-testid=${testId}]`;
// Read in the page, so that an element React replaces meanwhile is no error.
async function textOf(selector) {
  const text = await driver.executeScript("return document.querySelector(arguments[0])?.textContent ?? null", selector);
  return text === null ? null : text.trim();
}
const bodyText = () => driver.executeScript("return document.body.innerText");
async function waitText(locator, text, ms = 30_000) {
  try {
    await driver.wait(async () => (await textOf(locator)) === text, ms);
  } catch (error) {
    const body = await bodyText();
    throw new Error(`${text} at ${locator}: shows ${await textOf(locator)}\n${body}\n${session.log().slice(-3000)}`, {
      cause: error,
    });
  }
}
async function screenshot(name) {
  const folder = process.env.HM_SCREENSHOTS;
  if (!folder) return;
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, `${name}.png`), Buffer.from(await driver.takeScreenshot(), "base64"));
}

before(async () => {
  for (const folder of [data, home, runtime, workspace]) mkdirSync(folder, { recursive: true, mode: 0o700 });
  stand = writeStandIns(root, { home, data, reply: REPLY });
  writeGeminiProfile(data);
  // The plug-in's first start sends its message.
  mkdirSync(stand.pluginState, { recursive: true });
  writeFileSync(join(stand.pluginState, SEND_FILE), "");
  writeFileSync(
    join(data, "settings.json"),
    JSON.stringify({
      onboarded: true,
      enabled_agents: ["gemini", "codex"],
      default_agent: "gemini",
      default_workspace: workspace,
      dadudari: { toolchain_mode: "system" },
      channels: { testchat: { script: chatScript("hello from the chat") } },
      tunnel: { provider: "tailscale" },
      local_agent_api: { enabled: true, agents: ["gemini"] },
    }),
  );
  session = await startWindow({
    folders: { data, home },
    env: () => ({
      XDG_RUNTIME_DIR: runtime,
      XDG_DATA_HOME: join(home, ".local/share"),
      XDG_CONFIG_HOME: join(home, ".config"),
      ...stand.env,
    }),
  });
  driver = session.driver;
  await driver.wait(located(By.xpath("//*[@role='tab'][.='Remote']")), 40_000);
  await session.splashGone();
});

after(async () => {
  await session?.close();
  removeWindowFolder(root);
});

test("the messaging app runs, stops, starts, shows its session and saves its agent", { timeout: 240_000 }, async () => {
  await driver.findElement(By.xpath("//*[@role='tab'][.='Remote']")).click();
  const row = By.css("[data-testid=channel-row][data-channel=testchat]");
  await driver.wait(located(row), 30_000);
  await waitText(inPane("channel-detail-pane", "state"), "Running");
  const listed = await (await service("/api/channels")).json();
  const version = listed.find((entry) => entry.instance_id === "testchat").version;
  assert.ok(version, JSON.stringify(listed));
  assert.equal(await textOf(inPane("channel-detail-pane", "channel-version")), `v${version}`);

  // The plug-in's message started Gemini's runtime on its route.
  try {
    await driver.wait(located(By.css("[data-testid=active-sessions] [data-testid=runtime-row]")), 60_000);
  } catch (error) {
    const runtime = await (await service("/api/agents/runtime")).json();
    throw new Error(`no session row: ${JSON.stringify(runtime)}\n${session.log().slice(-3000)}`, { cause: error });
  }
  // The row and the service's list are read apart, and the turn may end in
  // between: the row is read until it shows what the list says at that time.
  let sessionRow = "";
  let expected = "";
  let runtime;
  await driver
    .wait(async () => {
      sessionRow = await driver.executeScript(
        "return document.querySelector('[data-testid=active-sessions] [data-testid=runtime-row]').textContent",
      );
      runtime = (await (await service("/api/agents/runtime")).json()).find((e) => e.channel_kind === "testchat");
      if (!runtime) return false;
      const where = runtime.workspace.split("/").filter(Boolean).pop();
      const state = runtime.busy ? "Busy" : "Idle";
      const title = runtime.agent_title ?? runtime.agent_name ?? runtime.cli_kind;
      expected = `${title}${runtime.session_id.slice(0, 10)} · ${where}${state}`;
      return sessionRow === expected;
    }, 30_000)
    .catch(() => {});
  assert.ok(runtime, sessionRow);
  assert.equal(sessionRow, expected);

  // Its later starts send nothing (codex, saved below, is not installed here).
  rmSync(join(stand.pluginState, SEND_FILE));
  const first = pluginPid();
  assert.ok(first && alive(first), "the plug-in runs");
  const toggle = By.css("[data-testid=channel-detail-pane] button[role=switch]");
  await driver.findElement(toggle).click();
  await waitText(inPane("channel-detail-pane", "state"), "Stopped");
  await eventually(() => !alive(first), { what: "the plug-in's process to end" });
  await driver.findElement(toggle).click();
  await waitText(inPane("channel-detail-pane", "state"), "Running");
  await eventually(() => pluginPid() !== first && alive(pluginPid()), { what: "a new plug-in process" });

  await screenshot("remote-channel");
  const agent = await driver.findElement(By.xpath("//label[span[.='Agent']]/select"));
  await agent.findElement(By.css("option[value=codex]")).click();
  await driver.findElement(By.css("[data-testid=channel-detail-pane]")).findElement(button("Save")).click();
  await waitText("[data-testid=notice]", "Remote defaults saved.");
  assert.equal(settings().remote.channels.testchat.agent_id, "codex");
  assert.equal(settings().remote.channels.testchat.profile_id, undefined, "the profile still follows");

});

test("the tunnel asks for approval, runs, opens through a forwarding page and stops", { timeout: 120_000 }, async () => {
  const tunnelRow = By.css("[data-testid=tunnel-row][data-provider=tailscale] button");
  await driver.wait(located(tunnelRow), 30_000);
  await driver.findElement(tunnelRow).click();
  await waitText(inPane("tunnel-detail-pane", "state"), "Action required");
  await driver.findElement(button("Enable Funnel")).click();
  await eventually(() => stand.opened().includes(APPROVAL_URL), { what: "the approval URL opened" });

  stand.approve();
  await waitText(inPane("tunnel-detail-pane", "state"), "Running");
  await screenshot("remote-tunnel");
  const before = stand.opened().length;
  await driver.findElement(button("Open")).click();
  await eventually(() => stand.opened().length > before && stand.page().includes("token="), {
    what: "the forwarding page",
  });
  const line = stand.opened().at(-1);
  assert.match(line, /^(file:\/\/)?\/.*\/hollowmere\/open\/open-[0-9a-f]+\.html$/, line);
  const token = auth().token;
  assert.ok(stand.page().includes(`${FUNNEL_URL}?token=${encodeURIComponent(token)}`), stand.page());
  for (const opened of stand.opened()) assert.ok(!opened.includes(token), `no token on a command line: ${opened}`);

  await driver.findElement(button("Stop")).click();
  await driver.wait(located(byText("No tunnel running")), 30_000);
  assert.deepEqual(await (await service("/api/tunnels")).json(), []);
});

test("the default agent is saved", { timeout: 60_000 }, async () => {
  await driver.findElement(By.css("[data-testid=default-agent]")).click();
  await driver.wait(located(By.xpath("//label[normalize-space(.)='Codex CLI' or normalize-space(.)='Codex']/input")), 5_000).click();
  await driver.findElement(By.xpath("//fieldset[legend[.='Profile']]//label[normalize-space(.)='Direct']/input")).click();
  await driver.findElement(By.xpath("//*[@role='dialog']//button[normalize-space(.)='Save']")).click();
  await waitText("[data-testid=notice]", "Default agent saved.");
  assert.equal(settings().launcher.default_agent, "codex");
  assert.equal(settings().launcher.default_profile_id, undefined);
});

test("the Local API page answers a test message and renews its key", { timeout: 150_000 }, async () => {
  await driver.findElement(By.xpath("//*[@role='tab'][.='Local API']")).click();
  // Saving codex as the default made it the selected agent.
  await driver.wait(located(button("Gemini CLI")), 30_000).click();
  // Direct comes first; the service serves managed profiles only.
  const route = By.css(`[data-route="gemini:${PROFILE_ID}"]`);
  try {
    await driver.wait(located(route), 30_000);
  } catch (error) {
    const profiles = await session.invoke("profiles_list", {});
    const body = await bodyText();
    const prefs = await session.invoke("launcher_get_preferences", {});
    throw new Error(`no route for the profile: ${JSON.stringify(profiles)}\n${JSON.stringify(prefs)}\n${body}`, {
      cause: error,
    });
  }
  await driver.findElement(route).click();
  try {
    await driver.wait(located(By.css("[data-testid=models] button")), 60_000);
  } catch (error) {
    const fallback = await textOf("[data-testid=models-fallback]");
    const direct = await fetch(`http://127.0.0.1:${SERVICE_PORT}/hm/local-agent/gemini/${PROFILE_ID}/v1/models`, {
      headers: { "x-api-key": auth().agent_token, "x-hollowmere-cwd": workspace },
    });
    throw new Error(`no models (${fallback}); the route answers ${direct.status} ${await direct.text()}\n${session.log().slice(-3000)}`, {
      cause: error,
    });
  }
  await driver.findElement(button("Send test")).click();
  await waitText("[data-testid=result-status]", "HTTP 200", 60_000);
  assert.equal(await textOf("[data-testid=result-text]"), REPLY);
  await driver.executeScript("document.querySelector('[data-testid=result]').scrollIntoView({ block: 'end' })");
  await screenshot("local-api-reply");

  const old = auth().agent_token;
  const shown = await textOf("[data-testid=api-key]");
  assert.ok(!shown.includes(old.slice(4, -4)), "the key is masked");
  await driver.findElement(button("Generate a new API key")).click();
  await driver.findElement(By.css("[role=alertdialog]")).findElement(button("Generate")).click();
  await eventually(() => auth().agent_token !== old, { what: "a new key in auth.json" });
  const fresh = auth().agent_token;
  let seen = null;
  try {
    await driver.wait(async () => {
      seen = await textOf("[data-testid=api-key]");
      return seen !== shown && seen.startsWith(fresh.slice(0, 4)) && seen.endsWith(fresh.slice(-4));
    }, 10_000);
  } catch (error) {
    const body = await bodyText();
    throw new Error(`the key shows ${seen} (was ${shown}; new ${fresh.length} characters)\n${body}`, { cause: error });
  }
  const answer = await session.invoke("get_local_agent_api_token", {});
  assert.equal(answer.value.token, fresh);
  const models = (key) =>
    fetch(`http://127.0.0.1:${SERVICE_PORT}/hm/local-agent/gemini/${PROFILE_ID}/v1/models`, {
      headers: { "x-api-key": key, "x-hollowmere-cwd": workspace },
    });
  assert.equal((await models(old)).status, 401);
  assert.equal((await models(fresh)).status, 200);
  assert.doesNotMatch(session.log(), /Content Security Policy|Refused to/);
});
