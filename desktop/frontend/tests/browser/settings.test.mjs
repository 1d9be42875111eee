// The Settings dialog in Chromium against the real service: each tab's apply
// saves a patch of its own keys and has the service take it up (the reload
// and channel-sync routes are the service's own; the script bridge, and so
// `save_settings` and `restart_services`, is the harness's stand-in), the
// messaging-app sign-in, the plug-in update notice, and no key on the console.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { CHAT_LOCALES, CHAT_PLUGINS, CHAT_REGISTRY, assertChatForm } from "./chat_forms.mjs";
import { Desktop, PAGE_URL, SERVICE_PORT, applyPatch, callsOf, closeWindows, eventually, openWindow, startPreview } from "./harness.mjs";

const PLANTED_KEY = "planted-exa-key-7f3c1d";
const PLANTED_TOKEN = "planted-bot-token-91ab";
const PLANTED_NGROK = "planted-ngrok-token-55e2";

let preview;
let desktop;
before(async () => {
  preview = await startPreview();
  desktop = new Desktop();
  await desktop.start();
});
after(async () => {
  await desktop?.dispose();
  await closeWindows();
  await preview?.stop();
});

const REGISTRY = [
  { id: "testchat", name: "Test chat", description: "A chat for tests.", github: "https://github.com/example/testchat" },
  { id: "otherchat", name: "Other chat", description: "Not installed.", github: "https://github.com/example/otherchat" },
  { id: "pairchat", name: "Pair chat", description: "Signs in by phone.", github: "https://github.com/example/pairchat" },
];
const INSTALLED = [
  {
    id: "testchat",
    version: "0.1.0",
    entry: "index.mjs",
    configSchema: {
      properties: { bot_token: { description: "Bot token" }, account_id: {}, app_secret: {}, mode: { default: "poll" } },
      required: ["bot_token"],
    },
    capabilities: { auth: { methods: ["qrcode_login", "pairing_code"] } },
  },
  {
    id: "pairchat",
    version: "1.0.0",
    entry: "index.mjs",
    configSchema: { properties: { account_id: {} } },
    capabilities: { auth: { methods: ["pairing_code", "qrcode_login"] } },
  },
];
const MANAGED = [
  { id: "testchat", kind: "channel", category: "im", name: "Test chat", installed: true, version: "0.1.0", latestVersion: "0.2.0", status: "outdated", installable: true, source: "user" },
  { id: "exa-search", kind: "search", category: "search", name: "Exa search", installed: true, version: "1.0.0", latestVersion: "1.0.0", status: "ok", installable: true, source: "user" },
  { id: "codex-acp", kind: "acp", category: "acp", name: "Codex ACP", installed: false, status: "missing", installable: true },
];
const PROFILES = [
  {
    id: "vision",
    label: "Vision key",
    authMode: "api_key",
    apiTypeModelOptions: { anthropic: [{ id: "claude-eye", capabilities: { content: { image_input: true } } }] },
  },
];

// The stand-in bridge over a settings document of the test's; `extra`
// answers the commands a test steers itself.
function backend(initial, extra = {}) {
  const state = { settings: structuredClone(initial), saves: [] };
  const answer = async (name, args) => {
    if (extra[name]) return extra[name](args);
    switch (name) {
      case "get_auth_token":
        return { token: desktop.token() };
      case "get_settings":
        return state.settings;
      case "save_settings":
        if (state.failNext) {
          state.failNext = false;
          throw new Error("disk full");
        }
        state.saves.push(args.patch);
        state.settings = applyPatch(state.settings, args.patch);
        return { settings: state.settings, revision: state.saves.length + 1 };
      case "list_agents":
        return [
          { id: "hollowmere", display_name: "Hollowmere", built_in: true },
          { id: "codex", display_name: "Codex" },
          { id: "claude", display_name: "Claude Code" },
          { id: "gemini", display_name: "Gemini CLI" },
        ];
      case "list_plugin_registry":
        return REGISTRY;
      case "list_channel_plugins":
        return INSTALLED;
      case "list_tunnels":
        return [
          { id: "ngrok", display_name: "Ngrok" },
          { id: "none", display_name: "None" },
          { id: "cloudflare", display_name: "Cloudflare" },
        ];
      case "list_managed_plugins":
      case "refresh_managed_plugins":
        return MANAGED;
      case "profiles_list":
        return PROFILES;
      case "restart_services":
      case "launcher_get_preferences":
        return name === "restart_services" ? null : { defaultAgent: "claude", enabledAgents: [], defaultProfiles: {} };
      case "pick":
        return "/tmp/hm-chosen-workspace";
      case "plugin_auth_cancel":
        return null;
      default:
        throw new Error(`${name} is not available yet`);
    }
  };
  return { state, answer };
}

async function openSettings(window) {
  const { page } = window;
  await page.goto(PAGE_URL);
  await page.getByRole("button", { name: "Settings", exact: true }).waitFor({ timeout: 30_000 });
  await page.locator("#splash").waitFor({ state: "detached", timeout: 15_000 });
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText("Auth Token").waitFor({ timeout: 15_000 });
  return dialog;
}

const posts = (window, path) => window.requests.filter((r) => r.method === "POST" && r.path === path);

// Every operation of a patch lies under one of the tab's own keys.
function assertUnder(patch, prefixes, what) {
  assert.ok(patch.length > 0, `${what}: an empty patch`);
  for (const op of patch)
    assert.ok(
      prefixes.some((p) => op.path === p || op.path.startsWith(`${p}/`)),
      `${what}: ${op.path} is not under ${prefixes.join(", ")}`,
    );
}

const SETTINGS = {
  onboarded: true,
  ui_locale: "en",
  enabled_agents: ["codex", "claude", "gemini"],
  dadudari: { source: "npm", toolchain_mode: "system" },
  channels: { testchat: { bot_token: PLANTED_TOKEN }, mystery: { token: "kept" } },
  search_tool: { max_results: 5, sources: { exa: { enabled: true, api_key: PLANTED_KEY } } },
  tunnel: { provider: "cloudflare", cloudflare: { tunnel_token: "cf-old" } },
  launcher: { terminal: "xterm" },
};

test("each tab saves a patch of its own keys, then reloads, syncs or restarts", { timeout: 240_000 }, async () => {
  const { state, answer } = backend(SETTINGS);
  const window = await openWindow({ answer });
  try {
    const dialog = await openSettings(window);
    const tab = (name) => dialog.getByRole("tab", { name, exact: true }).click();
    const applied = async (count, text) => {
      await eventually(() => state.saves.length >= count, { what: `save ${count} (${text})` });
      await dialog.getByText(text).waitFor({ timeout: 15_000 });
      assert.equal(state.saves.length, count, `${text}: ${count} saves`);
      return state.saves[count - 1];
    };
    let restarts = 0;
    const restarted = async () => {
      restarts += 1;
      await eventually(() => callsOf(window, "restart_services").length === restarts, { what: `restart ${restarts}` });
    };
    let reloads = 0;
    const reloaded = async () => {
      reloads += 1;
      await eventually(() => posts(window, "/hm/api/settings/reload").filter((r) => r.status === 200).length === reloads, {
        what: `reload ${reloads}`,
      });
    };

    // General: the toolchain applies at once; the chosen folder too.
    await dialog.getByRole("radio", { name: "Managed" }).click();
    assertUnder(await applied(1, "General settings applied."), ["/dadudari", "/default_workspace"], "General");
    await reloaded();
    assert.equal(state.settings.dadudari.source, "npm");
    await dialog.getByRole("button", { name: "Choose" }).click();
    const picked = await applied(2, "General settings applied.");
    assert.deepEqual(picked, [{ op: "add", path: "/default_workspace", value: "/tmp/hm-chosen-workspace" }]);
    await reloaded();
    assert.equal(await dialog.locator('[data-field="auth-token"]').textContent(), "•".repeat(20) + desktop.token().slice(-4));

    // Agents: the built-in agent has no tile.
    await tab("Agents");
    assert.equal(await dialog.locator("[data-agent]").count(), 3);
    assert.deepEqual(await dialog.locator("[data-agent]").evaluateAll((all) => all.map((e) => e.dataset.agent)), [
      "claude",
      "codex",
      "gemini",
    ]);
    await dialog.locator('[data-agent="gemini"]').uncheck();
    await dialog.getByRole("button", { name: "Apply Agent Settings" }).click();
    assert.deepEqual(await applied(3, "Agent settings applied."), [{ op: "add", path: "/enabled_agents", value: ["claude", "codex"] }]);
    await reloaded();

    // API Bridge: a count beyond the service's bounds, or not whole, is
    // refused with why until retrying indefinitely.
    await tab("API Bridge");
    const bridgeApply = dialog.getByRole("button", { name: "Apply & Restart Services" });
    const problems = () => dialog.locator("[data-field-problem]").allTextContents();
    for (const typed of ["99999999999999999999", "3.5", "-1", "1e3"]) {
      await dialog.getByLabel("Max retries").fill(typed);
      assert.ok(await bridgeApply.isDisabled(), typed);
      assert.deepEqual(await problems(), ["Enter a whole number from 0 to 1000000."], typed);
    }
    await dialog.getByLabel("Delay seconds").fill("86401");
    assert.deepEqual(await problems(), ["Enter a whole number from 0 to 1000000.", "Enter a whole number from 1 to 86400."]);
    await dialog.getByLabel("Delay seconds").fill("86400");
    await dialog.getByText("Retry indefinitely").click();
    assert.ok(await bridgeApply.isEnabled());
    await bridgeApply.click();
    const bridgePatch = await applied(4, "API bridge settings applied.");
    assertUnder(bridgePatch, ["/api_bridge"], "API Bridge");
    assert.equal(state.settings.api_bridge.retry_429.max_retries, null);
    assert.equal(state.settings.api_bridge.retry_429.delay_seconds, 86400);
    assert.deepEqual(await problems(), []);
    await restarted();

    // Web Search: 50 results saved as 20.
    await tab("Web Search");
    await dialog.getByLabel("Max results per source").fill("50");
    await dialog.getByRole("button", { name: "Apply & Restart Services" }).click();
    assertUnder(await applied(5, "Web search settings applied."), ["/search_tool", "/api_bridge"], "Web Search");
    assert.equal(state.settings.search_tool.max_results, 20);
    assert.equal(state.settings.search_tool.sources.exa.api_key, PLANTED_KEY);
    await restarted();

    // Multimodal: only the api_key profile with an image model is offered.
    await tab("Multimodal");
    await dialog.getByRole("switch", { name: "Image understanding" }).click();
    const apply = dialog.getByRole("button", { name: "Apply & Restart Services" });
    assert.ok(await apply.isDisabled());
    await dialog.getByLabel("Profile").selectOption({ label: "Vision key · Anthropic" });
    await dialog.getByLabel("Vision model").selectOption("claude-eye");
    await apply.click();
    assert.deepEqual(await applied(6, "Multimodal settings applied."), [
      { op: "add", path: "/service_side", value: { image_input: { enabled: true, profile_id: "vision", api_type: "anthropic", model: "claude-eye" } } },
    ]);
    await restarted();

    // IM Channel: disabling the plug-in drops its entry, the unknown one stays.
    await tab("IM Channel");
    await dialog.getByRole("switch", { name: "Toggle Test chat" }).click();
    await dialog.getByRole("button", { name: "Apply IM Channel Settings" }).click();
    assert.deepEqual(await applied(7, "IM Channel settings applied."), [{ op: "remove", path: "/channels/testchat" }]);
    assert.deepEqual(state.settings.channels, { mystery: { token: "kept" } });
    await eventually(() => posts(window, "/hm/api/channels/sync").some((r) => r.status === 200), { what: "the channel sync" });

    // Tunnel: ngrok with blank fields, saved without a restart; then "none".
    await tab("Tunnel");
    assert.deepEqual(
      await dialog.getByRole("radio").evaluateAll((all) => all.map((e) => e.textContent)),
      ["None", "Cloudflare", "Ngrok"],
    );
    await dialog.getByRole("radio", { name: "Ngrok" }).click();
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    assert.deepEqual(await applied(8, "Tunnel settings saved."), [
      { op: "add", path: "/tunnel/provider", value: "ngrok" },
      { op: "remove", path: "/tunnel/cloudflare" },
      { op: "add", path: "/tunnel/ngrok", value: {} },
    ]);
    assert.equal(callsOf(window, "restart_services").length, restarts);
    await dialog.getByLabel("Auth Token").fill(PLANTED_NGROK);
    await dialog.getByRole("button", { name: "Save & Restart Services" }).click();
    assertUnder(await applied(9, "Tunnel settings applied."), ["/tunnel"], "Tunnel");
    assert.deepEqual(state.settings.tunnel, { provider: "ngrok", ngrok: { auth_token: PLANTED_NGROK } });
    await restarted();
    await dialog.getByRole("radio", { name: "None" }).click();
    await dialog.getByRole("button", { name: "Save", exact: true }).click();
    assert.deepEqual(await applied(10, "Tunnel settings saved."), [{ op: "remove", path: "/tunnel" }]);

    // Proxy.
    await tab("Proxy");
    await dialog.getByLabel("HTTP proxy URL").fill(" http://127.0.0.1:7890 ");
    await dialog.getByRole("button", { name: "Apply Proxy Settings" }).click();
    assert.deepEqual(await applied(11, "Proxy settings applied."), [
      { op: "add", path: "/proxy", value: { enabled: false, http_proxy: "http://127.0.0.1:7890" } },
    ]);
    await reloaded();

    // A failed save is an error notice; the dialog's copy stays as it was,
    // so the next patch is taken from it.
    state.failNext = true;
    await dialog.getByLabel("Proxy bypass list").fill("localhost");
    await dialog.getByRole("button", { name: "Apply Proxy Settings" }).click();
    await dialog.getByRole("alert").getByText("disk full").waitFor();
    assert.equal(reloads, posts(window, "/hm/api/settings/reload").length);
    await dialog.getByRole("button", { name: "Apply Proxy Settings" }).click();
    assert.deepEqual(await applied(12, "Proxy settings applied."), [{ op: "add", path: "/proxy/no_proxy", value: "localhost" }]);
    await reloaded();
    assert.equal(state.settings.launcher.terminal, "xterm");

    for (const line of window.consoleLines)
      for (const secret of [PLANTED_KEY, PLANTED_TOKEN, PLANTED_NGROK, desktop.token()])
        assert.ok(!line.includes(secret), `a key reached the console: ${line}`);
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

function signInBackend() {
  const starts = [];
  const waits = [];
  const { state, answer } = backend(SETTINGS, {
    plugin_auth_start: (args) => {
      const d = Promise.withResolvers();
      starts.push({ args, ...d });
      return d.promise;
    },
    plugin_auth_wait: (args) => {
      const d = Promise.withResolvers();
      waits.push({ args, ...d });
      return d.promise;
    },
  });
  return { state, answer, starts, waits };
}

async function openIm(window) {
  const dialog = await openSettings(window);
  await dialog.getByRole("tab", { name: "IM Channel", exact: true }).click();
  const card = dialog.locator('[data-plugin="testchat"]');
  await card.getByText("QR Login").waitFor({ timeout: 10_000 });
  return { dialog, card };
}

test("a second sign-in voids the first one's late answer; connected fills bot_token and account_id", { timeout: 120_000 }, async () => {
  const { state, answer, starts, waits } = signInBackend();
  const window = await openWindow({ answer });
  try {
    const { dialog, card } = await openIm(window);
    // Labels and masking from the schema.
    assert.equal(await card.getByLabel("App Secret").getAttribute("type"), "password");
    assert.equal(await card.getByLabel("Bot token *").getAttribute("type"), "password");
    assert.equal(await card.getByLabel("Account Id").getAttribute("type"), null);
    assert.equal(await card.getByLabel("Mode").inputValue(), "poll");

    await card.getByRole("button", { name: "Connect" }).click();
    await eventually(() => starts.length === 1, { what: "the first start" });
    assert.deepEqual(starts[0].args, {
      request: { pluginId: "testchat", params: { bot_token: PLANTED_TOKEN, account_id: "", app_secret: "", mode: "poll" } },
    });
    starts[0].resolve({ qrcodeUrl: "https://login.example/qr/first", sessionKey: "s1" });
    await eventually(() => waits.length === 1, { what: "the first wait" });
    assert.deepEqual(waits[0].args, { request: { pluginId: "testchat", params: { sessionKey: "s1", timeoutMs: 480000 } } });
    await card.locator("svg title", { hasText: "QR code" }).waitFor({ state: "attached" });
    await card.getByRole("button", { name: "Cancel" }).click();
    await eventually(() => callsOf(window, "plugin_auth_cancel").length === 1, { what: "the cancel" });
    await card.getByText("Cancelled.").waitFor();

    await card.getByRole("button", { name: "Connect" }).click();
    await eventually(() => starts.length === 2, { what: "the second start" });
    // The first attempt's wait answers late: nothing changes.
    waits[0].resolve({ connected: true, message: "late", botToken: "late-token", accountId: "late-account" });
    await new Promise((done) => setTimeout(done, 500));
    assert.equal(await card.getByRole("button", { name: "Waiting…" }).count(), 1);
    assert.equal(await card.getByLabel("Account Id").inputValue(), "");
    starts[1].resolve({ qrcodeUrl: "https://login.example/qr/second", sessionKey: "s2" });
    await eventually(() => waits.length === 2, { what: "the second wait" });
    waits[1].resolve({ connected: true, botToken: "fresh-token", accountId: "acct-2" });
    await card.getByText("Connected successfully.").waitFor();
    assert.equal(await card.getByLabel("Bot token *").inputValue(), "fresh-token");
    assert.equal(await card.getByLabel("Account Id").inputValue(), "acct-2");
    assert.equal(await card.getByRole("button", { name: "Reconnect" }).count(), 1);
    // The QR was drawn from its text, never fetched.
    assert.ok(!window.requests.some((r) => r.path.includes("/qr/")));

    await dialog.getByRole("button", { name: "Apply IM Channel Settings" }).click();
    await dialog.getByText("IM Channel settings applied.").waitFor();
    assert.deepEqual(state.settings.channels.testchat, {
      bot_token: "fresh-token",
      account_id: "acct-2",
      mode: "poll",
      verbose: { show_thinking: false, show_tool_use: false },
    });
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

test("a QR start without qrcodeUrl shows the error and never waits; closing while waiting cancels", { timeout: 120_000 }, async () => {
  const { answer, starts, waits } = signInBackend();
  const window = await openWindow({ answer });
  try {
    const { dialog, card } = await openIm(window);
    await card.getByRole("button", { name: "Connect" }).click();
    await eventually(() => starts.length === 1, { what: "the start" });
    starts[0].resolve({ message: "The app refused the login." });
    await card.getByRole("alert").getByText("The app refused the login.").waitFor();
    await new Promise((done) => setTimeout(done, 300));
    assert.equal(waits.length, 0);

    await card.getByRole("button", { name: "Connect" }).click();
    await eventually(() => starts.length === 2, { what: "the second start" });
    starts[1].resolve({ qrcodeUrl: "otpauth://not-a-web-page", sessionKey: "s" });
    await eventually(() => waits.length === 1, { what: "the wait" });
    await dialog.getByRole("button", { name: "Close" }).click();
    await dialog.waitFor({ state: "detached" });
    await eventually(() => callsOf(window, "plugin_auth_cancel").length === 1, { what: "the cancel on close" });
    assert.deepEqual(callsOf(window, "plugin_auth_cancel")[0].args, { request: { pluginId: "testchat" } });
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

test("the plug-in update notice opens Plugins filtered to Needs update", { timeout: 120_000 }, async () => {
  const { answer } = backend(SETTINGS);
  const window = await openWindow({ answer });
  try {
    const { page } = window;
    await page.goto(PAGE_URL);
    await page.getByRole("button", { name: "Plugin update" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.locator("[data-plugin-row]").first().waitFor({ timeout: 15_000 });
    assert.equal(await dialog.getByRole("tab", { name: "Plugins" }).getAttribute("aria-selected"), "true");
    assert.equal(await dialog.locator('[data-status-filter="updates"]').getAttribute("aria-pressed"), "true");
    assert.deepEqual(await dialog.locator("[data-plugin-row]").evaluateAll((all) => all.map((e) => e.dataset.pluginRow)), ["testchat"]);
    await dialog.locator('[data-status-filter="all"]').click();
    assert.equal(await dialog.locator("[data-plugin-row]").count(), 3);
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

test("phone pairing sends the trimmed number, shows the code and ends unconfirmed", { timeout: 120_000 }, async () => {
  const { answer, starts, waits } = signInBackend();
  const window = await openWindow({ answer });
  try {
    const dialog = await openSettings(window);
    await dialog.getByRole("tab", { name: "IM Channel", exact: true }).click();
    const card = dialog.locator('[data-plugin="pairchat"]');
    await card.getByRole("switch", { name: "Toggle Pair chat" }).click();
    await card.getByText("Phone pairing").waitFor();
    const connect = card.getByRole("button", { name: "Connect" });
    assert.ok(await connect.isDisabled(), "no number, no start");
    await card.getByLabel("Phone number").fill(" 8613800000000 ");
    await connect.click();
    await eventually(() => starts.length === 1, { what: "the start" });
    assert.deepEqual(starts[0].args, { request: { pluginId: "pairchat", params: { phoneNumber: "8613800000000" } } });
    starts[0].resolve({ pairingCode: "ABCD-1234" });
    await card.locator("[data-pairing-code]").getByText("ABCD-1234").waitFor();
    await card.getByText("Enter the pairing code on your phone.").waitFor();
    assert.ok(await card.getByLabel("Phone number").isDisabled());
    await eventually(() => waits.length === 1, { what: "the wait" });
    assert.deepEqual(waits[0].args, { request: { pluginId: "pairchat", params: {} } });
    waits[0].resolve({ connected: false });
    await card.getByText("Not confirmed.").waitFor();
    assert.ok(await card.getByRole("button", { name: "Connect" }).isEnabled());
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

test("a source test, a plug-in install and the legacy removals send their commands", { timeout: 120_000 }, async () => {
  const installed = { ...MANAGED[2], installed: true, status: "ok", version: "2.0.0" };
  const { answer } = backend(SETTINGS, {
    test_web_search: () => ({
      provider: "exa",
      query: "today's news",
      results: [{ source: "exa", score: 0.98765, title: "First <b>result</b>", url: "https://news.example/1", snippet: "A snippet" }],
      citations: ["https://news.example/1"],
    }),
    install_managed_plugin: () => installed,
    uninstall_agent_integrations: () => null,
  });
  const window = await openWindow({ answer });
  try {
    const dialog = await openSettings(window);
    await dialog.getByRole("tab", { name: "Web Search", exact: true }).click();
    const exa = dialog.locator('[data-source="exa"]');
    await dialog.getByLabel("Max results per source").fill("0");
    await exa.getByRole("button", { name: "Test" }).click();
    await exa.getByText("Test passed", { exact: false }).waitFor();
    assert.deepEqual(callsOf(window, "test_web_search")[0].args, {
      request: { query: "today's news", maxResults: 1, searchContextSize: "medium", sources: { exa: { enabled: true, apiKey: PLANTED_KEY } } },
    });
    await exa.getByRole("button", { name: "View result" }).click();
    const view = exa.locator("[data-result-view]");
    await view.getByText("First <b>result</b>").waitFor();
    await view.getByText("0.988").waitFor();
    // Changing the source clears its result.
    await exa.getByLabel("Exa API key").fill("");
    assert.equal(await exa.locator("[data-result-view]").count(), 0);
    assert.ok(await exa.getByRole("button", { name: "Test" }).isDisabled());

    await dialog.getByRole("tab", { name: "Agents", exact: true }).click();
    await dialog.getByRole("button", { name: "Remove" }).first().click();
    await dialog.getByText("Legacy Hollowmere MCP entries removed.").waitFor();
    await dialog.getByRole("button", { name: "Remove" }).nth(1).click();
    await dialog.getByText("Legacy Hollowmere skill files removed.").waitFor();
    assert.deepEqual(callsOf(window, "uninstall_agent_integrations").map((c) => c.args), [
      { removeMcp: true, removeSkills: false },
      { removeMcp: false, removeSkills: true },
    ]);

    await dialog.getByRole("tab", { name: "Plugins", exact: true }).click();
    const row = dialog.locator('[data-plugin-row="codex-acp"]');
    await row.getByRole("button", { name: "Install" }).click();
    await dialog.getByText("Plugin refreshed.").waitFor();
    assert.deepEqual(callsOf(window, "install_managed_plugin")[0].args, { request: { category: "acp", id: "codex-acp" } });
    await row.getByText("Installed 2.0.0").waitFor();
    assert.equal(await row.getByRole("button", { name: "Refresh" }).count(), 1);
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

test("in Simplified Chinese the dialog brings its own texts along", { timeout: 120_000 }, async () => {
  const { answer } = backend(SETTINGS);
  const window = await openWindow({ answer });
  try {
    const { page } = window;
    await page.addInitScript(() => window.localStorage.setItem("hollowmere.locale", "zh-CN"));
    await page.goto(PAGE_URL);
    await page.locator("#splash").waitFor({ state: "detached", timeout: 30_000 });
    await page.getByRole("button", { name: "设置", exact: true }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("认证令牌").waitFor({ timeout: 15_000 });
    assert.equal(await dialog.getByRole("tab", { name: "常规", exact: true }).getAttribute("aria-selected"), "true");
    await dialog.getByRole("tab", { name: "隧道", exact: true }).click();
    await dialog.getByText("选择 Hollowmere 如何为远程访问公开此计算机。").waitFor();
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

test("the Telegram, Discord and Slack forms show their fields, labelled in each language, tokens masked", { timeout: 120_000 }, async () => {
  const { answer } = backend(
    { ...SETTINGS, channels: { telegram: {}, discord: {}, slack: {} } },
    {
      list_plugin_registry: () => CHAT_REGISTRY,
      list_channel_plugins: () => CHAT_PLUGINS,
    },
  );
  for (const { locale, chinese, words } of CHAT_LOCALES) {
    const window = await openWindow({ answer });
    try {
      const { page } = window;
      await page.addInitScript((chosen) => window.localStorage.setItem("hollowmere.locale", chosen), locale);
      await page.goto(PAGE_URL);
      await page.locator("#splash").waitFor({ state: "detached", timeout: 30_000 });
      await page.getByRole("button", { name: words.settings, exact: true }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByText(words.ready).waitFor({ timeout: 15_000 });
      await dialog.getByRole("tab", { name: words.tab, exact: true }).click();
      for (const plugin of CHAT_PLUGINS) await assertChatForm(dialog.locator(`[data-plugin="${plugin.id}"]`), plugin, chinese);
      assert.deepEqual(window.problems, []);
    } finally {
      await window.close();
    }
  }
});

// What the Auth Token row tells a person whose token leaked, done as it says:
// the program started again answers the old token no more.
test("the token is replaced by starting the program again, as its row says; meanwhile the window says the service is not answering", { timeout: 120_000 }, async () => {
  const { answer } = backend(SETTINGS);
  const window = await openWindow({ answer });
  const asked = (token) =>
    fetch(`http://127.0.0.1:${SERVICE_PORT}/hm/api/settings`, { headers: { Authorization: `Bearer ${token}` } }).then(
      (r) => r.status,
    );
  try {
    const dialog = await openSettings(window);
    await dialog
      .getByText("A new one is made each time Hollowmere starts: to replace this token, quit Hollowmere from the tray and start it again.")
      .waitFor();
    const leaked = desktop.token();
    assert.equal(await asked(leaked), 200);
    await desktop.stop();
    // Meanwhile the window says what is wrong and what it does about it.
    const strip = window.page.getByTestId("service-strip");
    await eventually(
      async () =>
        (await strip.textContent().catch(() => null)) ===
        "The Hollowmere service is not answering. The window asks again every 5 s.",
      { what: "the service-down strip" },
    );
    await desktop.start();
    assert.notEqual(desktop.token(), leaked);
    assert.equal(await asked(leaked), 401);
    assert.equal(await asked(desktop.token()), 200);
  } finally {
    await window.close();
  }
});

// Every visible text of the page with the contrast it has against what is
// drawn behind it (WCAG's ratio), keyed by a mark the first reading leaves on
// each element, so that a second reading after a change of look compares the
// same texts. Texts inside something faded (a disabled control) or under a
// dialog are left out: they are meant to read as such.
async function textContrasts(page) {
  return page.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = 1;
    canvas.height = 1;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    const rgba = (color) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = "#000";
      ctx.fillStyle = color;
      ctx.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
      return [r, g, b, a / 255];
    };
    const over = (top, below) => top.slice(0, 3).map((c, i) => c * top[3] + below[i] * (1 - top[3])).concat(1);
    const background = (element) => {
      const layers = [];
      for (let at = element; at; at = at.parentElement) {
        const layer = rgba(getComputedStyle(at).backgroundColor);
        if (layer[3] > 0) layers.push(layer);
        if (layer[3] >= 1) break;
      }
      return layers.reduceRight((below, layer) => over(layer, below), [255, 255, 255, 1]);
    };
    const luminance = ([r, g, b]) => {
      const [R, G, B] = [r, g, b].map((v) => {
        const c = v / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * R + 0.7152 * G + 0.0722 * B;
    };
    const faded = (element) => {
      for (let at = element; at; at = at.parentElement) if (Number(getComputedStyle(at).opacity) < 1) return true;
      return element.closest(":disabled") !== null;
    };
    const out = {};
    let next = Number(document.body.dataset.marks ?? 0);
    for (const element of document.body.querySelectorAll("*")) {
      const own = [...element.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== "");
      // What a dialog covers is out of reach and drawn dimmed.
      if (!own || element.closest("svg") || element.closest('[aria-hidden="true"]')) continue;
      const box = element.getBoundingClientRect();
      const style = getComputedStyle(element);
      if (box.width === 0 || box.height === 0 || style.visibility !== "visible" || faded(element)) continue;
      if (!element.dataset.mark) element.dataset.mark = String(next++);
      const back = background(element);
      const fore = over(rgba(style.color), back);
      const [a, b] = [luminance(fore), luminance(back)].sort((x, y) => y - x);
      out[element.dataset.mark] = { text: element.textContent.trim().slice(0, 40), ratio: (a + 0.05) / (b + 0.05) };
    }
    document.body.dataset.marks = String(next);
    return out;
  });
}

// No text reads worse in the dark look than in the light one, but for texts
// that read well in both (4.5:1, WCAG's mark for body text).
function assertAsReadable(light, dark, where) {
  const worse = Object.entries(light)
    .filter(([mark]) => dark[mark])
    .filter(([mark, { ratio }]) => dark[mark].ratio < Math.min(4.5, ratio) - 0.05)
    .map(([mark, { text, ratio }]) => `"${text}": ${ratio.toFixed(2)} light, ${dark[mark].ratio.toFixed(2)} dark`);
  assert.deepEqual(worse, [], `${where}: texts harder to read in the dark look`);
  assert.ok(Object.keys(dark).length > 5, `${where}: the texts were read`);
}

test("the window follows the desktop's light or dark preference, and Settings keeps either across reloads", { timeout: 240_000 }, async () => {
  const quiet = () => [];
  const { answer } = backend(SETTINGS, {
    profiles_catalog: quiet,
    launcher_list_workspaces: quiet,
    launcher_list_sessions: quiet,
    launcher_agent_executable_resolution: () => ({ selected: null, configuredPath: null, candidates: [] }),
    get_desktop_app_entries: () => ({ apps: {} }),
  });
  const window = await openWindow({ answer });
  const screens = join(process.cwd(), "theme-screens");
  mkdirSync(screens, { recursive: true });
  try {
    const { page } = window;
    const look = () =>
      page.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        background: getComputedStyle(document.body).backgroundColor,
      }));
    const isLook = (theme) => async () => (await look()).theme === theme;
    const desktopLook = async (colorScheme) => {
      await page.emulateMedia({ colorScheme });
      await eventually(isLook(colorScheme), { what: `the ${colorScheme} look from the desktop's preference` });
    };
    // Each view read in the light look, then the dark: no text reads worse.
    const compareLooks = async (where, shot) => {
      await desktopLook("light");
      const light = await textContrasts(page);
      if (shot) await page.screenshot({ path: join(screens, `${shot}-light.png`) });
      await desktopLook("dark");
      if (shot) await page.screenshot({ path: join(screens, `${shot}-dark.png`) });
      assertAsReadable(light, await textContrasts(page), where);
    };
    await page.emulateMedia({ colorScheme: "dark" });
    const dialog = await openSettings(window);
    await eventually(isLook("dark"), { what: "the dark look from the desktop's preference at the start" });
    const darkBody = (await look()).background;
    await desktopLook("light");
    assert.notEqual((await look()).background, darkBody, "the page's background follows the look");
    for (const tab of ["General", "Agents", "API Bridge", "Web Search", "Multimodal", "Plugins", "IM Channel", "Tunnel", "Proxy"]) {
      await dialog.getByRole("tab", { name: tab, exact: true }).click();
      await compareLooks(`Settings, ${tab}`, tab === "General" ? "settings" : null);
    }
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    for (const tab of ["Launch", "Remote", "Previews", "Local API", "Usage"]) {
      await page.getByRole("tab", { name: tab, exact: true }).click();
      await page.waitForTimeout(300);
      await compareLooks(`the ${tab} page`, tab === "Launch" ? "main" : null);
    }
    await page.getByRole("tab", { name: "Launch", exact: true }).click();

    // Settings keeps a look whatever the desktop prefers, across a reload and
    // in a new window of the same profile.
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    await dialog.getByRole("radio", { name: "Follow system" }).waitFor();
    assert.equal(await dialog.getByRole("radio", { name: "Follow system" }).getAttribute("aria-checked"), "true");
    await dialog.getByRole("radio", { name: "Light" }).click();
    await eventually(isLook("light"), { what: "the light look chosen in Settings" });
    await page.reload();
    await page.locator("#splash").waitFor({ state: "detached", timeout: 15_000 });
    assert.equal((await look()).theme, "light");
    await page.emulateMedia({ colorScheme: "light" });
    await openSettings(window);
    await dialog.getByRole("radio", { name: "Dark" }).click();
    await eventually(isLook("dark"), { what: "the dark look chosen in Settings" });
    const again = await page.context().newPage();
    await again.emulateMedia({ colorScheme: "light" });
    await again.goto(PAGE_URL);
    await again.locator("#splash").waitFor({ state: "detached", timeout: 30_000 });
    assert.equal(await again.evaluate(() => document.documentElement.dataset.theme), "dark");
    await again.close();
    // Following the desktop again.
    await dialog.getByRole("radio", { name: "Follow system" }).click();
    await eventually(isLook("light"), { what: "the desktop's look once more" });
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});
