// The Launch tab against the real service (the shell's lists and token) with
// the launcher's commands answered by a recording stand-in of the desktop
// program's script bridge: which profiles an agent can launch, the profile
// editor on a provider that left the catalog, a duplicate rolled back, and
// the launch commands with the session list read again after a quick launch.

import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { Desktop, PAGE_URL, SERVICE_PORT, advance, callsOf, closeWindows, eventually, openWindow, startPreview, stopClock } from "./harness.mjs";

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

const AGENTS = [
  { id: "claude", display_name: "Claude Code", built_in: true, direct_only: false, pty_command: "claude" },
  { id: "codex", display_name: "Codex", built_in: true, direct_only: false, pty_command: "codex" },
];
const PROFILES = [
  {
    id: "chat",
    label: "Chat",
    provider: "openrouter",
    providerLabel: "OpenRouter",
    apiTypes: ["openai-responses", "openai-chat"],
    apiTypeModels: { "openai-chat": "m1" },
    apiTypeModelOptions: {},
    launchTargets: [],
  },
  {
    id: "anth",
    label: "Anth",
    provider: "custom",
    providerLabel: "Custom endpoint",
    apiTypes: ["anthropic"],
    apiTypeModels: { anthropic: "a1" },
    apiTypeModelOptions: {},
    launchTargets: [],
  },
];
const preferences = (overrides = {}) => ({
  enabledAgents: [],
  selectedAgent: "codex",
  defaultAgent: "codex",
  defaultProfileId: "chat",
  defaultProfiles: {},
  agentPreferences: {
    claude: { workspace: "/w/a", profileId: "chat", executable: { path: "/opt/bin/claude" }, launchArgs: { terminal: [], acp: [] } },
    codex: { workspace: "/w/a", profileId: "chat", executable: { path: "/opt/bin/codex" }, launchArgs: { terminal: [], acp: [] } },
  },
  workspace: "/w/a",
  workspaceOptions: [{ path: "/w/a", label: "a", detail: "/w/a", kind: "workspace", isDefault: true }],
  options: [{ id: "xterm", label: "xterm", installed: true }],
  terminal: "xterm",
  profileConnections: {},
  ...overrides,
});

// The launcher's side of the bridge: `handlers` answers by command name,
// falling back to what every page load reads.
function backend(handlers = {}) {
  const state = { prefs: preferences(), profiles: structuredClone(PROFILES), sessions: [] };
  const base = {
    get_auth_token: () => ({ token: desktop.token() }),
    launcher_get_preferences: () => state.prefs,
    profiles_list: () => state.profiles,
    profiles_catalog: () => [],
    list_agents: () => AGENTS,
    get_desktop_app_entries: () => ({ apps: {} }),
    rescan_desktop_app_entries: () => ({ apps: {} }),
    launcher_list_workspaces: () => state.prefs.workspaceOptions,
    launcher_agent_executable_resolution: () => ({ selected: null, configuredPath: null, candidates: [] }),
    launcher_list_sessions: () => state.sessions,
    launcher_set_selected_agent: ({ agentId }) => {
      state.prefs = { ...state.prefs, selectedAgent: agentId };
      return null;
    },
    launcher_set_agent_profile: () => null,
    profiles_launch: () => null,
    profiles_launch_resume: () => null,
    profiles_launch_direct: () => null,
    profiles_launch_direct_resume: () => null,
  };
  const answer = (name, args) => {
    const handler = handlers[name] ?? base[name];
    if (!handler) throw new Error(`${name} is not available yet`);
    return handler(args, state);
  };
  return { state, answer };
}

async function openLaunch(answer, { clock = false } = {}) {
  const window = await openWindow({ answer });
  const { page } = window;
  if (clock) await stopClock(page);
  await page.goto(PAGE_URL);
  const tab = page.getByRole("tab", { name: "Launch" });
  await tab.waitFor({ timeout: 30_000 });
  if (clock) await advance(window, 1_500);
  await page.locator("#splash").waitFor({ state: "detached", timeout: 10_000 });
  if (clock) await advance(window, 1_000);
  await page.locator("[data-agent-name]").waitFor({ timeout: 15_000 });
  return window;
}

test("a profile an agent cannot launch is greyed with its reason, and the agent falls back to Direct", { timeout: 120_000 }, async () => {
  const { answer } = backend();
  const window = await openLaunch(answer);
  try {
    const { page } = window;
    assert.equal(await page.locator("[data-agent-name]").textContent(), "Codex");
    const chat = page.locator('[data-card="chat"]');
    await eventually(async () => (await chat.locator("button[aria-pressed=true]").count()) === 1, { what: "Chat chosen for Codex" });
    assert.equal(await chat.getAttribute("data-launchable"), "true");

    await page.locator('[data-agent="claude"]').click();
    await eventually(async () => (await page.locator("[data-agent-name]").textContent()) === "Claude Code", { what: "Claude" });
    await eventually(async () => (await chat.getAttribute("data-launchable")) === "false", { what: "Chat greyed" });
    assert.equal(
      await chat.locator("[data-route]").textContent(),
      'Enable API bridge for "Chat" to launch Claude with Anthropic Messages',
    );
    assert.ok(await chat.locator("button[aria-pressed]").isDisabled(), "a greyed card cannot be chosen");
    await eventually(async () => (await page.locator('[data-card="direct"]').getAttribute("aria-pressed")) === "true", {
      what: "Direct chosen",
    });
    assert.deepEqual(callsOf(window, "launcher_set_selected_agent").map((c) => c.args), [{ agentId: "claude" }]);
    assert.equal(await page.locator('[data-card="anth"]').getAttribute("data-launchable"), "true");

    await page.getByRole("button", { name: "LAUNCH", exact: true }).click();
    await page.getByText("Quick launch opened").waitFor({ timeout: 10_000 });
    assert.deepEqual(callsOf(window, "profiles_launch_direct").map((c) => c.args), [{ agentId: "claude" }]);
    assert.equal(callsOf(window, "profiles_launch").length, 0);
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

test("a profile whose provider left the catalog opens with the warning, its URLs and keys kept", { timeout: 120_000 }, async () => {
  const stored = {
    id: "anth",
    label: "Anth",
    provider: "gone-provider",
    auth_mode: "api_key",
    credentials: { api_key: "sk-kept-secret" },
    api_configs: {
      anthropic: { enabled: true, endpoint_id: "anthropic", base_url: "http://127.0.0.1:9/kept", model: "a1", models: [] },
    },
    use_settings_proxy: false,
    provider_settings: {},
    connections: { claude: { selectedApiType: "anthropic" } },
  };
  const { answer } = backend({ profiles_get: () => stored, profiles_upsert: () => null });
  const window = await openLaunch(answer);
  try {
    const { page } = window;
    await page.locator('[data-card="anth"]').getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "Edit" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByText("The provider gone-provider is no longer in the catalog.", { exact: false }).waitFor({ timeout: 10_000 });
    assert.equal(await dialog.locator('input[name="base-url-anthropic"]').inputValue(), "http://127.0.0.1:9/kept");
    const key = dialog.locator('input[name="credential-api_key"]');
    assert.equal(await key.inputValue(), "sk-kept-secret");
    assert.equal(await key.getAttribute("type"), "password");
    assert.equal(await key.getAttribute("autocomplete"), "new-password");
    await dialog.locator('input[name="model-anthropic"]').fill("a2");
    await dialog.getByRole("button", { name: "Save changes" }).click();
    await dialog.waitFor({ state: "detached", timeout: 10_000 });
    const [upsert] = callsOf(window, "profiles_upsert");
    assert.equal(upsert.args.id, "anth");
    assert.equal(upsert.args.draft.provider, "custom");
    assert.deepEqual(upsert.args.draft.credentials, { api_key: "sk-kept-secret" });
    assert.equal(upsert.args.draft.api_configs.anthropic.base_url, "http://127.0.0.1:9/kept");
    assert.equal(upsert.args.draft.api_configs.anthropic.model, "a2");
    assert.deepEqual(upsert.args.draft.connections, stored.connections);
    assert.ok(!window.consoleLines.some((line) => line.includes("sk-kept-secret")), "the key never reaches the console");
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

test("the editor says at once what a label or base URL cannot be; a long label wraps in its confirmation, and at 760 px no text runs under another", { timeout: 120_000 }, async () => {
  const longLabel = "L".repeat(100);
  const stored = {
    id: "anth",
    label: "Anth",
    provider: "custom",
    auth_mode: "api_key",
    credentials: { api_key: "sk-x" },
    api_configs: { anthropic: { enabled: true, base_url: "http://127.0.0.1:9/v1", model: "a1", models: [] } },
    use_settings_proxy: false,
    provider_settings: {},
    connections: {},
  };
  const { state, answer } = backend({ profiles_get: () => stored, profiles_upsert: () => null });
  state.profiles = state.profiles.map((p) => (p.id === "chat" ? { ...p, label: longLabel } : p));
  const window = await openLaunch(answer);
  try {
    const { page } = window;
    // A step that finds nothing fails with its name, rather than at the test's limit.
    page.setDefaultTimeout(20_000);
    await page.setViewportSize({ width: 760, height: 720 });
    // The header's texts keep to their own columns.
    const box = (locator) => locator.boundingBox();
    const version = await box(page.getByTestId("version"));
    const tabs = await box(page.getByRole("tablist", { name: "Main" }));
    assert.ok(version.x + version.width <= tabs.x, `the version (${JSON.stringify(version)}) ends before the tabs (${JSON.stringify(tabs)})`);

    await page.locator('[data-card="anth"]').getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "Edit" }).click();
    const dialog = page.getByRole("dialog");
    const url = dialog.locator('input[name="base-url-anthropic"]');
    await url.waitFor({ timeout: 10_000 });
    const problems = () => dialog.locator("[data-field-problem]").allTextContents();
    const URL_PROBLEM = "Enter a URL with http:// or https:// and a host, such as https://api.example.com/v1.";
    for (const typed of ["not a url", "api.example.com/v1", "ftp://files.example.com"]) {
      await url.fill(typed);
      assert.deepEqual(await problems(), [URL_PROBLEM], typed);
    }
    await dialog.getByRole("textbox", { name: "Label" }).fill("M".repeat(101));
    assert.deepEqual(await problems(), ["A label has at most 100 characters.", URL_PROBLEM]);
    await dialog.getByRole("button", { name: "Save changes" }).click();
    await dialog.getByRole("alert").getByText("A label has at most 100 characters.").waitFor();
    assert.equal(callsOf(window, "profiles_upsert").length, 0, "nothing saved");
    await dialog.getByRole("textbox", { name: "Label" }).fill("M".repeat(100));
    await url.fill("https://api.example.com/v1");
    assert.deepEqual(await problems(), []);
    await dialog.getByRole("button", { name: "Save changes" }).click();
    await dialog.waitFor({ state: "detached", timeout: 10_000 });
    assert.equal(callsOf(window, "profiles_upsert")[0].args.draft.api_configs.anthropic.base_url, "https://api.example.com/v1");

    // The delete confirmation of a 100-character label keeps its title inside.
    await page.locator('[data-card="chat"]').getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "Delete" }).click();
    const confirm = page.getByRole("dialog");
    const title = confirm.getByRole("heading");
    await title.waitFor();
    const [outer, inner] = [await box(confirm), await box(title)];
    assert.ok(inner.x >= outer.x && inner.x + inner.width <= outer.x + outer.width, "the title stays inside the dialog");
    assert.ok(await title.evaluate((e) => e.scrollWidth <= e.clientWidth), "the title wraps rather than overflows");
    await confirm.getByRole("button", { name: "Cancel" }).click();
    await confirm.waitFor({ state: "detached" });

    // The provider picker draws a catalog pictograph, which Debian's fonts
    // show as an empty box, as the provider's initial.
    await page.getByRole("button", { name: "New profile" }).first().click();
    const picker = page.getByRole("dialog");
    const custom = picker.locator('[data-provider="custom"]');
    await custom.waitFor();
    assert.equal(await custom.locator("svg[data-monogram]").getAttribute("data-monogram"), "C");
    assert.ok(!(await custom.textContent()).includes("✨"));
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

test("the editor's fallback profiles are listed in order, reordered, emptied and saved whole", { timeout: 120_000 }, async () => {
  const stored = {
    id: "anth",
    label: "Anth",
    provider: "custom",
    auth_mode: "api_key",
    credentials: { api_key: "k" },
    api_configs: { anthropic: { enabled: true, base_url: "http://127.0.0.1:9/a", model: "a1", models: [] } },
    fallback_profiles: ["gone", "chat"],
  };
  const { answer } = backend({ profiles_get: () => stored, profiles_upsert: () => null });
  const window = await openLaunch(answer);
  try {
    const { page } = window;
    await page.locator('[data-card="anth"]').getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "Edit" }).click();
    const dialog = page.getByRole("dialog");
    const list = dialog.getByRole("region", { name: "Fallback profiles" });
    const rows = () => list.locator("[data-fallback]").evaluateAll((items) => items.map((i) => i.dataset.fallback));
    await eventually(async () => (await rows()).length === 2, { what: "the stored fallbacks" });
    // One deleted since it was named says so; the profile itself is never offered.
    await list.locator('[data-fallback="gone"]').getByText("no longer exists").waitFor({ timeout: 10_000 });
    const offered = await list.getByRole("combobox", { name: "Add a fallback profile" }).locator("option").allTextContents();
    assert.deepEqual(offered, ["Add a fallback profile…"], "chat is listed already and anth is this profile");
    await list.getByRole("button", { name: "Move Chat up" }).click();
    assert.deepEqual(await rows(), ["chat", "gone"]);
    await list.getByRole("button", { name: "Remove gone" }).click();
    assert.deepEqual(await rows(), ["chat"]);
    await list.getByRole("button", { name: "Clear" }).click();
    await list.getByText("No fallback profiles.").waitFor({ timeout: 5_000 });
    await list.getByRole("combobox", { name: "Add a fallback profile" }).selectOption("chat");
    assert.deepEqual(await rows(), ["chat"]);
    await dialog.getByRole("button", { name: "Save changes" }).click();
    await dialog.waitFor({ state: "detached", timeout: 10_000 });
    const [upsert] = callsOf(window, "profiles_upsert");
    assert.deepEqual(upsert.args.draft.fallback_profiles, ["chat"]);
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

for (const { name, deleteFails, want } of [
  { name: "is deleted again", deleteFails: false, want: "connection copy refused" },
  {
    name: "reports a failed rollback",
    deleteFails: true,
    want: "connection copy refused. Rollback failed: delete refused",
  },
]) {
  test(`a duplicate whose connection copy fails ${name}`, { timeout: 120_000 }, async () => {
    const { answer } = backend({
      profiles_get: () => ({
        id: "chat",
        label: "Chat",
        provider: "openrouter",
        auth_mode: "api_key",
        credentials: { api_key: "k" },
        api_configs: {},
        use_settings_proxy: true,
        provider_settings: {},
        connections: { claude: { selectedApiType: "anthropic" }, codex: {} },
      }),
      profiles_create: () => ({ id: "chat-2" }),
      launcher_set_profile_connection: () => {
        throw new Error("connection copy refused");
      },
      profiles_delete: () => {
        if (deleteFails) throw new Error("delete refused");
        return null;
      },
    });
    const window = await openLaunch(answer);
    try {
      const { page } = window;
      await page.locator('[data-card="chat"]').getByRole("button", { name: "More" }).click();
      await page.getByRole("menuitem", { name: "Duplicate" }).click();
      const error = page.locator("[data-page-error]");
      await error.waitFor({ timeout: 10_000 });
      assert.equal(await error.textContent(), want);
      const [create] = callsOf(window, "profiles_create");
      assert.equal(create.args.draft.label, "Chat Copy");
      assert.equal(create.args.draft.use_settings_proxy, true);
      assert.deepEqual(callsOf(window, "launcher_set_profile_connection").map((c) => c.args), [
        { profileId: "chat-2", agentId: "claude", preference: { selectedApiType: "anthropic" } },
      ]);
      assert.deepEqual(callsOf(window, "profiles_delete").map((c) => c.args), [{ id: "chat-2" }]);
      assert.deepEqual(window.problems, []);
    } finally {
      await window.close();
    }
  });
}

test("an agent found nowhere offers the wizard's install from its row, says why a run failed, and drops the offer once installed", { timeout: 120_000 }, async () => {
  let installed = false;
  let refuse = true;
  const { answer } = backend({
    list_agents: () => [...AGENTS, { id: "gemini", display_name: "Gemini CLI", pty_command: "gemini" }],
    launcher_get_preferences: (_, state) => ({ ...state.prefs, enabledAgents: ["gemini"] }),
    get_settings: () => ({ dadudari: { source: "cn", toolchain_mode: "managed" } }),
    launcher_agent_executable_resolution: ({ agentId }) =>
      agentId === "gemini" && installed ? { selected: { path: "/home/u/.hm/npm/bin/gemini" }, candidates: [] } : { selected: null, candidates: [] },
    start_dadudari_install: () => {
      if (refuse) throw new Error("Another setup run is in progress");
      return {};
    },
  });
  const window = await openLaunch(answer);
  try {
    const { page } = window;
    const rowInstall = page.locator('[data-agent-install="gemini"]');
    await rowInstall.waitFor();
    // Agents with a saved path offer nothing.
    assert.equal(await page.locator('[data-agent-install="codex"]').count(), 0);

    // A run the installer refuses: its reason shows, and the offer stays.
    await rowInstall.click();
    await eventually(() => callsOf(window, "start_dadudari_install").length === 1, { what: "the first run" });
    await page.locator('[data-agent="gemini"]').click();
    await eventually(async () => (await page.locator("[data-agent-install-status]").textContent()).includes("Another setup run is in progress"), {
      what: "the refusal",
    });
    assert.equal(await page.locator("[data-agent-path]").textContent(), "Agent path not found");

    // The header's offer starts the same run: the agent alone, with the saved toolchain.
    refuse = false;
    await page.locator("[data-agent-install-here]").click();
    await eventually(() => callsOf(window, "start_dadudari_install").length === 2, { what: "the second run" });
    const args = callsOf(window, "start_dadudari_install")[1].args;
    assert.deepEqual(args.choices.agents, ["gemini"]);
    assert.equal(args.choices.source, "cn");
    assert.equal(await rowInstall.textContent(), "Installing...");
    const emit = (event, payload) => page.evaluate(([e, p]) => window.__hmScripted.emit(e, p), [event, payload]);
    // Another run's events change nothing.
    await emit("dadudari-progress", { runId: "other", id: "agents.gemini.cli", status: "running", message: "Elsewhere" });
    await emit("dadudari-progress", { runId: args.runId, id: "agents.gemini.cli", status: "running", message: "Installing @google/gemini-cli" });
    await eventually(async () => (await page.locator("[data-agent-install-status]").textContent()) === "Installing @google/gemini-cli", {
      what: "the run's progress",
    });
    installed = true;
    await emit("dadudari-progress", { runId: args.runId, id: "agents.gemini.cli", status: "ok", message: "Installed" });
    await emit("dadudari-complete", { runId: args.runId, status: "complete" });
    await rowInstall.waitFor({ state: "detached" });
    await eventually(async () => (await page.locator("[data-agent-path]").textContent()) === "/home/u/.hm/npm/bin", { what: "the found path" });
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

test("LAUNCH sends the profile and session; after a quick launch the sessions are read at 5, 10 and 15 s", { timeout: 180_000 }, async () => {
  const { state, answer } = backend();
  state.sessions = [{ sessionId: "s-old", shortId: "s-old", title: "Earlier work", updatedAt: Date.now() / 1000 - 7200, archived: false }];
  const window = await openLaunch(answer, { clock: true });
  try {
    const { page } = window;
    const launchButton = page.getByRole("button", { name: "LAUNCH", exact: true });
    await eventually(async () => (await page.locator('[data-card="chat"] button[aria-pressed=true]').count()) === 1, {
      what: "Chat chosen",
    });
    await window.settle();

    // With a session: the resume command.
    await page.getByRole("button", { name: "Session" }).click();
    await page.locator('[data-session-id="s-old"]').click();
    await eventually(async () => (await page.locator("[data-session]").textContent()).includes("Earlier work"), { what: "session chosen" });
    await launchButton.click();
    await page.getByText("Resume launch opened").waitFor({ timeout: 10_000 });
    assert.deepEqual(callsOf(window, "profiles_launch_resume").map((c) => c.args), [
      { id: "chat", launchTarget: "codex", sessionId: "s-old" },
    ]);
    await advance(window, 3_000);

    // A quick launch: the new session shows by the re-reads, without a click.
    await page.getByRole("button", { name: "Session" }).click();
    await page.getByRole("button", { name: /^New session/ }).click();
    await window.settle();
    await launchButton.click();
    await page.getByText("Quick launch opened").waitFor({ timeout: 10_000 });
    assert.deepEqual(callsOf(window, "profiles_launch").map((c) => c.args), [{ id: "chat", launchTarget: "codex" }]);
    const launchedAt = window.calls.length;
    state.sessions = [
      { sessionId: "s-new", shortId: "s-new", title: "Fresh session", updatedAt: Date.now() / 1000, archived: false },
      ...state.sessions,
    ];
    const reads = () => window.calls.slice(launchedAt).filter((c) => c.name === "launcher_list_sessions").length;
    const seen = [];
    for (let second = 1; second <= 16; second += 1) {
      await advance(window, 1_000);
      seen.push(reads());
    }
    // One read at 5, 10 and 15 s (none before 5 s).
    assert.deepEqual(seen.slice(0, 4), [0, 0, 0, 0], JSON.stringify(seen));
    assert.equal(seen[4], 1, JSON.stringify(seen));
    assert.equal(seen[9], 2, JSON.stringify(seen));
    assert.equal(seen[14], 3, JSON.stringify(seen));
    assert.equal(seen[15], 3, JSON.stringify(seen));
    await page.getByRole("button", { name: "Session" }).click();
    await page.locator('[data-session-id="s-new"]').waitFor({ timeout: 5_000 });
    assert.equal(await page.locator('[data-session-id="s-new"]').getByText("Last session").count(), 1);
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

test("a profile serving only openai-chat bridges Claude Code through its connection dialog", { timeout: 150_000 }, async () => {
  const chatOnly = {
    id: "oc",
    label: "Chat only",
    provider: "openrouter",
    providerLabel: "OpenRouter",
    apiTypes: ["openai-chat"],
    apiTypeModels: { "openai-chat": "m1" },
    apiTypeModelOptions: {},
    apiTypeHeaders: { "openai-chat": { "X-Title": "Hollowmere" } },
    launchTargets: [],
  };
  const BRIDGE_KEY = "bridge-key-not-for-the-console";
  // Once set, each read of the key takes a while, as under load.
  let slowKey = false;
  const { state, answer } = backend({
    get_auth_token: async () => {
      if (slowKey) await new Promise((done) => setTimeout(done, 1_500));
      return { token: desktop.token(), bridge_token: BRIDGE_KEY };
    },
    launcher_set_profile_connection: ({ profileId, agentId, preference }, s) => {
      s.prefs = { ...s.prefs, profileConnections: { [profileId]: { [agentId]: preference } } };
      return null;
    },
  });
  state.profiles = [chatOnly];
  state.prefs = preferences({ selectedAgent: "claude", defaultAgent: "claude", defaultProfileId: null });
  const window = await openLaunch(answer);
  try {
    const { page } = window;
    const card = page.locator('[data-card="oc"]');
    await eventually(async () => (await card.getAttribute("data-launchable")) === "false", { what: "the card greyed" });
    await card.getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "API bridge" }).click();
    const dialog = page.getByRole("dialog", { name: "Chat only Connections" });
    await dialog.waitFor({ timeout: 10_000 });
    assert.equal(await dialog.locator("[data-status]").textContent(), "Unsupported");
    assert.equal(await dialog.locator("[data-bridged]").count(), 0, "nothing bridged yet");
    assert.equal(await dialog.getByRole("button", { name: "Record" }).count(), 0);

    await dialog.getByRole("switch", { name: "Enable API bridge" }).click();
    assert.equal(await dialog.locator("[data-status]").textContent(), "Via API bridge");
    const target = dialog.getByRole("combobox", { name: "Target API" });
    assert.equal(await target.locator("option:checked").textContent(), "OpenRouter · OpenAI Chat Completions");
    assert.equal(await dialog.locator("[data-route-line]").textContent(), "Anthropic Messages -> API bridge -> OpenRouter Chat · m1");
    assert.equal(await dialog.locator("[data-headers-button]").textContent(), "Headers 1");
    const manual = dialog.locator("[data-manual-setup]");
    assert.equal(await manual.locator('[data-manual="base"]').textContent(), "http://127.0.0.1:12358/hm/local-api/oc/claude-anthropic/openai-chat");
    assert.equal(await manual.locator('[data-manual="model"]').textContent(), "m1");
    await eventually(async () => (await manual.locator('[data-manual="key"]').textContent()) === BRIDGE_KEY, { what: "the bridge key" });
    await dialog.getByRole("button", { name: "Record" }).waitFor();

    // The guide's snippet carries the key from its first drawing, while the
    // guide's own read of the key is still under way.
    slowKey = true;
    await manual.getByRole("button", { name: "Setup guide" }).click();
    const guide = page.getByRole("dialog", { name: "Claude Code manual setting" });
    await guide.waitFor();
    const snippet = JSON.parse(`{${await guide.locator("[data-snippet]").textContent()}}`);
    assert.equal(await guide.getByRole("button", { name: "Copy config" }).isEnabled(), true);
    slowKey = false;
    assert.deepEqual(snippet.env, {
      ANTHROPIC_API_KEY: BRIDGE_KEY,
      ANTHROPIC_AUTH_TOKEN: BRIDGE_KEY,
      ANTHROPIC_BASE_URL: "http://127.0.0.1:12358/hm/local-api/oc/claude-anthropic/openai-chat",
      ANTHROPIC_MODEL: "m1",
    });
    await guide.getByRole("button", { name: "Close" }).click();
    await guide.waitFor({ state: "detached" });

    const before = callsOf(window, "launcher_get_preferences").length;
    await dialog.getByRole("button", { name: "Save" }).click();
    await dialog.waitFor({ state: "detached", timeout: 10_000 });
    assert.deepEqual(callsOf(window, "launcher_set_profile_connection").map((c) => c.args), [
      {
        profileId: "oc",
        agentId: "claude",
        preference: {
          selectedApiType: "anthropic",
          bridge: { anthropic: { enabled: true, targetApiType: "openai-chat", models: [{ upstreamModel: "m1" }], headers: {} } },
        },
      },
    ]);
    assert.ok(callsOf(window, "launcher_get_preferences").length > before, "the preferences are read again");
    await eventually(async () => (await card.getAttribute("data-launchable")) === "true", { what: "the card launchable" });
    assert.equal(await card.locator("[data-route]").textContent(), "Claude Anthropic Messages -> OpenRouter OpenAI Chat Completions");
    assert.ok(!window.consoleLines.some((line) => line.includes(BRIDGE_KEY) || line.includes(desktop.token())), "no key on the console");
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

// The Launch tab with Claude Code bridged on the profile "anth" and its
// recorder opened from the connection dialog, connected to the real service.
async function openRecorder() {
  const { state, answer } = backend({
    get_auth_token: () => ({ token: desktop.token(), bridge_token: desktop.token("bridge_token") }),
  });
  state.profiles = [{ ...PROFILES[1], id: "anth", label: "Anth" }];
  state.prefs = preferences({
    selectedAgent: "claude",
    defaultAgent: "claude",
    defaultProfileId: "anth",
    profileConnections: { anth: { claude: { bridge: { anthropic: { enabled: true, targetApiType: "anthropic" } } } } },
  });
  const window = await openLaunch(answer);
  try {
    const { page } = window;
    await page.locator('[data-card="anth"]').getByRole("button", { name: "More" }).click();
    await page.getByRole("menuitem", { name: "API bridge" }).click();
    await page.getByRole("dialog", { name: "Anth Connections" }).getByRole("button", { name: "Record" }).click();
    const recorder = page.getByRole("dialog", { name: "Bridge recorder" });
    const chip = recorder.locator("[data-connected]");
    await eventually(async () => (await chip.getAttribute("data-connected")) === "true", { what: "the recorder connected" });
    return { window, recorder, chip };
  } catch (error) {
    await window.close();
    throw error;
  }
}

test("the bridge recorder shows not connected during a service restart, reconnects with the new token and stops with its dialog; the guide's key follows", { timeout: 240_000 }, async () => {
  const { window, recorder, chip } = await openRecorder();
  try {
    const { page } = window;
    assert.equal(await chip.textContent(), "Connected · 0");
    assert.equal(await recorder.getByText("No records").count(), 1);
    // Escape does not close it; its close control does.
    await page.keyboard.press("Escape");
    assert.equal(await recorder.count(), 1);

    // Under the recorder the connection dialog is hidden from the accessibility tree.
    const key = page.locator('[data-manual="key"]');
    const oldKey = desktop.token("bridge_token");
    assert.equal(await key.textContent(), oldKey);
    await desktop.stop();
    await eventually(async () => (await chip.getAttribute("data-connected")) === "false", { what: "not connected" });
    await desktop.start();
    assert.notEqual(desktop.token("bridge_token"), oldKey);
    const back = Date.now();
    await eventually(async () => (await chip.getAttribute("data-connected")) === "true", { timeout: 10_000, what: "reconnected" });
    const took = Date.now() - back;
  process.stderr.write(`recorder reconnected ${took} ms after the service came back\n`);
    assert.ok(took < 5_000, `reconnected ${took} ms after the service came back`);
    const recording = window.sockets.filter((s) => s.path === "/hm/ws/bridge-recording");
    assert.equal(recording.at(-1).token, desktop.token(), "the reconnect carries the new token");

    await recorder.getByRole("button", { name: "Close" }).click();
    await recorder.waitFor({ state: "detached" });
    await eventually(() => recording.every((s) => s.closedAt !== null), { what: "the socket closed with the dialog" });
    await eventually(async () => (await key.textContent()) === desktop.token("bridge_token"), { what: "the guide's new key" });
    const opened = window.sockets.filter((s) => s.path === "/hm/ws/bridge-recording").length;
    await page.waitForTimeout(1_500);
    assert.equal(window.sockets.filter((s) => s.path === "/hm/ws/bridge-recording").length, opened, "no reconnect after closing");
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});

test("the model dialog lists the profile's own model, whatever list was saved with it, and every box in it has its label in view", { timeout: 120_000 }, async () => {
  const stored = (models) => ({
    id: "anth",
    label: "Anth",
    provider: "custom",
    auth_mode: "api_key",
    credentials: { api_key: "sk-x" },
    api_configs: { anthropic: { enabled: true, base_url: "http://127.0.0.1:9/v1", model: "own-model", models } },
    use_settings_proxy: false,
    provider_settings: {},
    connections: {},
  });
  const cases = [
    { saved: "no list", models: [], rows: ["own-model"] },
    { saved: "a list without it", models: [{ id: "other", enabled: true }], rows: ["own-model", "other"] },
    { saved: "a list with it", models: [{ id: "other", enabled: false }, { id: "own-model", enabled: true }], rows: ["other", "own-model"] },
  ];
  for (const { saved, models, rows } of cases) {
    const { answer } = backend({ profiles_get: () => stored(models), profiles_upsert: () => null });
    const window = await openLaunch(answer);
    try {
      const { page } = window;
      page.setDefaultTimeout(20_000);
      await page.locator('[data-card="anth"]').getByRole("button", { name: "More" }).click();
      await page.getByRole("menuitem", { name: "Edit" }).click();
      await page.getByRole("dialog").locator('[data-models="anthropic"]').click();
      const catalog = page.getByRole("dialog").filter({ has: page.getByRole("button", { name: "Test selected" }) });
      await catalog.getByRole("table").waitFor();
      const names = await catalog.locator("tbody tr td:nth-child(3) label").allTextContents();
      assert.deepEqual(names, rows, saved);
      assert.equal(await catalog.getByRole("checkbox", { name: "own-model", exact: true }).isChecked(), true, saved);
      // Each box is named by a text one can see beside it.
      const boxes = await catalog.locator('input[type="checkbox"]').evaluateAll((all) =>
        all.map((box) => {
          const shown = [...box.labels].filter((label) => label.getBoundingClientRect().width > 0 && label.innerText.trim() !== "");
          return { label: shown.map((label) => label.innerText.trim()).join(" "), named: box.getAttribute("aria-label") === null };
        }),
      );
      assert.ok(boxes.length > rows.length, `${saved}: the boxes were read`);
      for (const box of boxes) assert.ok(box.label !== "" && box.named, `${saved}: a box without a label in view: ${JSON.stringify(boxes)}`);
      // A click on the name is a click on its box.
      await catalog.locator("tbody label", { hasText: "own-model" }).click();
      assert.equal(await catalog.getByRole("checkbox", { name: "own-model", exact: true }).isChecked(), false, saved);
      assert.deepEqual(window.problems, []);
    } finally {
      await window.close();
    }
  }
});

test("a call the service refuses carries the error mark in the recorder's list", { timeout: 120_000 }, async () => {
  const { window, recorder } = await openRecorder();
  try {
    // A client that names a profile the service does not have.
    const refused = await fetch(`http://127.0.0.1:${SERVICE_PORT}/hm/bridge/no-such-profile/anthropic/v1/messages`, {
      method: "POST",
      headers: { "content-type": "application/json", "x-api-key": desktop.token("bridge_token"), "anthropic-version": "2023-06-01" },
      body: JSON.stringify({ model: "m", max_tokens: 8, messages: [{ role: "user", content: "hi" }] }),
    });
    assert.ok(refused.status >= 400, `the call was refused (${refused.status})`);
    const row = recorder.locator("[data-record]").first();
    await row.waitFor({ timeout: 15_000 });
    await row.locator("[data-error-mark]").waitFor({ timeout: 10_000 });
    assert.ok(await row.locator("[data-error-mark]").isVisible());
    await row.click();
    await recorder.getByText(`bridge ${refused.status}`).waitFor();
    await recorder.screenshot({ path: join(process.cwd(), "recorder-failing-entry.png") });
    assert.deepEqual(window.problems, []);
  } finally {
    await window.close();
  }
});
