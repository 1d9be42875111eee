// The connection dialog's working copy, its header and model-list editors'
// normalisation, and the manual set-up of a bridged agent: the bridge route's
// base URL, the model and key it takes, and each agent's guide and snippet.

import { HTTP_BASE } from "../lib/service";
import {
  CONNECTION_AGENTS,
  DESKTOP_AGENTS,
  defaultModels,
  isApiKind,
  normaliseModels,
  preferenceFor,
  resolveConnection,
  type ApiKind,
  type BridgeModel,
  type ClientKindState,
  type ConnectionPreference,
  type ProfileConnections,
  type ProfileSummary,
} from "./launchModel";

// A working bridge entry: every field present.
export type WorkingEntry = {
  enabled: boolean;
  targetApiType: ApiKind | null;
  models: BridgeModel[];
  headers: Record<string, string>;
};
export type WorkingPreference = { selectedApiType: ApiKind; bridge: Record<string, WorkingEntry> };

// The saved preference of every connection agent completed with the computed
// values.
export function workingCopy(
  profile: ProfileSummary,
  connections: ProfileConnections | undefined,
): Record<string, WorkingPreference> {
  const out: Record<string, WorkingPreference> = {};
  for (const agentId of Object.keys(CONNECTION_AGENTS)) {
    const saved = preferenceFor(connections, profile.id, agentId);
    const resolution = resolveConnection(profile, saved, agentId);
    const bridge: Record<string, WorkingEntry> = {};
    for (const state of resolution.states) {
      bridge[state.apiType] = {
        enabled: state.bridgeEnabled,
        targetApiType: state.targetApiType,
        models: state.models,
        headers: headersOf(saved?.bridge?.[state.apiType]?.headers),
      };
    }
    const selected = resolution.selected?.apiType ?? CONNECTION_AGENTS[agentId]!.defaultKind;
    out[agentId] = { selectedApiType: selected, bridge };
  }
  return out;
}

function headersOf(value: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (!value || typeof value !== "object" || Array.isArray(value)) return out;
  for (const [name, text] of Object.entries(value)) if (typeof text === "string") out[name] = text;
  return out;
}

// Resolution of a working preference (it reads as a saved one).
export const resolveWorking = (profile: ProfileSummary, working: WorkingPreference, agentId: string) =>
  resolveConnection(profile, working as ConnectionPreference, agentId);

// Choosing a target enables the entry, resets its models to the new target's
// default list and drops its added headers.
export function withTarget(
  working: WorkingPreference,
  profile: ProfileSummary,
  clientKind: ApiKind,
  target: ApiKind,
): WorkingPreference {
  const entry: WorkingEntry = { enabled: true, targetApiType: target, models: defaultModels(profile, target), headers: {} };
  return { ...working, bridge: { ...working.bridge, [clientKind]: entry } };
}

// The bridge switch of a client kind. Switched on without a default target
// (a profile that serves none of the kinds the agent prefers), the bridge
// takes the profile's first kind as its target, with that kind's models.
export function switched(
  working: WorkingPreference,
  profile: ProfileSummary,
  state: ClientKindState,
  targetOptions: ApiKind[],
  on: boolean,
): WorkingPreference {
  const target = state.targetApiType ?? (on ? (targetOptions[0] ?? null) : null);
  if (on && target && target !== state.targetApiType) return withTarget(working, profile, state.apiType, target);
  return withEntry(working, state.apiType, { enabled: on, targetApiType: target });
}

export function withEntry(working: WorkingPreference, clientKind: ApiKind, change: Partial<WorkingEntry>): WorkingPreference {
  const current = working.bridge[clientKind] ?? { enabled: false, targetApiType: null, models: [], headers: {} };
  return { ...working, bridge: { ...working.bridge, [clientKind]: { ...current, ...change } } };
}

// Header rows as edited: a row with a blank name is dropped, a later row
// wins over an earlier one of the same name.
export type HeaderRow = { name: string; value: string };
export function headersFromRows(rows: HeaderRow[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const row of rows) {
    const name = row.name.trim();
    if (name) out[name] = row.value;
  }
  return out;
}

// The profile's own headers for a kind, as name and value texts.
export function defaultHeaders(profile: ProfileSummary, kind: string | null): Record<string, string> {
  return kind ? headersOf(profile.apiTypeHeaders?.[kind]) : {};
}

// A model list as the editor saves it; null when nothing is left to save.
export function savedModelList(rows: unknown): BridgeModel[] | null {
  const models = normaliseModels(rows);
  return models.length > 0 ? models : null;
}

export function contextText(window: number | null | undefined): string | null {
  if (typeof window !== "number" || !(window > 0)) return null;
  if (window >= 1_000_000) return `${trimDecimal(window / 1_000_000)}M`;
  return `${trimDecimal(window / 1_000)}K`;
}
const trimDecimal = (value: number) => (Number.isInteger(value) ? String(value) : value.toFixed(1).replace(/\.0$/, ""));

// ---- manual set-up ----

export function bridgeBaseUrl(profileId: string, agentId: string, clientKind: string, targetKind: string): string {
  const scope = encodeURIComponent(`${agentId}-${clientKind}`);
  const url = `${HTTP_BASE}/local-api/${encodeURIComponent(profileId)}/${scope}/${encodeURIComponent(targetKind)}`;
  // OpenCode's Anthropic package puts only "/messages" after the base, where
  // the other Anthropic clients put "/v1/messages".
  const unversioned = clientKind === "gemini" || (clientKind === "anthropic" && agentId !== "opencode");
  return unversioned ? url : `${url}/v1`;
}

export function manualModel(profile: ProfileSummary, state: ClientKindState): string {
  if (state.agentModel) return state.agentModel;
  const configured = state.targetApiType ? profile.apiTypeModels?.[state.targetApiType] : null;
  return typeof configured === "string" ? configured.trim() : "";
}

// One part of a provider name: runs of other characters written as "_",
// outer "_" trimmed, "profile" when nothing is left.
function namePart(part: string, other: RegExp): string {
  return part.replace(other, "_").replace(/^_+|_+$/g, "") || "profile";
}
export const codexProviderName = (profileId: string, target: string) =>
  `hollowmere_${namePart(profileId.toLowerCase(), /[^a-z0-9_-]+/g)}_${namePart(target.toLowerCase(), /[^a-z0-9_-]+/g)}`;
export const piProviderName = (profileId: string, clientKind: string) =>
  `hollowmere-${namePart(profileId, /[^A-Za-z0-9_-]+/g)}-${namePart(clientKind, /[^A-Za-z0-9_-]+/g)}`;

export const OPENCODE_SCHEMA = "https://opencode.ai/config.json";
export const KEY_CHANGES_STEP = "This key changes when services restart.";

export type ManualValues = {
  profileId: string;
  agentId: string;
  clientKind: ApiKind;
  targetKind: ApiKind;
  providerLabel: string;
  baseUrl: string;
  model: string;
  key: string;
};
export type Guide = {
  file: string;
  description: string;
  steps: string[];
  snippetTitle: string;
  snippet: string;
};

const json = (value: unknown) => JSON.stringify(value, null, 2);
const q = (text: string) => JSON.stringify(text);

export function manualGuide(values: ManualValues): Guide {
  const { agentId, baseUrl, key } = values;
  const model = values.model;
  const name = `Hollowmere ${values.providerLabel}`;
  const described = (file: string, steps: string[], snippetTitle: string, snippet: string): Guide => ({
    file,
    description: guideDescription(agentId),
    steps,
    snippetTitle,
    snippet,
  });
  if (agentId === "codex" || agentId === "codex-desktop") {
    const provider = codexProviderName(values.profileId, values.targetKind);
    const snippet = [
      `model = ${q(model || "<model-id>")}`,
      `model_provider = ${q(provider)}`,
      `model_reasoning_effort = "medium"`,
      "",
      `[model_providers.${provider}]`,
      `name = ${q(name)}`,
      `base_url = ${q(baseUrl)}`,
      `wire_api = "responses"`,
      `env_key = "OPENAI_API_KEY"`,
      "requires_openai_auth = false",
      "",
      `# export OPENAI_API_KEY=${q(key)}`,
    ].join("\n");
    return described(
      "~/.codex/config.toml",
      [
        "Open the Codex config file, then add this snippet or update the existing Hollowmere top-level model settings.",
        "The top-level model and provider lines make Codex use this Hollowmere bridge by default.",
        "Set OPENAI_API_KEY to the API key above in the shell that starts Codex.",
        "If Codex keeps using account login instead of this bridge config, run codex logout first.",
        KEY_CHANGES_STEP,
      ],
      "Codex config snippet",
      snippet,
    );
  }
  if (agentId === "claude-desktop") {
    const snippet = json({
      inferenceProvider: "gateway",
      inferenceGatewayBaseUrl: baseUrl,
      inferenceGatewayApiKey: key,
      inferenceGatewayAuthScheme: "bearer",
      modelDiscoveryEnabled: true,
    });
    return described(
      "Claude Desktop third-party inference profile",
      [
        "Open Claude Desktop's third-party inference profile settings.",
        "Use the local bridge base URL and the API key above.",
        "Keep model discovery enabled so Claude Desktop can list the bridge models.",
        KEY_CHANGES_STEP,
      ],
      "Claude Desktop profile snippet",
      snippet,
    );
  }
  if (agentId === "opencode") {
    const providerId = codexProviderName(values.profileId, values.targetKind);
    const npm =
      values.clientKind === "anthropic"
        ? "@ai-sdk/anthropic"
        : values.clientKind === "openai-chat"
          ? "@ai-sdk/openai-compatible"
          : "@ai-sdk/openai";
    const snippet = json({
      $schema: OPENCODE_SCHEMA,
      model: `${providerId}/${model}`,
      provider: {
        [providerId]: {
          npm,
          name,
          options: { baseURL: baseUrl, apiKey: key, setCacheKey: true },
          models: { [model]: { name: model } },
        },
      },
    });
    return described(
      "~/.config/opencode/opencode.json",
      ["Open the OpenCode config file, then add or merge this provider block.", KEY_CHANGES_STEP],
      "OpenCode config snippet",
      snippet,
    );
  }
  if (agentId === "gemini") {
    const snippet = [
      "// ~/.gemini/settings.json",
      json({ security: { auth: { selectedType: "gemini-api-key" } } }),
      "",
      "# ~/.gemini/.env",
      `GEMINI_API_KEY=${key}`,
      `GOOGLE_API_KEY=${key}`,
      "GEMINI_DEFAULT_AUTH_TYPE=gemini-api-key",
      `GOOGLE_GEMINI_BASE_URL=${baseUrl}`,
      `GEMINI_MODEL=${model}`,
    ].join("\n");
    return described(
      "~/.gemini/settings.json + ~/.gemini/.env",
      [
        "Open the Gemini CLI settings file and make sure selectedType is gemini-api-key.",
        "Open the Gemini CLI env file, then add or update these variables.",
        "If Gemini keeps using OAuth, run /auth in Gemini CLI and choose Gemini API key.",
        KEY_CHANGES_STEP,
      ],
      "Gemini config snippet",
      snippet,
    );
  }
  if (agentId === "pi") {
    const api =
      values.clientKind === "anthropic"
        ? "anthropic-messages"
        : values.clientKind === "openai-chat"
          ? "openai-completions"
          : "openai-responses";
    const provider = { name, baseUrl, apiKey: key, api, models: [{ id: model, name: model }] };
    const body = json(provider).replace(/\n/g, "\n  ");
    const snippet = [
      "export default function (pi) {",
      `  pi.registerProvider(${q(piProviderName(values.profileId, values.clientKind))}, ${body});`,
      "}",
    ].join("\n");
    return described(
      "Pi extension file used with pi --extension <path>",
      [
        "Save this snippet as a local Pi extension file.",
        "Start Pi with --extension pointing at that file, plus the provider and model shown in the snippet.",
        KEY_CHANGES_STEP,
      ],
      "Pi extension snippet",
      snippet,
    );
  }
  const env = { ANTHROPIC_API_KEY: key, ANTHROPIC_AUTH_TOKEN: key, ANTHROPIC_BASE_URL: baseUrl, ANTHROPIC_MODEL: model };
  return described(
    "~/.claude/settings.json",
    [
      "Paste this property inside the root JSON object of Claude settings.",
      "If env already exists, merge these keys into the existing env object instead of creating another env block.",
      "If Claude keeps using account login instead of this env block, run claude auth logout first.",
      KEY_CHANGES_STEP,
    ],
    "Config snippet",
    `"env": ${json(env)}`,
  );
}

function guideDescription(agentId: string): string {
  if (agentId === "gemini")
    return "Copy the matching parts into the Gemini CLI settings and env files yourself. Hollowmere does not edit them automatically.";
  if (agentId === "pi")
    return "Copy this extension into a local file and pass it to pi with --extension yourself. Hollowmere does not edit Pi global config automatically.";
  if (DESKTOP_AGENTS.has(agentId))
    return "Hollowmere writes this desktop configuration during launch. Copy this only if you are configuring the desktop app by hand.";
  return "Copy this snippet into the CLI config file yourself. Hollowmere does not edit the file automatically.";
}

// The preference as saved: the agent's working entry.
export function savedPreference(working: WorkingPreference): ConnectionPreference {
  const bridge: Record<string, WorkingEntry> = {};
  for (const [kind, entry] of Object.entries(working.bridge)) if (isApiKind(kind)) bridge[kind] = entry;
  return { selectedApiType: working.selectedApiType, bridge };
}
