import { describe, expect, it } from "vitest";
import {
  bridgeBaseUrl,
  codexProviderName,
  headersFromRows,
  manualGuide,
  piProviderName,
  resolveWorking,
  savedModelList,
  savedPreference,
  switched,
  withTarget,
  workingCopy,
  type ManualValues,
} from "../../src/launch/connections";
import { profile } from "./profileFixture";


describe("bridgeBaseUrl", () => {
  it.each([
    ["openai-responses ends in /v1", "p", "codex", "openai-responses", "anthropic", "http://127.0.0.1:12358/hm/local-api/p/codex-openai-responses/anthropic/v1"],
    ["openai-chat ends in /v1", "p", "pi", "openai-chat", "gemini", "http://127.0.0.1:12358/hm/local-api/p/pi-openai-chat/gemini/v1"],
    ["anthropic has no /v1", "p", "claude", "anthropic", "openai-chat", "http://127.0.0.1:12358/hm/local-api/p/claude-anthropic/openai-chat"],
    ["OpenCode's anthropic ends in /v1", "p", "opencode", "anthropic", "openai-chat", "http://127.0.0.1:12358/hm/local-api/p/opencode-anthropic/openai-chat/v1"],
    ["gemini has no /v1", "p", "gemini", "gemini", "openai-chat", "http://127.0.0.1:12358/hm/local-api/p/gemini-gemini/openai-chat"],
    ["ids are percent-encoded", "a b/c?d", "claude", "anthropic", "gemini", "http://127.0.0.1:12358/hm/local-api/a%20b%2Fc%3Fd/claude-anthropic/gemini"],
  ])("%s", (_name, id, agent, client, target, url) => {
    expect(bridgeBaseUrl(id, agent, client, target)).toBe(url);
  });
});

describe("provider names from odd profile ids", () => {
  it.each([
    ["plain", "abc", "openai-chat", "hollowmere_abc_openai-chat", "hollowmere-abc-openai-chat"],
    ["upper case and spaces", "My Profile", "anthropic", "hollowmere_my_profile_anthropic", "hollowmere-My_Profile-anthropic"],
    ["runs of other characters", "a..b//c", "gemini", "hollowmere_a_b_c_gemini", "hollowmere-a_b_c-gemini"],
    ["unicode only", "配置", "openai-responses", "hollowmere_profile_openai-responses", "hollowmere-profile-openai-responses"],
    ["outer underscores trimmed", "__x.y__", "gemini", "hollowmere_x_y_gemini", "hollowmere-x_y-gemini"],
    ["empty", "", "anthropic", "hollowmere_profile_anthropic", "hollowmere-profile-anthropic"],
  ])("%s", (_name, id, kind, codex, pi) => {
    expect(codexProviderName(id, kind)).toBe(codex);
    expect(piProviderName(id, kind)).toBe(pi);
  });
});

describe("manualGuide", () => {
  const values = (agentId: string, clientKind: ManualValues["clientKind"], targetKind: ManualValues["targetKind"] = "openai-chat"): ManualValues => ({
    profileId: "p1",
    agentId,
    clientKind,
    targetKind,
    providerLabel: "Prov",
    baseUrl: bridgeBaseUrl("p1", agentId, clientKind, targetKind),
    model: "m-1",
    key: "KEY123",
  });
  it.each([
    ["claude", "anthropic", "~/.claude/settings.json", "Config snippet", ['"ANTHROPIC_API_KEY": "KEY123"', '"ANTHROPIC_AUTH_TOKEN": "KEY123"', '"ANTHROPIC_MODEL": "m-1"']],
    ["claude-desktop", "anthropic", "Claude Desktop third-party inference profile", "Claude Desktop profile snippet", ['"inferenceGatewayApiKey": "KEY123"', '"modelDiscoveryEnabled": true']],
    ["codex", "openai-responses", "~/.codex/config.toml", "Codex config snippet", ['env_key = "OPENAI_API_KEY"', 'export OPENAI_API_KEY="KEY123"', "[model_providers.hollowmere_p1_openai-chat]", 'model = "m-1"', "requires_openai_auth = false"]],
    ["codex-desktop", "openai-responses", "~/.codex/config.toml", "Codex config snippet", ['env_key = "OPENAI_API_KEY"', 'export OPENAI_API_KEY="KEY123"']],
    ["opencode", "openai-chat", "~/.config/opencode/opencode.json", "OpenCode config snippet", ['"apiKey": "KEY123"', '"npm": "@ai-sdk/openai-compatible"', '"model": "hollowmere_p1_openai-chat/m-1"']],
    ["gemini", "gemini", "~/.gemini/settings.json + ~/.gemini/.env", "Gemini config snippet", ["GEMINI_API_KEY=KEY123", "GOOGLE_API_KEY=KEY123", "GEMINI_MODEL=m-1", "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:12358/hm/local-api/p1/gemini-gemini/openai-chat", '"selectedType": "gemini-api-key"']],
    ["pi", "openai-responses", "Pi extension file used with pi --extension <path>", "Pi extension snippet", ['pi.registerProvider("hollowmere-p1-openai-responses"', '"apiKey": "KEY123"', '"api": "openai-responses"']],
  ] as const)("%s carries the key where its agent reads one", (agent, client, file, title, parts) => {
    const guide = manualGuide(values(agent, client));
    expect(guide.file).toBe(file);
    expect(guide.snippetTitle).toBe(title);
    for (const part of parts) expect(guide.snippet).toContain(part);
    expect(guide.snippet).not.toContain("anything-non-empty");
    expect(guide.steps).toContain("This key changes when services restart.");
    expect(guide.steps.join(" ")).not.toMatch(/non-empty/);
  });
  it("writes JSON snippets that parse", () => {
    expect(JSON.parse(manualGuide(values("claude-desktop", "anthropic")).snippet).inferenceGatewayBaseUrl).toBe(
      "http://127.0.0.1:12358/hm/local-api/p1/claude-desktop-anthropic/openai-chat",
    );
    expect(JSON.parse(`{${manualGuide(values("claude", "anthropic")).snippet}}`).env.ANTHROPIC_BASE_URL).toContain("/claude-anthropic/");
    const gemini = manualGuide(values("gemini", "gemini")).snippet.split("\n\n# ~/.gemini/.env")[0]!.replace("// ~/.gemini/settings.json\n", "");
    expect(JSON.parse(gemini)).toEqual({ security: { auth: { selectedType: "gemini-api-key" } } });
  });
  it("names the Codex model placeholder when there is no model", () => {
    expect(manualGuide({ ...values("codex", "openai-responses"), model: "" }).snippet).toContain('model = "<model-id>"');
  });
  it.each([
    ["anthropic", "anthropic-messages", "@ai-sdk/anthropic"],
    ["openai-chat", "openai-completions", "@ai-sdk/openai-compatible"],
    ["openai-responses", "openai-responses", "@ai-sdk/openai"],
  ] as const)("client %s: pi api %s, opencode package %s", (client, api, npm) => {
    expect(manualGuide(values("pi", client)).snippet).toContain(`"api": "${api}"`);
    expect(manualGuide(values("opencode", client)).snippet).toContain(`"npm": "${npm}"`);
  });
});

describe("model lists", () => {
  it.each([
    ["rows without an upstream model are refused", [{ upstreamModel: "  ", fakeModelId: "x" }, { upstreamModel: "" }], null],
    ["texts trimmed, empty fake ids absent", [{ upstreamModel: " m ", fakeModelId: "  " }], [{ upstreamModel: "m" }]],
    [
      "capabilities reduced to true flags",
      [{ upstreamModel: "m", capabilities: { image_input: true, file_input: false } }, { upstreamModel: "n", capabilities: { web_search: false } }],
      [{ upstreamModel: "m", capabilities: { image_input: true } }, { upstreamModel: "n" }],
    ],
    ["blank rows between kept ones dropped", [{ upstreamModel: "a" }, { upstreamModel: "" }, { upstreamModel: "b", fakeModelId: "B" }], [{ upstreamModel: "a" }, { upstreamModel: "b", fakeModelId: "B" }]],
  ])("%s", (_name, rows, saved) => {
    expect(savedModelList(rows)).toEqual(saved);
  });
});

describe("headersFromRows", () => {
  it.each([
    ["later rows win", [{ name: "X", value: "1" }, { name: "X", value: "2" }], { X: "2" }],
    ["blank names dropped", [{ name: "  ", value: "v" }, { name: "", value: "w" }], {}],
    ["names trimmed", [{ name: " HTTP-Referer ", value: "https://a" }], { "HTTP-Referer": "https://a" }],
    ["empty values kept", [{ name: "A", value: "" }], { A: "" }],
  ])("%s", (_name, rows, headers) => {
    expect(headersFromRows(rows)).toEqual(headers);
  });
});

describe("the working copy", () => {
  const summary = profile(["openai-chat", "gemini"], {
    apiTypeModels: { "openai-chat": "c1", gemini: "g1" },
    apiTypeModelOptions: { gemini: [{ id: "g1" }, { id: "g2" }] },
  });
  it("completes every connection agent with computed values", () => {
    const working = workingCopy(summary, {});
    expect(Object.keys(working).sort()).toEqual(["claude", "claude-desktop", "codex", "codex-desktop", "gemini", "opencode", "pi", "qwen-code"]);
    expect(working.claude).toEqual({
      selectedApiType: "anthropic",
      bridge: { anthropic: { enabled: false, targetApiType: "gemini", models: [{ upstreamModel: "g1" }, { upstreamModel: "g2" }], headers: {} } },
    });
    expect(working.gemini!.selectedApiType).toBe("gemini");
  });
  it("a target change resets models and headers and enables the entry", () => {
    const working = workingCopy(summary, {
      p: { claude: { bridge: { anthropic: { enabled: true, targetApiType: "gemini", models: [{ upstreamModel: "custom" }], headers: { A: "1" } } } } },
    }).claude!;
    expect(working.bridge.anthropic).toMatchObject({ targetApiType: "gemini", models: [{ upstreamModel: "custom" }], headers: { A: "1" } });
    const changed = withTarget(working, summary, "anthropic", "openai-chat");
    expect(changed.bridge.anthropic).toEqual({ enabled: true, targetApiType: "openai-chat", models: [{ upstreamModel: "c1" }], headers: {} });
    expect(resolveWorking(summary, changed, "claude").status).toBe("via_bridge");
    expect(savedPreference(changed)).toEqual({ selectedApiType: "anthropic", bridge: { anthropic: changed.bridge.anthropic } });
  });
  it("a target the profile no longer serves is replaced by the default one", () => {
    const working = workingCopy(summary, { p: { claude: { bridge: { anthropic: { enabled: true, targetApiType: "anthropic" } } } } }).claude!;
    expect(working.bridge.anthropic!.targetApiType).toBe("gemini");
  });
  it("switched on without a default target, the bridge takes the profile's first kind and its models", () => {
    const gemini = profile(["gemini"], { apiTypeModels: { gemini: "g1" }, apiTypeModelOptions: { gemini: [{ id: "g2" }] } });
    const working = workingCopy(gemini, {}).gemini!;
    const before = resolveWorking(gemini, working, "gemini");
    expect(before.selected).toMatchObject({ status: "native", targetApiType: null });
    const on = switched(working, gemini, before.selected!, before.targetOptions, true);
    expect(on.bridge.gemini).toEqual({ enabled: true, targetApiType: "gemini", models: [{ upstreamModel: "g1" }, { upstreamModel: "g2" }], headers: {} });
    expect(resolveWorking(gemini, on, "gemini").status).toBe("via_bridge");
    const off = switched(on, gemini, resolveWorking(gemini, on, "gemini").selected!, before.targetOptions, false);
    expect(off.bridge.gemini).toMatchObject({ enabled: false, targetApiType: "gemini", models: [{ upstreamModel: "g1" }, { upstreamModel: "g2" }] });
  });
});
