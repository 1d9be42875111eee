// The first-run wizard in Chromium with the script-bridge stand-in: its
// commands answered here and the installer's events scripted. The service is
// not needed until the page leaves for "/".

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { CHAT_LOCALES, CHAT_PLUGINS, CHAT_REGISTRY, assertChatForm } from "./chat_forms.mjs";
import { PAGE_URL, closeWindows, eventually, openWindow, startPreview } from "./harness.mjs";

let preview;
before(async () => {
  preview = await startPreview();
});
after(async () => {
  await closeWindows();
  await preview?.stop();
});

const PLAN = {
  items: [
    { id: "essentials.node", label: "Node.js", group: "computer", category: "essentials", severity: "required" },
    { id: "essentials.git", label: "Git", group: "computer", category: "essentials", severity: "required" },
    { id: "agents.claude.cli", label: "Claude Code", group: "agents", category: "agents", severity: "required" },
  ],
  itemIds: ["essentials.node", "essentials.git", "agents.claude.cli"],
};
const SCANNED = [
  { id: "essentials.node", label: "Node.js", group: "computer", category: "essentials", status: "missing", actions: ["install"] },
  { id: "essentials.git", label: "Git", group: "computer", category: "essentials", status: "missing", actions: ["install"], manualUrl: "javascript:alert(1)" },
  { id: "agents.claude.cli", label: "Claude Code", group: "agents", category: "agents", status: "ok", actions: [], version: "2.0.0" },
];

function answers() {
  return async (name) => {
    switch (name) {
      case "get_settings":
        return { ui_locale: "en" };
      case "list_agents":
        return [
          { id: "claude", display_name: "Claude Code" },
          { id: "opencode", display_name: "OpenCode" },
          { id: "direct", display_name: "Direct", direct_only: true },
        ];
      case "list_tunnels":
        return [
          { id: "none", display_name: "None" },
          { id: "cloudflare", display_name: "Cloudflare" },
        ];
      case "list_channel_plugins":
      case "list_plugin_registry":
        return [];
      case "dadudari_manifest":
        return { sources: { global: { label: "Global" }, cn: { label: "China mirror" } } };
      case "scan_agent_install_status":
        return [{ id: "agents.claude.cli", label: "Claude Code", status: "ok", version: "2.0.0", actions: [] }];
      case "check_agent_updates":
        return [{ id: "agents.claude.cli", label: "Claude Code", status: "ok", version: "2.0.0", actions: [], message: "Already up to date" }];
      case "scan_tunnel_status":
        return [{ id: "tunnels.cloudflare.binary", label: "cloudflared", status: "missing", actions: ["install"] }];
      case "dadudari_plan":
        return PLAN;
      case "dadudari_scan":
        return { plan: PLAN, reports: SCANNED };
      case "save_settings":
        return { settings: {}, revision: 2 };
      default:
        return null;
    }
  };
}

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__hmScripted.emit(e, p), [event, payload]);
const listeners = (page, event) => page.evaluate((e) => window.__hmScripted.count(e), event);
const message = (page, id) => page.locator(`[data-report="${id}"] [data-message]`).textContent();

test("the wizard walks its steps, runs the installer by its events and launches", { timeout: 120_000 }, async () => {
  const window = await openWindow({ answer: answers() });
  const { page, calls } = window;
  const named = (name) => calls.filter((call) => call.name === name);
  const primary = page.locator("[data-primary]");
  try {
    await page.goto(`${PAGE_URL}onboarding`);

    // Detected claude and opencode: only claude is selected.
    await page.locator('[data-agent="claude"]').waitFor({ timeout: 20_000 });
    assert.equal(await page.locator('[data-agent="claude"] input').isChecked(), true);
    await page.getByText("More Coding Agents").click();
    assert.equal(await page.locator('[data-agent="opencode"] input').isChecked(), false);
    assert.equal(await page.locator('[data-agent="direct"]').count(), 0, "direct-only agents are not listed");
    await eventually(async () => (await page.locator('[data-agent="claude"]').textContent()).includes("Already up to date"), {
      what: "the agent's update check",
    });
    assert.deepEqual(named("scan_agent_install_status")[0].args.choices.agents.sort(), ["claude", "opencode"]);

    await primary.click();
    await page.getByText("No channel plugins are available.").waitFor();
    await primary.click();
    await page.getByText("Allow external access to this computer.").waitFor();
    await eventually(() => named("scan_tunnel_status").length === 1, { what: "the tunnel check" });
    await page.getByRole("button", { name: "Skip", exact: true }).click();

    // Install: the scan, then a run whose events are scripted.
    await page.locator('[data-group="computer"]').waitFor();
    await eventually(async () => (await primary.textContent()) === "Install selected", { what: "Install selected" });
    assert.equal(await listeners(page, "dadudari-progress"), 0, "the scan's listener went with it");
    const scans = named("dadudari_scan").length;
    await primary.click();
    await eventually(() => named("start_dadudari_install").length === 1, { what: "the run's start" });
    const first = named("start_dadudari_install")[0].args;
    assert.equal(first.choices.tunnel, "none");
    assert.equal(await message(page, "essentials.git"), "Queued for install");

    // Another run's end changes nothing.
    await emit(page, "dadudari-complete", { runId: "another-run", status: "complete" });
    assert.equal(await primary.textContent(), "Installing...");
    assert.equal(await message(page, "essentials.git"), "Queued for install");
    // The run reports one item and completes: the other was not reported.
    await emit(page, "dadudari-progress", { runId: first.runId, id: "essentials.node", status: "ok", message: "Installed Node.js" });
    await emit(page, "dadudari-complete", { runId: first.runId, status: "complete" });
    await eventually(async () => (await message(page, "essentials.git")) === "Install result was not reported", {
      what: "the unreported item",
    });
    assert.equal(await message(page, "essentials.node"), "Installed Node.js");
    assert.equal(await listeners(page, "dadudari-complete"), 0);
    // A failure looks unlike an install that worked, in its row and its group.
    const tone = (at) => page.locator(`${at} [data-tone]`).first().getAttribute("data-tone");
    assert.equal(await tone('[data-report="essentials.node"]'), "done");
    assert.equal(await tone('[data-report="essentials.git"]'), "failed");
    assert.equal(await tone('[data-group="computer"]'), "failed");
    // An installer's link other than http(s) is not handed on.
    await page.locator('[data-group="computer"] summary').click();
    await page.locator('[data-report="essentials.git"]').getByText("Open link").click();
    assert.equal(named("open_external_url").length, 0);

    // A completed run moves on.
    assert.equal(await primary.textContent(), "Continue");

    // A toolchain mode change clears the reports and scans again; a run then
    // cancelled leaves its queued items "Cancelled". Then back to "managed",
    // the path a first run starts on.
    const setMode = async (mode, count) => {
      if ((await page.locator("[data-setup-options][aria-expanded=true]").count()) === 0)
        await page.locator("[data-setup-options]").click();
      await page.getByLabel("Install Path").selectOption(mode);
      await eventually(() => named("dadudari_scan").length === scans + count, { what: `the scan after ${mode}` });
      assert.equal(named("dadudari_scan").at(-1).args.choices.toolchainMode, mode);
      await eventually(async () => (await message(page, "essentials.node")) !== "Installed Node.js", { what: "cleared reports" });
      await eventually(async () => (await primary.textContent()) === "Install selected", { what: `Install selected (${mode})` });
    };
    await setMode("system", 1);
    // The pop-over closes on Escape, and on a click outside.
    await page.keyboard.press("Escape");
    await page.locator("[data-setup-options][aria-expanded=false]").waitFor();
    assert.equal(await page.locator("[data-setup-options-panel]").count(), 0);
    await primary.click();
    await eventually(() => named("start_dadudari_install").length === 2, { what: "the second run" });
    assert.equal(named("start_dadudari_install")[1].args.choices.toolchainMode, "system");
    await page.getByRole("button", { name: "Cancel", exact: true }).click();
    await eventually(() => named("cancel_dadudari_install").length === 1, { what: "the cancel" });
    await eventually(async () => (await message(page, "essentials.git")) === "Cancelled", { what: "Cancelled" });
    assert.equal(await message(page, "essentials.node"), "Cancelled");
    await setMode("managed", 2);
    await page.mouse.click(5, 300);
    await page.locator("[data-setup-options][aria-expanded=false]").waitFor();
    await primary.click();
    await eventually(() => named("start_dadudari_install").length === 3, { what: "the third run" });
    const third = named("start_dadudari_install")[2].args;
    // After the resets, each event has one listener: each is handled once.
    assert.equal(await listeners(page, "dadudari-progress"), 1);
    assert.equal(await listeners(page, "dadudari-complete"), 1);
    await emit(page, "dadudari-progress", { runId: third.runId, id: "essentials.git", status: "ok", message: "Installed Git" });
    await emit(page, "dadudari-progress", { runId: third.runId, id: "essentials.node", status: "ok", message: "Installed Node.js" });
    // Every plan item final: the run ends here.
    await eventually(async () => (await primary.textContent()) === "Continue", { what: "Continue after the run" });
    assert.equal(await listeners(page, "dadudari-progress"), 0);

    // Configure, then Launch Hollowmere.
    // The chosen agent has no profile that serves it: it is told how to start
    // rather than that it can.
    await primary.click();
    await page.locator('[data-agent-need="claude"]').waitFor();
    assert.equal(await page.locator('[data-agent-need="claude"]').textContent(), "Claude Code: sign in with its own login, or choose a model profile");
    assert.equal(await page.getByText("The selected setup can launch now.").count(), 0);
    await primary.click();
    await eventually(() => new URL(page.url()).pathname === "/", { what: "the main view" });
    const saved = named("save_settings");
    assert.equal(saved.length, 1);
    assert.deepEqual(saved[0].args.patch, [
      { op: "add", path: "/enabled_agents", value: ["claude"] },
      { op: "add", path: "/dadudari", value: { source: "global", toolchain_mode: "managed", portable_toolchain: false, shell_path: false } },
    ]);
    const order = calls.map((call) => call.name);
    assert.ok(order.indexOf("save_settings") < order.indexOf("finish_onboarding"), order.join(","));
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

test("a messaging app chosen on IM is configured on Config and saved with the launch; a failed finish keeps Config", { timeout: 120_000 }, async () => {
  const base = answers();
  let finishes = 0;
  const window = await openWindow({
    answer: async (name, args) => {
      if (name === "get_settings")
        return { onboarded: true, enabled_agents: ["claude"], channels: { legacychat: { kept: "yes" } }, tunnel: { provider: "ngrok", ngrok: { auth_token: "planted-ngrok-77" } } };
      if (name === "list_tunnels") return [{ id: "none", display_name: "None" }, { id: "ngrok", display_name: "Ngrok" }];
      if (name === "list_plugin_registry") return [{ id: "testchat", name: "Test chat", description: "A chat for tests." }];
      if (name === "list_channel_plugins")
        return [{ id: "testchat", version: "0.1.0", entry: "index.mjs", configSchema: { properties: { bot_token: {}, mode: { default: "poll", hidden: true } } } }];
      if (name === "dadudari_scan") return { plan: { items: [], itemIds: [] }, reports: [] };
      if (name === "finish_onboarding" && ++finishes === 1) throw new Error("the service did not restart");
      return base(name, args);
    },
  });
  const { page, calls } = window;
  const primary = page.locator("[data-primary]");
  try {
    await page.goto(`${PAGE_URL}onboarding`);
    await page.locator('[data-agent="claude"]').waitFor({ timeout: 20_000 });
    await primary.click();
    await page.locator('[data-channel="testchat"] input').check();
    await primary.click();
    // The saved ngrok tunnel is restored on a re-run.
    assert.equal(await page.locator('[data-provider="ngrok"]').getAttribute("aria-checked"), "true");
    await page.locator('[data-provider="none"]').click();
    await primary.click();
    await eventually(async () => (await primary.textContent()) === "Continue", { what: "Continue on Install" });
    await primary.click();
    await page.getByText("Finish credentials and sign-in for selected messaging apps.").waitFor();
    await page.getByLabel("Bot Token").fill("planted-bot-5521");
    await primary.click();
    await page.getByText("the service did not restart").waitFor();
    assert.equal(await primary.isEnabled(), true);
    assert.equal(new URL(page.url()).pathname, "/onboarding");
    await primary.click();
    await eventually(() => new URL(page.url()).pathname === "/", { what: "the main view" });
    const patch = calls.filter((call) => call.name === "save_settings").at(-1).args.patch;
    const channels = patch.find((op) => op.path === "/channels/testchat");
    assert.deepEqual(channels, {
      op: "add",
      path: "/channels/testchat",
      value: { bot_token: "planted-bot-5521", mode: "poll", verbose: { show_thinking: false, show_tool_use: false } },
    });
    assert.ok(patch.some((op) => op.op === "remove" && op.path === "/tunnel"), JSON.stringify(patch));
    assert.equal(patch.some((op) => op.path.startsWith("/channels/legacychat")), false);
    for (const secret of ["planted-bot-5521", "planted-ngrok-77"])
      assert.deepEqual(window.consoleLines.filter((line) => line.includes(secret)), [], "a key on the console");
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

// The set-up forms are the Settings dialog's; their texts come with them.
test("in Simplified Chinese the Config step's set-up forms are in Chinese too", { timeout: 120_000 }, async () => {
  const base = answers();
  const window = await openWindow({
    answer: async (name, args) => {
      if (name === "get_settings") return { ui_locale: "zh-CN", enabled_agents: ["claude"] };
      if (name === "list_tunnels") return [{ id: "none", display_name: "None" }, { id: "ngrok", display_name: "Ngrok" }];
      if (name === "list_plugin_registry") return [{ id: "testchat", name: "Test chat", description: "A chat for tests.", github: "https://github.com/example/testchat" }];
      if (name === "list_channel_plugins")
        return [{ id: "testchat", version: "0.1.0", entry: "index.mjs", configSchema: { properties: { bot_token: {} } } }];
      if (name === "dadudari_scan") return { plan: { items: [], itemIds: [] }, reports: [] };
      if (name === "scan_tunnel_status") return [];
      return base(name, args);
    },
  });
  const { page } = window;
  const primary = page.locator("[data-primary]");
  try {
    await page.addInitScript(() => window.localStorage.setItem("hollowmere.locale", "zh-CN"));
    await page.goto(`${PAGE_URL}onboarding`);
    await page.locator('[data-agent="claude"]').waitFor({ timeout: 20_000 });
    await primary.click();
    await page.locator('[data-channel="testchat"] input').check();
    await primary.click();
    await page.locator('[data-provider="ngrok"]').click();
    await primary.click();
    await eventually(async () => (await primary.textContent()) === "继续", { what: "Continue on Install" });
    await primary.click();
    await page.getByText("域名（可选）").first().waitFor({ timeout: 15_000 });
    const text = await page.locator("body").textContent();
    for (const english of ["Auth Token", "Domain (optional)", "View on GitHub"])
      assert.ok(!text.includes(english), `"${english}" is shown in English`);
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

test("the Config step shows the Telegram, Discord and Slack forms, labelled in each language, tokens masked", { timeout: 120_000 }, async () => {
  const base = answers();
  for (const { locale, chinese, words } of CHAT_LOCALES) {
    const window = await openWindow({
      answer: async (name, args) => {
        if (name === "get_settings") return { ui_locale: locale, enabled_agents: ["claude"] };
        if (name === "list_plugin_registry") return CHAT_REGISTRY;
        if (name === "list_channel_plugins") return CHAT_PLUGINS;
        if (name === "dadudari_scan") return { plan: { items: [], itemIds: [] }, reports: [] };
        return base(name, args);
      },
    });
    const { page } = window;
    const primary = page.locator("[data-primary]");
    try {
      await page.addInitScript((chosen) => window.localStorage.setItem("hollowmere.locale", chosen), locale);
      await page.goto(`${PAGE_URL}onboarding`);
      await page.locator('[data-agent="claude"]').waitFor({ timeout: 20_000 });
      await primary.click();
      for (const plugin of CHAT_PLUGINS) await page.locator(`[data-channel="${plugin.id}"] input`).check();
      await primary.click();
      await page.locator('[data-provider="none"]').click();
      await primary.click();
      await eventually(async () => (await primary.textContent()) === words.next, { what: "Continue on Install" });
      await primary.click();
      await page.getByText(words.config).waitFor({ timeout: 15_000 });
      for (const plugin of CHAT_PLUGINS) await assertChatForm(page.locator(`[data-plugin="${plugin.id}"]`), plugin, chinese);
      assert.deepEqual(window.problems, []);
    } finally {
      await window.close();
    }
  }
});
