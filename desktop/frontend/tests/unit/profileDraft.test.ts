import { describe, expect, it } from "vitest";
import { translate } from "../../src/lib/i18n";
import {
  CUSTOM_PROVIDER,
  addCustomModel,
  baseUrlProblem,
  buildDraft,
  editedProfileState,
  formatContext,
  labelProblem,
  newProfileState,
  providerMatches,
  setDeepseekThinking,
  setEnabledModels,
  testDraft,
  toggleKind,
  validate,
  withOwnModel,
  type CatalogProvider,
  type FormState,
} from "../../src/launch/profileDraft";

const key = { name: "api_key", label: "API key", secret: true, required: true };
const deepseek: CatalogProvider = {
  id: "deepseek",
  label: "DeepSeek",
  homepage: "https://deepseek.example",
  endpoints: [
    {
      api_type: "openai-chat",
      default_base_url: "https://api.deepseek.example/v1",
      models: [{ id: "ds-chat", context_window: 128_000 }, { id: "ds-reason" }],
      auth_modes: [{ mode: "api_key", fields: [key] }],
    },
  ],
};
const gemini: CatalogProvider = {
  id: "gemini",
  label: "Gemini",
  endpoints: [
    {
      api_type: "gemini",
      default_base_url: "https://g.example",
      models: [{ id: "g1" }],
      auth_modes: [
        { mode: "google_oauth", fields: [] },
        { mode: "api_key", fields: [key, { name: "project", label: "Project" }] },
      ],
    },
    {
      api_type: "openai-chat",
      default_base_url: "https://g.example/openai",
      models: [{ id: "g1" }],
      auth_modes: [{ mode: "api_key", fields: [key] }],
    },
  ],
};
const grouped: CatalogProvider = {
  id: "grouped",
  label: "Grouped",
  endpoints: [
    { id: "intl", label: "International", api_type: "anthropic", default_base_url: "https://intl", models: [{ id: "m" }] },
    { id: "intl", label: "International", api_type: "openai-chat", default_base_url: "https://intl/v1", models: [] },
    { id: "cn", label: "China", api_type: "anthropic", default_base_url: "https://cn", models: [{ id: "m" }] },
    { api_type: "other-kind", default_base_url: "x" },
  ],
};
const t = (text: string, values?: Record<string, unknown>) => translate("en", text, values);
const message = (state: FormState | null, mode: "save" | "test") => {
  const answer = validate(state, mode);
  return answer ? t(answer.text, answer.values) : null;
};

describe("new profiles", () => {
  it("start a catalog provider from its first endpoints and DeepSeek with thinking", () => {
    const state = newProfileState(deepseek, "");
    expect(state.label).toBe("DeepSeek");
    expect(state.kinds).toEqual(["openai-chat"]);
    expect(state.configs["openai-chat"]).toMatchObject({
      enabled: true,
      endpoint_id: "openai-chat",
      base_url: "https://api.deepseek.example/v1",
      append_v1_path: true,
      model: "ds-chat",
    });
    expect(state.configs["openai-chat"]?.models.map((m) => [m.id, m.enabled, m.custom])).toEqual([
      ["ds-chat", true, false],
      ["ds-reason", true, false],
    ]);
    expect(state.providerSettings).toEqual({ deepseek: { thinking: true, replay_reasoning_content: true } });
  });

  it("start the first endpoint group of a grouped provider", () => {
    const state = newProfileState(grouped, "mine");
    expect(state.label).toBe("mine");
    expect(state.kinds).toEqual(["anthropic", "openai-chat"]);
    expect(state.configs.anthropic?.base_url).toBe("https://intl");
  });

  it("start the custom provider empty", () => {
    const state = newProfileState(CUSTOM_PROVIDER, "");
    expect(state).toMatchObject({ kinds: [], configs: {}, authMode: "api_key", providerSettings: {} });
  });
});

describe("validation, first failure wins", () => {
  const custom = (patch: Partial<FormState> = {}): FormState => ({
    ...toggleKind(newProfileState(CUSTOM_PROVIDER, "C"), "openai-chat", true),
    ...patch,
  });
  it.each([
    { name: "no provider", state: null, mode: "save" as const, want: "Pick a provider" },
    { name: "no label", state: custom({ label: " " }), mode: "save" as const, want: "Label is required" },
    { name: "no kind", state: { ...custom(), kinds: [] }, mode: "save" as const, want: "Pick at least one API type" },
    {
      name: "testing another auth mode",
      state: custom({ authMode: "oauth_via_cli" }),
      mode: "test" as const,
      want: "Connection test currently supports API key profiles.",
    },
    { name: "no key", state: custom(), mode: "save" as const, want: "API key is required" },
    {
      name: "custom chat without a model",
      state: custom({ credentials: { api_key: "k" } }),
      mode: "save" as const,
      want: "Model is required for openai-chat",
    },
    {
      name: "custom chat without a base URL",
      state: (() => {
        const s = custom({ credentials: { api_key: "k" } });
        return { ...s, configs: { "openai-chat": { ...s.configs["openai-chat"]!, model: "m" } } };
      })(),
      mode: "save" as const,
      want: "Base URL is required for openai-chat",
    },
    { name: "testing without a label passes the label check", state: custom({ label: "" }), mode: "test" as const, want: "API key is required" },
    { name: "a complete catalog profile", state: { ...newProfileState(deepseek, ""), credentials: { api_key: "k" } }, mode: "save" as const, want: null },
  ])("$name", ({ state, mode, want }) => {
    expect(message(state, mode)).toBe(want);
  });
});

describe("drafts", () => {
  it("drop other modes' fields, keep only configured kinds and send DeepSeek thinking off as nothing", () => {
    let state = newProfileState(deepseek, " Work ");
    state = { ...state, credentials: { api_key: "k", stale: "x", empty: "" } };
    state = setDeepseekThinking(state, false);
    expect(state.providerSettings.deepseek).toEqual({ thinking: false, replay_reasoning_content: false });
    const draft = buildDraft(state, { update: false });
    expect(draft.label).toBe("Work");
    expect(draft.credentials).toEqual({ api_key: "k" });
    expect(Object.keys(draft.api_configs)).toEqual(["openai-chat"]);
    expect(draft.provider_settings).toEqual({});
    expect("connections" in draft).toBe(false);
    // On again: replay was set (off), so it stays off.
    expect(setDeepseekThinking(state, true).providerSettings.deepseek).toEqual({
      thinking: true,
      replay_reasoning_content: false,
    });
    expect(buildDraft(setDeepseekThinking(state, true), { update: true }).provider_settings).toEqual({
      deepseek: { thinking: true },
    });
  });

  it("fall back to api_key when a newly selected kind lacks the mode", () => {
    let state = toggleKind({ ...newProfileState(gemini, ""), kinds: [] }, "gemini", true);
    state = { ...state, authMode: "google_oauth", credentials: { api_key: "k", project: "p" } };
    expect(buildDraft(state, { update: false }).credentials).toEqual({});
    state = toggleKind(state, "openai-chat", true);
    expect(state.authMode).toBe("api_key");
    expect(buildDraft(state, { update: false }).credentials).toEqual({ api_key: "k", project: "p" });
    // Unselected but configured kinds stay, disabled.
    const off = toggleKind(state, "gemini", false);
    expect(buildDraft(off, { update: false }).api_configs.gemini?.enabled).toBe(false);
  });

  it("keep a stored profile whose provider left the catalog, with the warning", () => {
    const stored = {
      id: "x",
      label: "Old",
      provider: "gone",
      auth_mode: "api_key",
      credentials: { api_key: "secret" },
      api_configs: { anthropic: { enabled: true, base_url: "http://127.0.0.1:9/x", model: "m", endpoint_id: "anthropic" } },
      connections: { claude: { selectedApiType: "anthropic" } },
    };
    const { state, missingProvider } = editedProfileState(stored, [deepseek]);
    expect(missingProvider).toBe("gone");
    expect(state.provider.id).toBe("custom");
    const draft = buildDraft(state, { update: true });
    expect(draft.credentials).toEqual({ api_key: "secret" });
    expect(draft.api_configs.anthropic).toMatchObject({ base_url: "http://127.0.0.1:9/x", model: "m", enabled: true });
    expect(draft.connections).toEqual(stored.connections);
    expect(editedProfileState({ ...stored, provider: "deepseek" }, [deepseek]).missingProvider).toBeNull();
  });

  it("test one model of one kind", () => {
    const state = { ...toggleKind(newProfileState(gemini, ""), "openai-chat", true), label: "" };
    const draft = testDraft(state, "openai-chat", "other");
    expect(draft.label).toBe("Gemini");
    expect(Object.keys(draft.api_configs)).toEqual(["openai-chat"]);
    expect(draft.api_configs["openai-chat"]).toMatchObject({ enabled: true, model: "other" });
  });
});

describe("model catalog", () => {
  it("enables, adds and picks the default", () => {
    const state = newProfileState(deepseek, "");
    const off = setEnabledModels(state, "openai-chat", ["ds-reason"]);
    expect(off?.models.map((m) => m.enabled)).toEqual([false, true]);
    expect(off?.model).toBe("ds-reason");
    // The endpoint's first catalog model is not stored.
    expect(setEnabledModels(state, "openai-chat", ["ds-chat", "ds-reason"], "ds-chat")?.model).toBe("");
    const added = addCustomModel(state.configs["openai-chat"]!, " mine ");
    expect(added.models[0]).toEqual({ id: "mine", enabled: true, custom: true });
    expect(added.model).toBe("ds-chat");
    expect(addCustomModel({ ...added, model: "" }, "ds-reason").model).toBe("ds-reason");
  });
  // The model dialog opens with the profile's own model in its list.
  it.each([
    ["a saved list without it", "ds-other", [{ id: "ds-chat", enabled: true, custom: false }], ["ds-other", "ds-chat"], true],
    ["no saved list, a catalog model", "ds-reason", [], ["ds-reason"], false],
    ["a list with it", "ds-chat", [{ id: "ds-chat", enabled: false, custom: false }], ["ds-chat"], undefined],
    ["no model", "", [{ id: "ds-chat", enabled: true, custom: false }], ["ds-chat"], undefined],
  ])("%s", (_case, model, models, ids, custom) => {
    const base = newProfileState(deepseek, "");
    const config = { ...base.configs["openai-chat"]!, model, models };
    const state = { ...base, configs: { "openai-chat": config } };
    const opened = withOwnModel(state, "openai-chat").configs["openai-chat"]!;
    expect(opened.models.map((m) => m.id)).toEqual(ids);
    if (custom === undefined) expect(opened).toBe(config);
    else expect(opened.models[0]).toEqual({ id: model, enabled: true, custom });
  });
  it.each([
    [128_000, "128K"],
    [1_048_576, "1M"],
    [null, "?"],
    [0, "?"],
  ])("context %s reads %s", (window, want) => {
    expect(formatContext(window)).toBe(want);
  });
  it("searches providers by id, label, homepage and kinds", () => {
    expect(["deepseek", "DEEP", "deepseek.example", "chat completions", "openai-chat"].every((q) => providerMatches(deepseek, q))).toBe(true);
    expect(providerMatches(deepseek, "anthropic")).toBe(false);
  });
});

describe("what the editor says of a label or a base URL as it is typed", () => {
  it.each([
    { url: "", problem: false },
    { url: "  ", problem: false },
    { url: "https://api.example.com/v1", problem: false },
    { url: " http://127.0.0.1:8080 ", problem: false },
    { url: "http://[::1]:9/v1", problem: false },
    { url: "not a url", problem: true },
    { url: "api.example.com/v1", problem: true },
    { url: "ftp://files.example.com", problem: true },
    { url: "file:///etc/passwd", problem: true },
    { url: "https://", problem: true },
  ])("base URL $url: problem $problem", ({ url, problem }) => {
    expect(baseUrlProblem(url) !== null).toBe(problem);
  });

  it.each([
    { label: "L".repeat(100), problem: false },
    { label: "深".repeat(100), problem: false },
    { label: "😀".repeat(100), problem: false },
    { label: "L".repeat(101), problem: true },
  ])("a label of $label.length code units: problem $problem", ({ label, problem }) => {
    expect(labelProblem(label) !== null).toBe(problem);
  });
});
