import { describe, expect, it } from "vitest";
import { createSettingsPatch } from "../../src/lib/settingsPatch";
import {
  authMethod,
  fieldLabel,
  isSecretField,
  qrParams,
  visibleProperties,
  type InstalledPlugin,
} from "../../src/settings/forms/channelModel";
import { buildTunnel, EMPTY_TUNNEL, orderProviders, readTunnel } from "../../src/settings/forms/tunnelModel";
import {
  apiBridgeProblems,
  apiBridgeValid,
  applyAgents,
  applyApiBridge,
  applyGeneral,
  applyIm,
  applyProxy,
  applyTunnel,
  applyWebSearch,
  matchesStatus,
  multimodalValid,
  orderAgents,
  readApiBridge,
  readEnabledAgents,
  readIm,
  readProxy,
  readWebSearch,
  replacePlugin,
  searchTestRequest,
  visionOptions,
  type ManagedPlugin,
} from "../../src/settings/model";

const plugin = (id: string, methods?: unknown, properties: InstalledPlugin["configSchema"] = null): InstalledPlugin => ({
  id,
  configSchema: properties,
  capabilities: methods === undefined ? null : { auth: { methods } },
});

describe("messaging-app cards", () => {
  it.each([
    { methods: ["pairing_code", "qrcode_login"], method: "pairing_code" },
    { methods: ["qrcode_login", "pairing_code"], method: "qrcode_login" },
    { methods: ["oauth", "qrcode_login"], method: "qrcode_login" },
    { methods: ["oauth"], method: null },
    { methods: "qrcode_login", method: null },
    { methods: undefined, method: null },
  ])("signs in by the first method it can run: $methods", ({ methods, method }) => {
    expect(authMethod(plugin("p", methods))).toBe(method);
  });

  it.each([
    { name: "app_secret", property: {}, label: "App Secret", secret: true },
    { name: "bot_token", property: { description: "Bot token from BotFather" }, label: "Bot token from BotFather", secret: true },
    { name: "Password", property: {}, label: "Password", secret: true },
    { name: "apiKey", property: { description: "  " }, label: "ApiKey", secret: true },
    { name: "account__id", property: {}, label: "Account Id", secret: false },
    { name: "webhook_url", property: {}, label: "Webhook Url", secret: false },
  ])("labels $name as $label (masked: $secret)", ({ name, property, label, secret }) => {
    expect(fieldLabel(name, property)).toBe(label);
    expect(isSecretField(name)).toBe(secret);
  });

  it("shows the schema's properties in order without the hidden ones, and a QR start sends them all", () => {
    const p = plugin("wx", ["qrcode_login"], {
      properties: { app_id: { default: "a1" }, internal: { hidden: true, default: 3 }, app_secret: {} },
      required: ["app_id"],
    });
    expect(visibleProperties(p).map(([name]) => name)).toEqual(["app_id", "app_secret"]);
    expect(qrParams(p, { app_secret: "s" })).toEqual({ app_id: "a1", internal: "3", app_secret: "s" });
    expect(qrParams(p, undefined)).toEqual({ app_id: "a1", internal: "3", app_secret: "" });
  });
});

describe("tunnel form", () => {
  it.each([
    { name: "none removes the member", values: { ...EMPTY_TUNNEL, ngrokAuthToken: "x" }, tunnel: undefined },
    { name: "ngrok with blank fields", values: { ...EMPTY_TUNNEL, provider: "ngrok", ngrokDomain: "  " }, tunnel: { provider: "ngrok", ngrok: {} } },
    {
      name: "ngrok keeps only its own trimmed members",
      values: { ...EMPTY_TUNNEL, provider: "ngrok", ngrokAuthToken: " tok ", cloudflareHostname: "h" },
      tunnel: { provider: "ngrok", ngrok: { auth_token: "tok" } },
    },
    {
      name: "cloudflare",
      values: { ...EMPTY_TUNNEL, provider: "cloudflare", cloudflareTunnelToken: "t", cloudflareHostname: "hub.example.com" },
      tunnel: { provider: "cloudflare", cloudflare: { tunnel_token: "t", hostname: "hub.example.com" } },
    },
    { name: "tailscale has no credentials", values: { ...EMPTY_TUNNEL, provider: "tailscale", ngrokAuthToken: "x" }, tunnel: { provider: "tailscale" } },
  ])("$name", ({ values, tunnel }) => {
    expect(buildTunnel(values)).toEqual(tunnel);
  });

  it("replaces the old tunnel whole and removes it for none", () => {
    const settings = { tunnel: { provider: "cloudflare", cloudflare: { tunnel_token: "old" }, extra: 1 }, other: true };
    expect(applyTunnel(settings, buildTunnel({ ...readTunnel(settings.tunnel), provider: "ngrok" }))).toEqual({
      tunnel: { provider: "ngrok", ngrok: {} },
      other: true,
    });
    expect(createSettingsPatch(settings, applyTunnel(settings, undefined))).toEqual([{ op: "remove", path: "/tunnel" }]);
  });

  it("orders providers none, cloudflare, tailscale, localtunnel, ngrok, then unknown ones", () => {
    const ids = ["zrok", "ngrok", "localtunnel", "none", "tailscale", "cloudflare"].map((id) => ({ id, display_name: id }));
    expect(orderProviders(ids).map((p) => p.id)).toEqual(["none", "cloudflare", "tailscale", "localtunnel", "ngrok", "zrok"]);
  });
});

describe("API Bridge tab", () => {
  const base = { enabled: true, indefinitely: false, maxRetries: "10", delaySeconds: "10", attemptSeconds: "60" };
  it.each([
    { values: { ...base, maxRetries: "3.5" }, valid: false },
    { values: { ...base, maxRetries: "3.5", indefinitely: true }, valid: true },
    { values: { ...base, maxRetries: "-1" }, valid: false },
    { values: { ...base, maxRetries: "0" }, valid: true },
    { values: { ...base, delaySeconds: "0" }, valid: false },
    { values: { ...base, delaySeconds: "" }, valid: false },
    { values: { ...base, maxRetries: "" }, valid: false },
    { values: { ...base, maxRetries: "99999999999999999999" }, valid: false },
    { values: { ...base, maxRetries: "1000000" }, valid: true },
    { values: { ...base, maxRetries: "1000001" }, valid: false },
    { values: { ...base, maxRetries: "1e3" }, valid: false },
    { values: { ...base, maxRetries: " 12 " }, valid: true },
    { values: { ...base, delaySeconds: "86400" }, valid: true },
    { values: { ...base, delaySeconds: "86401" }, valid: false },
    { values: { ...base, delaySeconds: "99999999999999999999", indefinitely: true }, valid: false },
    { values: { ...base, attemptSeconds: "0" }, valid: true },
    { values: { ...base, attemptSeconds: "1.5" }, valid: false },
    { values: { ...base, attemptSeconds: "86401" }, valid: false },
  ])("max retries $values.maxRetries, delay $values.delaySeconds, indefinitely $values.indefinitely: valid $valid", ({ values, valid }) => {
    expect(apiBridgeValid(values)).toBe(valid);
  });

  it("says the bounds of each count it refuses", () => {
    expect(apiBridgeProblems({ ...base, maxRetries: "3.5", delaySeconds: "0" })).toEqual({
      maxRetries: { text: "Enter a whole number from {{least}} to {{most}}.", values: { least: "0", most: "1000000" } },
      delaySeconds: { text: "Enter a whole number from {{least}} to {{most}}.", values: { least: "1", most: "86400" } },
    });
    expect(apiBridgeProblems({ ...base, maxRetries: "3.5", indefinitely: true })).toEqual({});
  });

  it("writes max_retries null when retrying indefinitely and keeps the other members", () => {
    const settings = { api_bridge: { retry_429: { jitter: true, max_retries: 3 }, replace_provider_web_search: true } };
    const next = applyApiBridge(settings, { ...base, maxRetries: "3.5", indefinitely: true, delaySeconds: "7" });
    expect(next.api_bridge).toEqual({
      retry_429: { jitter: true, enabled: true, max_retries: null, delay_seconds: 7 },
      fallback: { attempt_timeout_seconds: 60 },
      replace_provider_web_search: true,
    });
  });

  it.each([
    { stored: {}, read: { enabled: true, indefinitely: false, maxRetries: "10", delaySeconds: "10" } },
    { stored: { enabled: false, max_retries: null, delay_seconds: 0.5 }, read: { enabled: false, indefinitely: true, maxRetries: "10", delaySeconds: "1" } },
    { stored: { max_retries: 4.9, delay_seconds: "3" }, read: { enabled: true, indefinitely: false, maxRetries: "4", delaySeconds: "10" } },
    { stored: { max_retries: -2 }, read: { enabled: true, indefinitely: false, maxRetries: "0", delaySeconds: "10" } },
  ])("reads $stored", ({ stored, read }) => {
    expect(readApiBridge({ api_bridge: { retry_429: stored } })).toEqual({ ...read, attemptSeconds: "60" });
  });

  it.each([
    { stored: undefined, read: "60" },
    { stored: 0, read: "0" },
    { stored: 12, read: "12" },
    { stored: 12.7, read: "60" },
    { stored: -3, read: "60" },
    { stored: "5", read: "60" },
  ])("reads a fallback wait of $stored as $read", ({ stored, read }) => {
    expect(readApiBridge({ api_bridge: { fallback: { attempt_timeout_seconds: stored } } }).attemptSeconds).toBe(read);
  });
});

describe("Web Search tab", () => {
  it("saves 50 results as 20, drops blank keys and the old enabled member, keeps unknown sources", () => {
    const settings = {
      search_tool: { enabled: true, sources: { exa: { api_key: "old", region: "us" }, custom: { enabled: true } } },
    };
    const values = readWebSearch(settings);
    values.maxResults = "50";
    values.sources.exa = { enabled: true, apiKey: "  " };
    values.sources.brave = { enabled: false, apiKey: " bk " };
    const next = applyWebSearch(settings, values);
    expect(next.search_tool).toEqual({
      max_results: 20,
      search_context_size: "medium",
      sources: {
        exa: { region: "us", enabled: true },
        custom: { enabled: true },
        tavily: { enabled: false },
        grok: { enabled: false },
        brave: { enabled: false, api_key: "bk" },
      },
    });
    expect(next.api_bridge).toEqual({ replace_provider_web_search: false });
  });

  it.each([
    { stored: 50, read: "20" },
    { stored: 0, read: "1" },
    { stored: 7.8, read: "7" },
    { stored: "9", read: "5" },
  ])("reads max results $stored as $read", ({ stored, read }) => {
    expect(readWebSearch({ search_tool: { max_results: stored } }).maxResults).toBe(read);
  });

  it("tests one source with the locale's query and the clamped count", () => {
    const values = readWebSearch({ search_tool: { search_context_size: "high" } });
    values.maxResults = "x";
    values.sources.tavily.apiKey = " k ";
    expect(searchTestRequest(values, "tavily", "zh-CN")).toEqual({
      query: "今天有什么新闻",
      maxResults: 5,
      searchContextSize: "high",
      sources: { tavily: { enabled: true, apiKey: "k" } },
    });
    expect(searchTestRequest(values, "tavily", "en").query).toBe("today's news");
  });
});

describe("Multimodal tab", () => {
  const image = { content: { image_input: true } };
  const profiles = [
    {
      id: "p1",
      label: "Work",
      authMode: "api_key",
      apiTypeModelOptions: {
        anthropic: [{ id: " claude-v ", capabilities: image }, { id: "claude-v", capabilities: image }, { id: "text-only" }],
        "openai-chat": [{ id: "gpt-v", capabilities: { image_input: true } }],
        gemini: [{ id: "g-text", capabilities: { content: { image_input: false } } }],
      },
    },
    { id: "p2", label: "Sign-in", authMode: "oauth_via_cli", apiTypeModelOptions: { anthropic: [{ id: "x", capabilities: image }] } },
    { id: "p3", label: "Texts", authMode: "api_key", apiTypeModelOptions: { anthropic: [{ id: "t" }] } },
  ];

  it("offers only api_key profiles with image-capable models, per API kind in order", () => {
    expect(visionOptions(profiles).map(({ label, models }) => ({ label, models }))).toEqual([
      { label: "Work · OpenAI Chat", models: ["gpt-v"] },
      { label: "Work · Anthropic", models: ["claude-v"] },
    ]);
    expect(visionOptions(null)).toEqual([]);
  });

  it.each([
    { values: { enabled: false, profileId: "", apiType: "", model: "" }, valid: true },
    { values: { enabled: true, profileId: "p1", apiType: "anthropic", model: "claude-v" }, valid: true },
    { values: { enabled: true, profileId: "p1", apiType: "anthropic", model: "gpt-v" }, valid: false },
    { values: { enabled: true, profileId: "p2", apiType: "anthropic", model: "x" }, valid: false },
  ])("enabled $values.enabled with $values.profileId/$values.model: valid $valid", ({ values, valid }) => {
    expect(multimodalValid(values, visionOptions(profiles))).toBe(valid);
  });
});

describe("IM Channel tab", () => {
  const registry = [
    { id: "telegram", name: "Telegram" },
    { id: "wechat", name: "WeChat" },
  ];
  const installed: InstalledPlugin[] = [
    {
      id: "telegram",
      configSchema: { properties: { bot_token: {}, mode: { default: "poll" }, secret_flag: { hidden: true } } },
    },
    { id: "local-only", configSchema: null },
  ];

  it("drops a disabled plug-in's entry and keeps the entries of plug-ins nobody knows", () => {
    const settings = {
      channels: { telegram: { bot_token: "t" }, wechat: { app_id: "w" }, mystery: { token: "m" } },
    };
    const form = readIm(settings, registry, installed);
    expect([...form.enabled].sort()).toEqual(["telegram", "wechat"]);
    form.enabled.delete("wechat");
    const next = applyIm(settings, registry, installed, form);
    expect(next.channels).toEqual({
      mystery: { token: "m" },
      telegram: { bot_token: "t", mode: "poll", verbose: { show_thinking: false, show_tool_use: false } },
    });
  });

  it("writes the form values and defaults, removes emptied members, and removes an empty channels", () => {
    const settings = { channels: { telegram: { bot_token: "t", mode: "hook", secret_flag: "keep", verbose: { show_thinking: true } } } };
    const form = readIm(settings, registry, installed);
    form.values.telegram = { ...form.values.telegram, bot_token: "", account_id: "42" };
    form.detail.telegram = { show_thinking: false, show_tool_use: true };
    const next = applyIm(settings, registry, installed, form);
    expect(next.channels).toEqual({
      telegram: { mode: "hook", secret_flag: "keep", account_id: "42", verbose: { show_thinking: false, show_tool_use: true } },
    });
    form.enabled.clear();
    expect("channels" in applyIm(settings, registry, installed, form)).toBe(false);
  });
});

describe("General, Agents and Proxy tabs", () => {
  it("keeps the other dadudari members and removes a blank workspace", () => {
    const settings = { default_workspace: "/old", dadudari: { source: "npm", portable_toolchain: true } };
    expect(applyGeneral(settings, { workspace: "  ", toolchainMode: "managed", portable: false })).toEqual({
      dadudari: { source: "npm", toolchain_mode: "managed", portable_toolchain: false },
    });
    expect(applyGeneral({}, { workspace: " /w ", toolchainMode: "system", portable: true }).default_workspace).toBe("/w");
  });

  it("orders agents and writes the checked ones in list order", () => {
    const agents = orderAgents(["kiro", "zed", "codex", "hollowmere", "claude"].map((id) => ({ id })));
    expect(agents.map((a) => a.id)).toEqual(["claude", "codex", "kiro", "zed", "hollowmere"]);
    expect([...readEnabledAgents({}, agents)]).toEqual(["claude", "codex", "kiro", "zed", "hollowmere"]);
    expect([...readEnabledAgents({ enabled_agents: ["codex", "gone", 3] }, agents)]).toEqual(["codex"]);
    expect(applyAgents({ a: 1 }, agents, new Set(["zed", "claude"]))).toEqual({ a: 1, enabled_agents: ["claude", "zed"] });
  });

  it.each([
    { values: { enabled: false, httpProxy: " ", noProxy: "" }, proxy: undefined },
    { values: { enabled: true, httpProxy: "", noProxy: "" }, proxy: { enabled: true } },
    { values: { enabled: false, httpProxy: " http://p:1 ", noProxy: "" }, proxy: { enabled: false, http_proxy: "http://p:1" } },
  ])("proxy $values", ({ values, proxy }) => {
    expect(applyProxy({ proxy: { enabled: true, http_proxy: "x" } }, values).proxy).toEqual(proxy);
  });

  it("reads the proxy as enabled when only its URL is set", () => {
    expect(readProxy({ proxy: { http_proxy: "http://p" } }).enabled).toBe(true);
    expect(readProxy({ proxy: { enabled: false, http_proxy: "http://p" } }).enabled).toBe(false);
  });
});

describe("Plugins tab", () => {
  const row = (id: string, name: string, extra: Partial<ManagedPlugin> = {}): ManagedPlugin => ({ id, name, category: "im", ...extra });
  it("filters by install status", () => {
    const rows = [row("a", "A", { status: "outdated", installed: true }), row("b", "B", { installed: true, status: "ok" }), row("c", "C")];
    expect(rows.filter((r) => matchesStatus(r, "updates")).map((r) => r.id)).toEqual(["a"]);
    expect(rows.filter((r) => matchesStatus(r, "installed")).map((r) => r.id)).toEqual(["a", "b"]);
    expect(rows.filter((r) => matchesStatus(r, "missing")).map((r) => r.id)).toEqual(["c"]);
  });
  it("replaces the row with the same category and id and keeps the rows sorted by name", () => {
    const rows = [row("b", "Beta"), row("a", "Alpha", { category: "search" }), row("a", "Alpha")];
    const next = replacePlugin(rows, row("a", "Zeta", { installed: true }));
    expect(next.map((r) => `${r.category}:${r.name}`)).toEqual(["search:Alpha", "im:Beta", "im:Zeta"]);
  });
});
