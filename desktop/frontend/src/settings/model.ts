import { agentRank } from "../lib/agentOrder";
import { isObject, obj, text } from "../lib/json";
import type { ConfigValues, InstalledPlugin, MessageDetail, RegistryEntry } from "./forms/channelModel";
import { readChannel, shownValue, visibleProperties } from "./forms/channelModel";

// What each Settings tab reads from the settings document and the document
// it writes back. Every builder returns a new document; the dialog saves the
// difference.

export type Settings = Record<string, unknown>;
type Obj = Record<string, unknown>;

// ---- General ----

export type GeneralValues = { workspace: string; toolchainMode: "system" | "managed"; portable: boolean };

export function readGeneral(settings: Settings, defaultWorkspace: string): GeneralValues {
  const dadudari = obj(settings.dadudari);
  return {
    workspace: typeof settings.default_workspace === "string" ? settings.default_workspace : defaultWorkspace,
    toolchainMode: dadudari.toolchain_mode === "managed" ? "managed" : "system",
    portable: dadudari.portable_toolchain === true,
  };
}

export function applyGeneral(settings: Settings, values: GeneralValues): Settings {
  const next: Settings = { ...settings };
  const workspace = values.workspace.trim();
  if (workspace === "") delete next.default_workspace;
  else next.default_workspace = workspace;
  next.dadudari = { ...obj(settings.dadudari), toolchain_mode: values.toolchainMode, portable_toolchain: values.portable };
  return next;
}

// ---- Agents ----

export type AgentEntry = { id: string; display_name?: string; built_in?: boolean };
// Agents of one rank keep the order they came in.
export function orderAgents<T extends { id: string }>(agents: T[]): T[] {
  return [...agents].sort((a, b) => agentRank(a.id) - agentRank(b.id));
}

export function readEnabledAgents(settings: Settings, agents: AgentEntry[]): Set<string> {
  const ids = agents.map((agent) => agent.id);
  if (!Array.isArray(settings.enabled_agents)) return new Set(ids);
  return new Set(settings.enabled_agents.filter((id): id is string => typeof id === "string" && ids.includes(id)));
}

export function applyAgents(settings: Settings, agents: AgentEntry[], enabled: Set<string>): Settings {
  return { ...settings, enabled_agents: agents.map((agent) => agent.id).filter((id) => enabled.has(id)) };
}

// ---- API Bridge ----

export type BridgeValues = {
  enabled: boolean;
  indefinitely: boolean;
  maxRetries: string;
  delaySeconds: string;
  // How long a fallback chain waits for a provider to begin its answer; "0": no limit.
  attemptSeconds: string;
};

const readCount = (value: unknown, least: number) =>
  typeof value === "number" && Number.isFinite(value) ? String(Math.max(least, Math.floor(value))) : "10";

// As the service reads it: a whole number of seconds, else its default.
const readAttemptSeconds = (value: unknown) =>
  typeof value === "number" && Number.isSafeInteger(value) && value >= 0 ? String(value) : "60";

export function readApiBridge(settings: Settings): BridgeValues {
  const bridge = obj(settings.api_bridge);
  const retry = obj(bridge.retry_429);
  return {
    enabled: typeof retry.enabled === "boolean" ? retry.enabled : true,
    indefinitely: retry.max_retries === null,
    maxRetries: readCount(retry.max_retries, 0),
    delaySeconds: readCount(retry.delay_seconds, 1),
    attemptSeconds: readAttemptSeconds(obj(bridge.fallback).attempt_timeout_seconds),
  };
}

// The bounds the service takes for these counts: a value beyond them is
// refused on saving, where a number as large as 1e20 was saved and ignored.
export const MAX_RETRIES = 1_000_000;
export const MAX_DELAY_SECONDS = 86_400;

export type FieldProblem = { text: string; values: Record<string, string> };
export type BridgeProblems = { maxRetries?: FieldProblem; delaySeconds?: FieldProblem; attemptSeconds?: FieldProblem };

const wholeWithin = (value: string, least: number, most: number): FieldProblem | undefined => {
  const trimmed = value.trim();
  const number = Number(trimmed);
  if (/^\d+$/.test(trimmed) && number >= least && number <= most) return undefined;
  return { text: "Enter a whole number from {{least}} to {{most}}.", values: { least: String(least), most: String(most) } };
};

// Why each count cannot be applied as typed; none for a count not in use.
export function apiBridgeProblems(values: BridgeValues): BridgeProblems {
  const problems: BridgeProblems = {};
  const retries = values.indefinitely ? undefined : wholeWithin(values.maxRetries, 0, MAX_RETRIES);
  if (retries) problems.maxRetries = retries;
  const delay = wholeWithin(values.delaySeconds, 1, MAX_DELAY_SECONDS);
  if (delay) problems.delaySeconds = delay;
  const attempt = wholeWithin(values.attemptSeconds, 0, MAX_DELAY_SECONDS);
  if (attempt) problems.attemptSeconds = attempt;
  return problems;
}

export function apiBridgeValid(values: BridgeValues): boolean {
  const problems = apiBridgeProblems(values);
  return !problems.maxRetries && !problems.delaySeconds && !problems.attemptSeconds;
}

const parsed = (value: string, fallback: number, least: number) => {
  const number = Number.parseInt(value.trim(), 10);
  return Math.max(least, Number.isNaN(number) ? fallback : number);
};

export function applyApiBridge(settings: Settings, values: BridgeValues): Settings {
  const bridge = obj(settings.api_bridge);
  return {
    ...settings,
    api_bridge: {
      ...bridge,
      retry_429: {
        ...obj(bridge.retry_429),
        enabled: values.enabled,
        max_retries: values.indefinitely ? null : parsed(values.maxRetries, 10, 0),
        delay_seconds: parsed(values.delaySeconds, 10, 1),
      },
      fallback: { ...obj(bridge.fallback), attempt_timeout_seconds: parsed(values.attemptSeconds, 60, 0) },
    },
  };
}

// ---- Web Search ----

export const SEARCH_SOURCES = [
  { id: "exa", name: "Exa" },
  { id: "tavily", name: "Tavily" },
  { id: "grok", name: "Grok" },
  { id: "brave", name: "Brave" },
] as const;
export type SourceId = (typeof SEARCH_SOURCES)[number]["id"];
export type ContextSize = "low" | "medium" | "high";
export type SourceValues = { enabled: boolean; apiKey: string };
export type SearchValues = {
  replaceProvider: boolean;
  maxResults: string;
  contextSize: ContextSize;
  sources: Record<SourceId, SourceValues>;
};

export function clampResults(value: string): number {
  const number = Number.parseInt(value.trim(), 10);
  return Number.isNaN(number) ? 5 : Math.min(20, Math.max(1, number));
}

export function readWebSearch(settings: Settings): SearchValues {
  const search = obj(settings.search_tool);
  const stored = search.max_results;
  const context = search.search_context_size;
  const sources = obj(search.sources);
  return {
    replaceProvider: obj(settings.api_bridge).replace_provider_web_search === true,
    maxResults:
      typeof stored === "number" && Number.isFinite(stored) ? String(Math.min(20, Math.max(1, Math.floor(stored)))) : "5",
    contextSize: context === "low" || context === "medium" || context === "high" ? context : "medium",
    sources: Object.fromEntries(
      SEARCH_SOURCES.map(({ id }) => {
        const source = obj(sources[id]);
        return [id, { enabled: source.enabled === true, apiKey: text(source.api_key) }];
      }),
    ) as Record<SourceId, SourceValues>,
  };
}

export function applyWebSearch(settings: Settings, values: SearchValues): Settings {
  const search = { ...obj(settings.search_tool) };
  delete search.enabled;
  const sources: Obj = { ...obj(search.sources) };
  for (const { id } of SEARCH_SOURCES) {
    const source: Obj = { ...obj(sources[id]), enabled: values.sources[id].enabled };
    const key = values.sources[id].apiKey.trim();
    if (key === "") delete source.api_key;
    else source.api_key = key;
    sources[id] = source;
  }
  return {
    ...settings,
    search_tool: {
      ...search,
      max_results: clampResults(values.maxResults),
      search_context_size: values.contextSize,
      sources,
    },
    api_bridge: { ...obj(settings.api_bridge), replace_provider_web_search: values.replaceProvider },
  };
}

export function searchTestRequest(values: SearchValues, source: SourceId, locale: string) {
  return {
    query: locale.startsWith("zh") ? "今天有什么新闻" : "today's news",
    maxResults: clampResults(values.maxResults),
    searchContextSize: values.contextSize,
    sources: { [source]: { enabled: true, apiKey: values.sources[source].apiKey.trim() } },
  };
}

// ---- Multimodal ----

const API_KINDS = [
  { id: "openai-chat", name: "OpenAI Chat" },
  { id: "openai-responses", name: "OpenAI Responses" },
  { id: "anthropic", name: "Anthropic" },
  { id: "gemini", name: "Gemini" },
] as const;

export type VisionOption = { key: string; profileId: string; apiType: string; label: string; models: string[] };
type ProfileLike = { id?: unknown; label?: unknown; authMode?: unknown; apiTypeModelOptions?: unknown };

function seesImages(capabilities: unknown): boolean {
  const caps = obj(capabilities);
  return obj(caps.content).image_input === true || caps.image_input === true;
}

// Per api_key profile and API kind, the image-capable model ids of its catalog.
export function visionOptions(profiles: unknown): VisionOption[] {
  if (!Array.isArray(profiles)) return [];
  const out: VisionOption[] = [];
  for (const raw of profiles as ProfileLike[]) {
    if (!isObject(raw) || raw.authMode !== "api_key" || typeof raw.id !== "string") continue;
    const options = obj(raw.apiTypeModelOptions);
    for (const kind of API_KINDS) {
      const list = options[kind.id];
      if (!Array.isArray(list)) continue;
      const models: string[] = [];
      for (const option of list) {
        const id = isObject(option) ? text(option.id).trim() : "";
        if (id !== "" && seesImages(option.capabilities) && !models.includes(id)) models.push(id);
      }
      if (models.length === 0) continue;
      out.push({
        key: `${raw.id}\u0000${kind.id}`,
        profileId: raw.id,
        apiType: kind.id,
        label: `${text(raw.label) || raw.id} · ${kind.name}`,
        models,
      });
    }
  }
  return out;
}

export type VisionValues = { enabled: boolean; profileId: string; apiType: string; model: string };

export function readMultimodal(settings: Settings): VisionValues {
  const image = obj(obj(settings.service_side).image_input);
  return {
    enabled: image.enabled === true,
    profileId: text(image.profile_id),
    apiType: text(image.api_type),
    model: text(image.model),
  };
}

export function multimodalValid(values: VisionValues, options: VisionOption[]): boolean {
  if (!values.enabled) return true;
  const option = options.find((o) => o.profileId === values.profileId && o.apiType === values.apiType);
  return option !== undefined && option.models.includes(values.model);
}

export function applyMultimodal(settings: Settings, values: VisionValues): Settings {
  const side = obj(settings.service_side);
  return {
    ...settings,
    service_side: {
      ...side,
      image_input: {
        enabled: values.enabled,
        profile_id: values.profileId.trim(),
        api_type: values.apiType.trim(),
        model: values.model.trim(),
      },
    },
  };
}

// ---- IM Channel ----

export type ImValues = { enabled: Set<string>; values: ConfigValues; detail: Record<string, MessageDetail> };

export function readIm(settings: Settings, registry: RegistryEntry[], installed: InstalledPlugin[]): ImValues {
  const known = new Set([...registry.map((entry) => entry.id), ...installed.map((plugin) => plugin.id)]);
  const channels = obj(settings.channels);
  const out: ImValues = { enabled: new Set(), values: {}, detail: {} };
  for (const [id, raw] of Object.entries(channels)) {
    if (known.has(id)) out.enabled.add(id);
    const { values, detail } = readChannel(raw);
    out.values[id] = values;
    out.detail[id] = detail;
  }
  return out;
}

export function applyIm(
  settings: Settings,
  registry: RegistryEntry[],
  installed: InstalledPlugin[],
  form: ImValues,
): Settings {
  const known = [...new Set([...registry.map((entry) => entry.id), ...installed.map((plugin) => plugin.id)])];
  const old = obj(settings.channels);
  const channels: Obj = {};
  // Entries of plug-ins nobody here knows stay as they are.
  for (const [id, entry] of Object.entries(old)) if (!known.includes(id)) channels[id] = entry;
  for (const id of known) {
    if (!form.enabled.has(id)) continue;
    const existing = obj(old[id]);
    const entry: Obj = { ...existing };
    const plugin = installed.find((p) => p.id === id);
    const properties = new Map(visibleProperties(plugin));
    const values = form.values[id] ?? {};
    const names = new Set([...properties.keys(), ...Object.keys(values)]);
    names.delete("verbose");
    for (const name of names) {
      const value = shownValue(values, name, properties.get(name) ?? {});
      if (value !== "") entry[name] = value;
      else delete entry[name];
    }
    const oldVerbose = obj(existing.verbose);
    const choice = form.detail[id];
    entry.verbose = {
      show_thinking: choice ? choice.show_thinking : oldVerbose.show_thinking === true,
      show_tool_use: choice ? choice.show_tool_use : oldVerbose.show_tool_use === true,
    };
    channels[id] = entry;
  }
  const next: Settings = { ...settings };
  if (Object.keys(channels).length === 0) delete next.channels;
  else next.channels = channels;
  return next;
}

// ---- Tunnel and Proxy ----

export function applyTunnel(settings: Settings, tunnel: Record<string, unknown> | undefined): Settings {
  const next: Settings = { ...settings };
  if (tunnel === undefined) delete next.tunnel;
  else next.tunnel = tunnel;
  return next;
}

export type ProxyValues = { enabled: boolean; httpProxy: string; noProxy: string };

export function readProxy(settings: Settings): ProxyValues {
  const proxy = obj(settings.proxy);
  const httpProxy = text(proxy.http_proxy);
  return {
    enabled: typeof proxy.enabled === "boolean" ? proxy.enabled : httpProxy !== "",
    httpProxy,
    noProxy: text(proxy.no_proxy),
  };
}

export function applyProxy(settings: Settings, values: ProxyValues): Settings {
  const next: Settings = { ...settings };
  const httpProxy = values.httpProxy.trim();
  const noProxy = values.noProxy.trim();
  if (!values.enabled && httpProxy === "" && noProxy === "") {
    delete next.proxy;
    return next;
  }
  const proxy: Obj = { enabled: values.enabled };
  if (httpProxy !== "") proxy.http_proxy = httpProxy;
  if (noProxy !== "") proxy.no_proxy = noProxy;
  next.proxy = proxy;
  return next;
}

// ---- Plugins ----

export type ManagedPlugin = {
  id: string;
  kind?: string;
  category: "acp" | "im" | "search";
  name: string;
  description?: string;
  github?: string;
  installed?: boolean;
  version?: string | null;
  latestVersion?: string | null;
  status?: string;
  message?: string | null;
  installable?: boolean;
  source?: string | null;
};
export type StatusFilter = "all" | "updates" | "installed" | "missing";
export type CategoryFilter = "all" | "acp" | "im" | "search";

export function matchesStatus(plugin: ManagedPlugin, wanted: StatusFilter): boolean {
  if (wanted === "updates") return plugin.status === "outdated";
  if (wanted === "installed") return plugin.installed === true;
  if (wanted === "missing") return plugin.installed !== true;
  return true;
}

export function replacePlugin(rows: ManagedPlugin[], row: ManagedPlugin): ManagedPlugin[] {
  const kept = rows.filter((r) => !(r.category === row.category && r.id === row.id));
  return [...kept, row].sort((a, b) => a.name.localeCompare(b.name));
}
