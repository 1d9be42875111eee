// For one model profile and one coding agent: which API kind the agent
// speaks, whether the profile serves it natively or through the local
// model-API bridge, whether the pair can be launched, and how the route reads.

import type { Message, Translate } from "../lib/i18n";

export const API_KINDS = ["anthropic", "openai-responses", "openai-chat", "gemini"] as const;
export type ApiKind = (typeof API_KINDS)[number];

type KindLabels = { long: string; short: string; badge: string; display: string };
export const KIND_LABELS: Record<ApiKind, KindLabels> = {
  anthropic: { long: "Anthropic Messages", short: "Anthropic", badge: "anthropic", display: "Anthropic API" },
  "openai-responses": { long: "OpenAI Responses", short: "Responses", badge: "responses", display: "OpenAI Responses" },
  "openai-chat": {
    long: "OpenAI Chat Completions",
    short: "Chat",
    badge: "openai-chat",
    display: "OpenAI-compatible Chat",
  },
  gemini: { long: "Gemini GenerateContent", short: "gemini", badge: "gemini", display: "Gemini GenerateContent" },
};

export const isApiKind = (value: unknown): value is ApiKind =>
  typeof value === "string" && (API_KINDS as readonly string[]).includes(value);
export const longLabel = (kind: string) => (isApiKind(kind) ? KIND_LABELS[kind].long : kind);
export const shortLabel = (kind: string) => (isApiKind(kind) ? KIND_LABELS[kind].short : kind);

type ConnectionAgent = { label: string; clientKinds: ApiKind[]; defaultKind: ApiKind };
export const CONNECTION_AGENTS: Record<string, ConnectionAgent> = {
  claude: { label: "Claude Code", clientKinds: ["anthropic"], defaultKind: "anthropic" },
  "claude-desktop": { label: "Claude Desktop", clientKinds: ["anthropic"], defaultKind: "anthropic" },
  codex: { label: "Codex CLI", clientKinds: ["openai-responses"], defaultKind: "openai-responses" },
  "codex-desktop": {
    label: "ChatGPT Desktop (Codex)",
    clientKinds: ["openai-responses"],
    defaultKind: "openai-responses",
  },
  pi: { label: "Pi", clientKinds: ["anthropic", "openai-responses", "openai-chat"], defaultKind: "anthropic" },
  gemini: { label: "Gemini CLI", clientKinds: ["gemini"], defaultKind: "gemini" },
  opencode: {
    label: "OpenCode",
    clientKinds: ["openai-responses", "openai-chat", "anthropic"],
    defaultKind: "openai-responses",
  },
  "qwen-code": { label: "Qwen Code", clientKinds: ["openai-chat"], defaultKind: "openai-chat" },
};
export const DESKTOP_AGENTS: ReadonlySet<string> = new Set(["claude-desktop", "codex-desktop"]);
export const isConnectionAgent = (agentId: string) => Object.hasOwn(CONNECTION_AGENTS, agentId);

const SHORT_NAMES: Record<string, string> = {
  claude: "Claude",
  "claude-desktop": "Claude Desktop",
  codex: "Codex",
  "codex-desktop": "ChatGPT Desktop (Codex)",
  pi: "Pi",
  gemini: "Gemini",
  cursor: "Cursor",
  kiro: "Kiro",
  "qwen-code": "Qwen",
  opencode: "OpenCode",
};
export const agentShortName = (agentId: string) => SHORT_NAMES[agentId] ?? agentId;
// An agent's name under its icon in the Launch page's narrow rail.
export const railName = (agent: { id: string; display_name?: string }) =>
  SHORT_NAMES[agent.id] ?? (agent.display_name?.trim() || agent.id);

export type ModelOption = {
  id: string;
  label?: string | null;
  aliases?: string[] | null;
  context_window?: number | null;
  capabilities?: unknown;
};
export type ProfileSummary = {
  id: string;
  label: string;
  provider?: string;
  providerLabel?: string;
  providerIcon?: string | null;
  apiTypes?: string[];
  apiTypeModels?: Record<string, string | null | undefined>;
  apiTypeModelOptions?: Record<string, ModelOption[] | undefined>;
  apiTypeHeaders?: Record<string, unknown>;
  launchTargets?: { id: string; apiType?: string | null }[];
};

export type Capabilities = { image_input?: true; file_input?: true; web_search?: true };
export type BridgeModel = { upstreamModel: string; fakeModelId?: string; capabilities?: Capabilities };
export type BridgeEntry = {
  enabled?: boolean;
  targetApiType?: string | null;
  models?: unknown;
  headers?: Record<string, string>;
};
export type ConnectionPreference = { selectedApiType?: string | null; bridge?: Record<string, BridgeEntry | undefined> };
// Profile id to connection agent id to preference.
export type ProfileConnections = Record<string, Record<string, ConnectionPreference | undefined> | undefined>;

export type Status = "via_bridge" | "native" | "unsupported";
export type ClientKindState = {
  apiType: ApiKind;
  native: boolean;
  bridgeEnabled: boolean;
  targetApiType: ApiKind | null;
  models: BridgeModel[];
  upstreamModel: string;
  fakeModelId: string;
  agentModel: string;
  targetOptions: ApiKind[];
  status: Status;
};
export type Resolution = {
  selected: ClientKindState | null;
  states: ClientKindState[];
  targetOptions: ApiKind[];
  status: Status;
};

const trimmed = (value: unknown) => (typeof value === "string" ? value.trim() : "");

// Texts trimmed (empty means absent), entries without an upstream model
// dropped, capabilities reduced to the true flags.
export function normaliseModels(value: unknown): BridgeModel[] {
  if (!Array.isArray(value)) return [];
  const out: BridgeModel[] = [];
  for (const raw of value) {
    if (!raw || typeof raw !== "object") continue;
    const entry = raw as Record<string, unknown>;
    const upstreamModel = trimmed(entry.upstreamModel);
    if (!upstreamModel) continue;
    const model: BridgeModel = { upstreamModel };
    const fake = trimmed(entry.fakeModelId);
    if (fake) model.fakeModelId = fake;
    const caps = (entry.capabilities ?? {}) as Record<string, unknown>;
    const kept: Capabilities = {};
    for (const flag of ["image_input", "file_input", "web_search"] as const) if (caps[flag] === true) kept[flag] = true;
    if (Object.keys(kept).length > 0) model.capabilities = kept;
    out.push(model);
  }
  return out;
}

const BRIDGE_ORDER_GEMINI: ApiKind[] = ["openai-chat", "openai-responses", "anthropic"];
const BRIDGE_ORDER_ANTHROPIC: ApiKind[] = ["openai-responses", "gemini", "openai-chat", "anthropic"];
const BRIDGE_ORDER_OTHER: ApiKind[] = ["anthropic", "gemini", "openai-chat", "openai-responses"];
const ANTHROPIC_BRIDGE_AGENTS = new Set(["claude", "claude-desktop", "opencode", "pi"]);

function defaultTarget(served: ApiKind[], client: ApiKind, agentId: string): ApiKind | null {
  const order =
    client === "gemini" && agentId === "gemini"
      ? BRIDGE_ORDER_GEMINI
      : client === "anthropic" && ANTHROPIC_BRIDGE_AGENTS.has(agentId)
        ? BRIDGE_ORDER_ANTHROPIC
        : BRIDGE_ORDER_OTHER;
  return order.find((kind) => served.includes(kind)) ?? null;
}

export function defaultModels(profile: ProfileSummary, target: string | null): BridgeModel[] {
  const ids: string[] = [];
  if (target) {
    const configured = trimmed(profile.apiTypeModels?.[target]);
    if (configured) ids.push(configured);
    for (const option of profile.apiTypeModelOptions?.[target] ?? []) {
      const id = trimmed(option?.id);
      if (id && !ids.includes(id)) ids.push(id);
    }
  }
  return ids.length > 0 ? ids.map((upstreamModel) => ({ upstreamModel })) : [{ upstreamModel: "" }];
}

export function resolveConnection(
  profile: ProfileSummary,
  preference: ConnectionPreference | undefined,
  agentId: string,
): Resolution {
  const agent = CONNECTION_AGENTS[agentId];
  const targetOptions = (profile.apiTypes ?? []).filter(isApiKind);
  if (!agent) return { selected: null, states: [], targetOptions, status: "unsupported" };
  const served = (kind: string) => targetOptions.includes(kind as ApiKind);
  const defaultClient = agent.clientKinds.find(served) ?? agent.defaultKind;
  const states = agent.clientKinds.map((apiType): ClientKindState => {
    const saved = preference?.bridge?.[apiType];
    const savedTarget = saved?.targetApiType;
    const targetApiType =
      isApiKind(savedTarget) && targetOptions.includes(savedTarget)
        ? savedTarget
        : defaultTarget(targetOptions, apiType, agentId);
    const bridgeEnabled = saved?.enabled === true && targetApiType !== null;
    const native = served(apiType);
    const savedModels = normaliseModels(saved?.models);
    const models = savedModels.length > 0 ? savedModels : defaultModels(profile, targetApiType);
    const first = models[0];
    const upstreamModel = first?.upstreamModel ?? "";
    const fakeModelId = first?.fakeModelId ?? "";
    return {
      apiType,
      native,
      bridgeEnabled,
      targetApiType,
      models,
      upstreamModel,
      fakeModelId,
      agentModel: fakeModelId || upstreamModel,
      targetOptions,
      status: bridgeEnabled ? "via_bridge" : native ? "native" : "unsupported",
    };
  });
  const wanted = preference?.selectedApiType;
  const wantedState = states.find((state) => state.apiType === wanted);
  const selectedKind = wantedState && (wantedState.native || wantedState.bridgeEnabled) ? wantedState.apiType : defaultClient;
  const selected = states.find((state) => state.apiType === selectedKind) ?? states[0] ?? null;
  return { selected, states, targetOptions, status: selected?.status ?? "unsupported" };
}

export function preferenceFor(
  connections: ProfileConnections | undefined,
  profileId: string,
  agentId: string,
): ConnectionPreference | undefined {
  const byAgent = connections?.[profileId];
  return byAgent && Object.hasOwn(byAgent, agentId) ? byAgent[agentId] : undefined;
}

export type Launchability = { launchable: true } | { launchable: false; reason: Message };

export function launchability(
  profile: ProfileSummary | undefined | null,
  agentId: string,
  connections: ProfileConnections | undefined,
  direct = false,
): Launchability {
  if (direct) return { launchable: true };
  if (!profile) return { launchable: false, reason: { text: "Selected profile is missing" } };
  const agent = agentShortName(agentId);
  if (isConnectionAgent(agentId)) {
    const resolution = resolveConnection(profile, preferenceFor(connections, profile.id, agentId), agentId);
    if (resolution.status !== "unsupported") return { launchable: true };
    if (resolution.targetOptions.length > 0 && resolution.selected) {
      return {
        launchable: false,
        reason: {
          text: 'Enable API bridge for "{{profile}}" to launch {{agent}} with {{api}}',
          values: { profile: profile.label, agent, api: longLabel(resolution.selected.apiType) },
        },
      };
    }
  } else if ((profile.launchTargets ?? []).some((target) => target.id === agentId)) {
    return { launchable: true };
  }
  return {
    launchable: false,
    reason: { text: '"{{profile}}" does not support {{agent}} yet', values: { profile: profile.label, agent } },
  };
}

export type RouteSummary = { title: string; detail: string; badge: string | null; route: string };

export function routeSummary(
  profile: ProfileSummary,
  connections: ProfileConnections | undefined,
  agentId: string,
  t: Translate,
): RouteSummary {
  const provider = profile.providerLabel ?? profile.provider ?? "";
  const agent = agentShortName(agentId);
  const base = { title: profile.label, detail: provider };
  if (isConnectionAgent(agentId)) {
    const resolution = resolveConnection(profile, preferenceFor(connections, profile.id, agentId), agentId);
    const state = resolution.selected;
    if (state) {
      const bridged = state.status === "via_bridge";
      if (DESKTOP_AGENTS.has(agentId) && state.status !== "unsupported") {
        const kind = bridged && state.targetApiType ? state.targetApiType : state.apiType;
        return {
          ...base,
          badge: t(bridged ? "Desktop bridge" : "Desktop bridge on launch"),
          route: t("{{agent}} → {{provider}} {{apiType}}", { agent, provider, apiType: longLabel(kind) }),
        };
      }
      if (bridged && state.targetApiType) {
        return {
          ...base,
          badge: t("API bridge on"),
          route: `${agent} ${longLabel(state.apiType)} -> ${provider} ${longLabel(state.targetApiType)}`,
        };
      }
      if (state.status === "native") {
        return { ...base, badge: null, route: `${provider} -> ${agent} ${longLabel(state.apiType)}` };
      }
      if (state.targetApiType) {
        return {
          ...base,
          badge: null,
          route: t("{{clientApi}} -> {{targetApi}} (API bridge off)", {
            clientApi: longLabel(state.apiType),
            targetApi: shortLabel(state.targetApiType),
          }),
        };
      }
    }
  }
  const target = (profile.launchTargets ?? []).find((entry) => entry.id === agentId);
  const route = target ? `${provider} -> ${agent}${target.apiType ? ` ${longLabel(target.apiType)}` : ""}` : provider;
  return { ...base, badge: null, route };
}

// The agent the Launch page shows. The saved selection (else the default
// agent) wins over the page's own first pick, whichever of the agent list and
// the preferences came first: the first pick stands in only until the
// preferences are known, and is not taken while they are still on their way.
// A choice of the user's, or of the saved selection, is kept while it is
// listed.
export type CurrentAgent = { id: string | null; stopgap: boolean };
export function currentAgent(
  now: CurrentAgent,
  listed: readonly string[],
  prefs: { selectedAgent?: string | null; defaultAgent?: string | null } | null,
  prefsKnown: boolean,
): CurrentAgent {
  const saved = prefsKnown ? ([prefs?.selectedAgent, prefs?.defaultAgent].find((id) => id && listed.includes(id)) ?? null) : null;
  const kept = now.id !== null && listed.includes(now.id);
  if (kept && (!now.stopgap || !saved || saved === now.id)) return saved === now.id ? { id: now.id, stopgap: false } : now;
  if (saved) return { id: saved, stopgap: false };
  if (!prefsKnown) return kept ? now : { id: null, stopgap: false };
  return { id: listed[0] ?? null, stopgap: true };
}
