// The profile editor's rules: the provider catalog, the configuration of an
// API kind from an endpoint, the offered authentication modes, what the form
// checks before sending and the draft it sends.

import type { Message } from "../lib/i18n";
import { API_KINDS, isApiKind, KIND_LABELS as KIND_TEXT, type ApiKind, type ModelOption } from "./launchModel";

export type AuthField = { name: string; label?: string; secret?: boolean; required?: boolean; placeholder?: string };
export type AuthModeEntry = { mode: string; label?: string; fields?: AuthField[] };
export type CatalogEndpoint = {
  id?: string | null;
  label?: string | null;
  api_type: string;
  default_base_url?: string | null;
  append_v1_path?: boolean | null;
  models?: ModelOption[];
  capabilities?: { reasoning_effort?: unknown; content?: Record<string, unknown> } | null;
  auth_modes?: AuthModeEntry[];
};
export type CatalogProvider = {
  id: string;
  label: string;
  icon?: string | null;
  homepage?: string | null;
  endpoints: CatalogEndpoint[];
};

export type DraftModel = {
  id: string;
  label?: string | null;
  enabled: boolean;
  context_window?: number | null;
  capabilities?: unknown;
  custom: boolean;
};
export type ApiConfig = {
  enabled: boolean;
  endpoint_id: string;
  base_url: string;
  append_v1_path: boolean;
  model: string;
  reasoning_effort?: unknown;
  capabilities?: unknown;
  headers: unknown[];
  models: DraftModel[];
};

export const AUTH_MODES = ["api_key", "oauth_via_cli", "google_oauth"] as const;

const apiKeyMode: AuthModeEntry = {
  mode: "api_key",
  label: "Use API key",
  fields: [{ name: "api_key", label: "API key", secret: true, required: true }],
};
export const CUSTOM_PROVIDER: CatalogProvider = {
  id: "custom",
  label: "Custom endpoint",
  icon: "✨",
  homepage: null,
  endpoints: [
    { api_type: "anthropic", default_base_url: "", models: [], auth_modes: [apiKeyMode] },
    {
      api_type: "openai-responses",
      default_base_url: "",
      models: [],
      capabilities: { reasoning_effort: true },
      auth_modes: [apiKeyMode],
    },
    { api_type: "openai-chat", default_base_url: "", models: [], auth_modes: [apiKeyMode] },
  ],
};
const FREE_KINDS = new Set(["custom", "dashscope", "gemini", "volcengine"]);
export const freeKinds = (provider: CatalogProvider) => FREE_KINDS.has(provider.id);

export const endpointKey = (endpoint: CatalogEndpoint) => endpoint.id || endpoint.api_type;
export const knownEndpoints = (provider: CatalogProvider) => provider.endpoints.filter((e) => isApiKind(e.api_type));

export function endpointGroups(provider: CatalogProvider): Map<string, CatalogEndpoint[]> {
  const groups = new Map<string, CatalogEndpoint[]>();
  for (const endpoint of knownEndpoints(provider)) {
    const key = endpointKey(endpoint);
    groups.set(key, [...(groups.get(key) ?? []), endpoint]);
  }
  return groups;
}

export function hasGroups(provider: CatalogProvider): boolean {
  return (
    provider.id !== "custom" &&
    endpointGroups(provider).size > 1 &&
    knownEndpoints(provider).some((e) => Boolean(e.id) || Boolean(e.label))
  );
}

export function startingEndpoints(provider: CatalogProvider): CatalogEndpoint[] {
  if (hasGroups(provider)) return [...endpointGroups(provider).values()][0] ?? [];
  const out: CatalogEndpoint[] = [];
  for (const endpoint of knownEndpoints(provider))
    if (!out.some((e) => e.api_type === endpoint.api_type)) out.push(endpoint);
  return out;
}

// The endpoint a kind's configuration uses: its saved key, else the first of
// that kind.
export function endpointFor(provider: CatalogProvider, kind: string, config?: ApiConfig): CatalogEndpoint | undefined {
  const ofKind = knownEndpoints(provider).filter((e) => e.api_type === kind);
  return ofKind.find((e) => config && endpointKey(e) === config.endpoint_id) ?? ofKind[0];
}

const knowsModel = (endpoint: CatalogEndpoint, id: string) =>
  (endpoint.models ?? []).some((m) => m.id === id || (m.aliases ?? []).includes(id));

export function buildConfig(endpoint: CatalogEndpoint, current?: ApiConfig): ApiConfig {
  const model = current?.model?.trim() || endpoint.models?.[0]?.id || "";
  let models: DraftModel[];
  if (current && current.models.length > 0) models = current.models;
  else {
    models = (endpoint.models ?? []).map((m) => ({
      id: m.id,
      label: m.label ?? null,
      enabled: true,
      context_window: m.context_window ?? null,
      capabilities: m.capabilities,
      custom: false,
    }));
    if (model && !knowsModel(endpoint, model)) models.unshift({ id: model, enabled: true, custom: true });
  }
  const config: ApiConfig = {
    enabled: current?.enabled ?? true,
    endpoint_id: endpointKey(endpoint),
    base_url: current?.base_url || endpoint.default_base_url || "",
    append_v1_path: current?.append_v1_path ?? endpoint.append_v1_path ?? true,
    model,
    headers: current?.headers ?? [],
    models,
  };
  if (current?.reasoning_effort !== undefined) config.reasoning_effort = current.reasoning_effort;
  if (current?.capabilities !== undefined) config.capabilities = current.capabilities;
  return config;
}

// Another endpoint for a kind: its URL, append flag and first model; no list.
export function switchEndpoint(endpoint: CatalogEndpoint, current: ApiConfig): ApiConfig {
  return buildConfig(endpoint, {
    ...current,
    base_url: endpoint.default_base_url ?? "",
    append_v1_path: endpoint.append_v1_path ?? true,
    model: endpoint.models?.[0]?.id ?? "",
    models: [],
    reasoning_effort: undefined,
  });
}

export type FormState = {
  provider: CatalogProvider;
  label: string;
  kinds: ApiKind[];
  configs: Partial<Record<ApiKind, ApiConfig>>;
  authMode: string;
  credentials: Record<string, string>;
  useSettingsProxy: boolean;
  providerSettings: { deepseek?: { thinking?: boolean; replay_reasoning_content?: boolean } };
  connections?: unknown;
  // The profiles the bridge asks, in order, when this one's provider is out.
  fallbackProfiles: string[];
};

export function offeredAuthModes(state: Pick<FormState, "provider" | "kinds" | "configs">): AuthModeEntry[] {
  let offered: AuthModeEntry[] | null = null;
  for (const kind of state.kinds) {
    const modes = (endpointFor(state.provider, kind, state.configs[kind])?.auth_modes ?? []).filter((m) =>
      (AUTH_MODES as readonly string[]).includes(m.mode),
    );
    offered = offered === null ? modes : offered.filter((m) => modes.some((n) => n.mode === m.mode));
  }
  return offered ?? [];
}

export function chooseAuthMode(current: string, offered: AuthModeEntry[]): string {
  if (offered.some((m) => m.mode === current)) return current;
  if (offered.some((m) => m.mode === "api_key")) return "api_key";
  return offered[0]?.mode ?? "api_key";
}

// The chosen mode's fields over the selected kinds, first of a name wins.
export function credentialFields(state: FormState): AuthField[] {
  const out: AuthField[] = [];
  for (const kind of state.kinds) {
    const mode = endpointFor(state.provider, kind, state.configs[kind])?.auth_modes?.find(
      (m) => m.mode === state.authMode,
    );
    for (const field of mode?.fields ?? []) if (!out.some((f) => f.name === field.name)) out.push(field);
  }
  return out;
}

// The kinds, configurations and auth mode that follow a set of endpoints.
export function withEndpoints(state: FormState, endpoints: CatalogEndpoint[]): FormState {
  const kinds = API_KINDS.filter((kind) => endpoints.some((e) => e.api_type === kind));
  const configs: FormState["configs"] = { ...state.configs };
  for (const kind of kinds) {
    const endpoint = endpoints.find((e) => e.api_type === kind) as CatalogEndpoint;
    const current = configs[kind];
    configs[kind] =
      current && current.endpoint_id !== endpointKey(endpoint) ? switchEndpoint(endpoint, current) : buildConfig(endpoint, current);
  }
  const next = { ...state, kinds, configs };
  return { ...next, authMode: chooseAuthMode(state.authMode, offeredAuthModes(next)) };
}

export function toggleKind(state: FormState, kind: ApiKind, on: boolean): FormState {
  const kinds = API_KINDS.filter((k) => (k === kind ? on : state.kinds.includes(k)));
  const configs = { ...state.configs };
  if (on) {
    const endpoint = endpointFor(state.provider, kind, configs[kind]);
    if (endpoint) configs[kind] = buildConfig(endpoint, configs[kind]);
  }
  const next = { ...state, kinds, configs };
  return { ...next, authMode: chooseAuthMode(state.authMode, offeredAuthModes(next)) };
}

export function newProfileState(provider: CatalogProvider, label: string): FormState {
  const start: FormState = {
    provider,
    label: label.trim() === "" ? provider.label : label,
    kinds: [],
    configs: {},
    authMode: "api_key",
    credentials: {},
    useSettingsProxy: false,
    providerSettings: {},
    fallbackProfiles: [],
  };
  if (provider.id === "custom") return start;
  const state = withEndpoints(start, startingEndpoints(provider));
  if (provider.id === "deepseek")
    return { ...state, providerSettings: { deepseek: { thinking: true, replay_reasoning_content: true } } };
  return state;
}

export type StoredProfile = {
  id: string;
  label?: string;
  provider?: string;
  auth_mode?: string;
  credentials?: Record<string, unknown>;
  api_configs?: Record<string, Partial<ApiConfig> | undefined>;
  use_settings_proxy?: boolean;
  provider_settings?: FormState["providerSettings"];
  connections?: unknown;
  fallback_profiles?: unknown;
};

// An edited profile; a provider the catalog lost falls back to the custom one.
export function editedProfileState(
  profile: StoredProfile,
  catalog: CatalogProvider[],
): { state: FormState; missingProvider: string | null } {
  const known = catalog.find((p) => p.id === profile.provider);
  const provider = profile.provider === "custom" ? CUSTOM_PROVIDER : (known ?? CUSTOM_PROVIDER);
  const configs: FormState["configs"] = {};
  const kinds: ApiKind[] = [];
  for (const kind of API_KINDS) {
    const raw = profile.api_configs?.[kind];
    if (!raw) continue;
    configs[kind] = {
      enabled: raw.enabled === true,
      endpoint_id: raw.endpoint_id ?? kind,
      base_url: raw.base_url ?? "",
      append_v1_path: raw.append_v1_path ?? true,
      model: raw.model ?? "",
      headers: Array.isArray(raw.headers) ? raw.headers : [],
      models: Array.isArray(raw.models) ? raw.models : [],
      ...(raw.reasoning_effort !== undefined ? { reasoning_effort: raw.reasoning_effort } : {}),
      ...(raw.capabilities !== undefined ? { capabilities: raw.capabilities } : {}),
    };
    if (raw.enabled === true) kinds.push(kind);
  }
  const credentials: Record<string, string> = {};
  for (const [name, value] of Object.entries(profile.credentials ?? {}))
    if (typeof value === "string") credentials[name] = value;
  return {
    state: {
      provider,
      label: profile.label ?? "",
      kinds,
      configs,
      authMode: profile.auth_mode ?? "api_key",
      credentials,
      useSettingsProxy: profile.use_settings_proxy === true,
      providerSettings: profile.provider_settings ?? {},
      connections: profile.connections,
      fallbackProfiles: Array.isArray(profile.fallback_profiles)
        ? profile.fallback_profiles.filter((id): id is string => typeof id === "string")
        : [],
    },
    missingProvider: profile.provider && profile.provider !== "custom" && !known ? profile.provider : null,
  };
}

// Whether a kind needs its own model (no catalog models) or base URL (no
// default).
export function needsModel(state: FormState, kind: ApiKind): boolean {
  const endpoint = endpointFor(state.provider, kind, state.configs[kind]);
  return state.provider.id === "custom" || (endpoint?.models ?? []).length === 0;
}
export function needsBaseUrl(state: FormState, kind: ApiKind): boolean {
  return !endpointFor(state.provider, kind, state.configs[kind])?.default_base_url;
}

// The service's bound on a label, in characters.
export const MAX_LABEL = 100;

export function labelProblem(label: string): Message | null {
  if ([...label].length > MAX_LABEL) return { text: "A label has at most {{count}} characters.", values: { count: String(MAX_LABEL) } };
  return null;
}

// What the service takes as a base URL: empty (the endpoint's default), or
// an http or https URL with a host.
export function baseUrlProblem(url: string): Message | null {
  const trimmed = url.trim();
  if (trimmed === "") return null;
  let parsed: URL | null = null;
  try {
    parsed = new URL(trimmed);
  } catch {
    parsed = null;
  }
  if (parsed && (parsed.protocol === "http:" || parsed.protocol === "https:") && parsed.hostname !== "") return null;
  return { text: "Enter a URL with http:// or https:// and a host, such as https://api.example.com/v1." };
}

export function validate(state: FormState | null, mode: "save" | "test"): Message | null {
  if (!state) return { text: "Pick a provider" };
  if (mode === "save" && state.label.trim() === "") return { text: "Label is required" };
  const label = labelProblem(state.label);
  if (label) return label;
  if (state.kinds.length === 0) return { text: "Pick at least one API type" };
  if (mode === "test" && state.authMode !== "api_key") return { text: "Connection test currently supports API key profiles." };
  for (const field of credentialFields(state))
    if (field.required && !(state.credentials[field.name] ?? "").trim())
      return { text: "{{field}} is required", values: { field: field.label ?? field.name } };
  for (const kind of state.kinds) {
    const config = state.configs[kind];
    if (needsModel(state, kind) && !config?.model.trim())
      return { text: "Model is required for {{apiType}}", values: { apiType: kind } };
    if (needsBaseUrl(state, kind) && !config?.base_url.trim())
      return { text: "Base URL is required for {{apiType}}", values: { apiType: kind } };
    const url = config ? baseUrlProblem(config.base_url) : null;
    if (url) return url;
  }
  return null;
}

export type Draft = {
  label: string;
  provider: string;
  auth_mode: string;
  credentials: Record<string, string>;
  api_configs: Partial<Record<ApiKind, ApiConfig>>;
  use_settings_proxy: boolean;
  provider_settings: FormState["providerSettings"];
  connections?: unknown;
  fallback_profiles?: string[];
};

export function buildDraft(state: FormState, options: { update: boolean; test?: boolean }): Draft {
  const credentials: Record<string, string> = {};
  for (const field of credentialFields(state)) {
    const value = state.credentials[field.name];
    if (value !== undefined && value !== "") credentials[field.name] = value;
  }
  const apiConfigs: Draft["api_configs"] = {};
  for (const kind of API_KINDS) {
    const config = state.configs[kind];
    if (!config) continue;
    apiConfigs[kind] = { ...config, model: config.model.trim(), enabled: state.kinds.includes(kind) };
  }
  const providerSettings: Draft["provider_settings"] = {};
  const deepseek = state.providerSettings.deepseek;
  if (state.provider.id === "deepseek" && deepseek) {
    const flags: NonNullable<Draft["provider_settings"]["deepseek"]> = {};
    if (deepseek.thinking === true) flags.thinking = true;
    if (deepseek.replay_reasoning_content === true) flags.replay_reasoning_content = true;
    if (Object.keys(flags).length > 0) providerSettings.deepseek = flags;
  }
  const label = state.label.trim() || (options.test ? state.provider.label : "");
  const draft: Draft = {
    label,
    provider: state.provider.id,
    auth_mode: state.authMode,
    credentials,
    api_configs: apiConfigs,
    use_settings_proxy: state.useSettingsProxy,
    provider_settings: providerSettings,
  };
  if (options.update) draft.connections = state.connections;
  // Sent whole, also empty: the saved profile takes the list as it is here.
  if (!options.test) draft.fallback_profiles = [...state.fallbackProfiles];
  return draft;
}

// The list with the entry at `index` moved by `by` (−1 up, +1 down) or, with
// `by` 0, taken out.
export function movedFallback(list: string[], index: number, by: -1 | 0 | 1): string[] {
  const out = [...list];
  if (index < 0 || index >= out.length) return out;
  if (by === 0) {
    out.splice(index, 1);
    return out;
  }
  const to = index + by;
  if (to < 0 || to >= out.length) return out;
  const moved = out[index] as string;
  out[index] = out[to] as string;
  out[to] = moved;
  return out;
}

// A profile and its fallbacks: the bridge asks at most this many.
export const MAX_FALLBACK_CHAIN = 5;

// The draft of a one-model connection test: only the tested kind, enabled,
// with that model.
export function testDraft(state: FormState, kind: ApiKind, model: string): Draft {
  const draft = buildDraft(state, { update: false, test: true });
  const config = draft.api_configs[kind];
  draft.api_configs = config ? { [kind]: { ...config, enabled: true, model } } : {};
  return draft;
}

export function setDeepseekThinking(state: FormState, on: boolean): FormState {
  const current = state.providerSettings.deepseek ?? {};
  const replay = on ? (current.replay_reasoning_content === undefined ? true : current.replay_reasoning_content) : false;
  return { ...state, providerSettings: { ...state.providerSettings, deepseek: { thinking: on, replay_reasoning_content: replay } } };
}

export function formatContext(window: number | null | undefined): string {
  if (typeof window !== "number" || !(window > 0)) return "?";
  if (window >= 1_000_000) return `${Math.round(window / 1_000_000)}M`;
  return `${Math.round(window / 1000)}K`;
}

// Enabling and disabling models rewrites the list's flags, keeps the default
// model while it is enabled (else the first enabled), and stores the model
// only when it differs from the endpoint's first catalog model.
export function setEnabledModels(
  state: FormState,
  kind: ApiKind,
  enabledIds: string[],
  defaultModel?: string,
): ApiConfig | undefined {
  const config = state.configs[kind];
  if (!config) return undefined;
  const endpoint = endpointFor(state.provider, kind, config);
  const models = config.models.map((m) => ({ ...m, enabled: enabledIds.includes(m.id) }));
  const wanted = defaultModel ?? config.model;
  const chosen = enabledIds.includes(wanted) ? wanted : (models.find((m) => m.enabled)?.id ?? "");
  const firstCatalog = endpoint?.models?.[0]?.id;
  const keep = state.provider.id === "custom" || !firstCatalog || chosen !== firstCatalog;
  return { ...config, models, model: keep ? chosen : "" };
}

// The kind's configuration as the model dialog shows it: the model the
// profile runs is one of the list, even when the list was saved without it
// (or not at all).
export function withOwnModel(state: FormState, kind: ApiKind): FormState {
  const config = state.configs[kind];
  const model = config?.model.trim() ?? "";
  if (!config || model === "" || config.models.some((m) => m.id === model)) return state;
  const endpoint = endpointFor(state.provider, kind, config);
  const custom = !endpoint || !knowsModel(endpoint, model);
  return { ...state, configs: { ...state.configs, [kind]: { ...config, models: [{ id: model, enabled: true, custom }, ...config.models] } } };
}

export function addCustomModel(config: ApiConfig, id: string): ApiConfig {
  const trimmedId = id.trim();
  if (!trimmedId) return config;
  const listed = config.models.some((m) => m.id === trimmedId);
  const models = listed
    ? config.models.map((m) => (m.id === trimmedId ? { ...m, enabled: true } : m))
    : [{ id: trimmedId, enabled: true, custom: true }, ...config.models];
  return { ...config, models, model: config.model || trimmedId };
}

export function providerMatches(provider: CatalogProvider, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  const texts = [provider.id, provider.label, provider.homepage ?? ""];
  for (const endpoint of knownEndpoints(provider)) {
    const kind = endpoint.api_type as ApiKind;
    texts.push(endpointKey(endpoint), endpoint.label ?? "", kind, KIND_TEXT[kind].long, KIND_TEXT[kind].short);
  }
  return texts.some((text) => text.toLowerCase().includes(q));
}
