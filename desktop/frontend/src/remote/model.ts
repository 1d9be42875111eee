import { launchability, type ProfileConnections } from "../launch/launchModel";
import { agentRank } from "../lib/agentOrder";
import { isObject } from "../lib/json";
import type { ChannelEntry, TunnelEntry } from "../lib/schemas";

// What the Remote page computes from the settings document, the live lists
// and the launcher preferences.

export type Settings = Record<string, unknown>;
export type Tone = "good" | "warning" | "danger" | "muted";
export type AgentInfo = { id: string; display_name?: string };
export type ProfileSummary = {
  id: string;
  label?: string;
  providerLabel?: string;
  apiTypes?: string[];
  launchTargets?: { id: string; apiType?: string }[];
};
export type Preferences = {
  defaultAgent?: string | null;
  defaultProfileId?: string | null;
  enabledAgents?: string[];
  defaultProfiles?: Record<string, string>;
  selectedAgent?: string;
  workspace?: string;
  agentPreferences?: Record<string, { profileId?: string; workspace?: string }>;
  localAgentApiEnabled?: boolean;
  localAgentApiAgents?: string[];
  profileConnections?: ProfileConnections;
};

export const FOLLOW = "";
export const DIRECT = "direct";
export const WEB_CHANNEL = "web";

const CHANNEL_NAMES: Record<string, string> = {
  dingtalk: "DingTalk",
  discord: "Discord",
  feishu: "Feishu",
  qqbot: "QQ Bot",
  slack: "Slack",
  telegram: "Telegram",
  wechat: "WeChat",
  wecom: "WeCom",
};

export function capitalised(id: string): string {
  return id.slice(0, 1).toUpperCase() + id.slice(1);
}

export function channelDisplayName(id: string): string {
  return CHANNEL_NAMES[id] ?? capitalised(id);
}

function member(value: unknown, key: string): Record<string, unknown> | undefined {
  if (!isObject(value)) return undefined;
  const inner = value[key];
  return isObject(inner) ? inner : undefined;
}

export type RemoteChannelEntry = { agent_id?: string; profile_id?: string };

export function remoteChannels(settings: Settings): Record<string, RemoteChannelEntry> {
  const channels = member(member(settings, "remote"), "channels") ?? {};
  const out: Record<string, RemoteChannelEntry> = {};
  for (const [id, entry] of Object.entries(channels)) {
    const record: RemoteChannelEntry = {};
    if (isObject(entry)) {
      if (typeof entry.agent_id === "string" && entry.agent_id !== "") record.agent_id = entry.agent_id;
      if (typeof entry.profile_id === "string" && entry.profile_id !== "") record.profile_id = entry.profile_id;
    }
    out[id] = record;
  }
  return out;
}

export function savedOrder(settings: Settings): string[] {
  const order = member(settings, "im")?.order;
  return Array.isArray(order) ? order.filter((id): id is string => typeof id === "string") : [];
}

// Every live channel, configured plug-in and remote entry, "web" never; the
// saved order first (trimmed, first occurrence), then the rest by name.
export function orderedChannelIds(settings: Settings, live: Pick<ChannelEntry, "instance_id">[]): string[] {
  const ids = new Set<string>();
  for (const entry of live) ids.add(entry.instance_id);
  for (const id of Object.keys(member(settings, "channels") ?? {})) ids.add(id);
  for (const id of Object.keys(remoteChannels(settings))) ids.add(id);
  ids.delete(WEB_CHANNEL);
  const out: string[] = [];
  for (const raw of savedOrder(settings)) {
    const id = raw.trim();
    if (ids.has(id) && !out.includes(id)) out.push(id);
  }
  const rest = [...ids].filter((id) => !out.includes(id));
  rest.sort((a, b) => channelDisplayName(a).localeCompare(channelDisplayName(b)));
  return [...out, ...rest];
}

function clone(settings: Settings): Settings {
  return structuredClone(settings);
}

// The complete order under `im`; an empty list takes `order`, and an empty
// `im` goes too.
export function withOrder(settings: Settings, ids: string[]): Settings {
  const next = clone(settings);
  const im = isObject(next.im) ? next.im : {};
  if (ids.length > 0) im.order = [...ids];
  else delete im.order;
  if (Object.keys(im).length > 0) next.im = im;
  else delete next.im;
  return next;
}

// An explicit choice is stored, a follow choice removed, and what empties on
// the way up goes.
export function withChannelChoice(settings: Settings, id: string, agentId: string, profileId: string): Settings {
  const next = clone(settings);
  const remote = isObject(next.remote) ? next.remote : {};
  const channels = isObject(remote.channels) ? remote.channels : {};
  const entry = isObject(channels[id]) ? { ...(channels[id] as Record<string, unknown>) } : {};
  if (agentId !== FOLLOW) entry.agent_id = agentId;
  else delete entry.agent_id;
  if (profileId !== FOLLOW) entry.profile_id = profileId;
  else delete entry.profile_id;
  if (Object.keys(entry).length > 0) channels[id] = entry;
  else delete channels[id];
  if (Object.keys(channels).length > 0) remote.channels = channels;
  else delete remote.channels;
  if (Object.keys(remote).length > 0) next.remote = remote;
  else delete next.remote;
  return next;
}

export const CHANNEL_STATES: Record<ChannelEntry["status"] | "configured", { label: string; tone: Tone }> = {
  running: { label: "Running", tone: "good" },
  spawning: { label: "Spawning", tone: "warning" },
  crashed: { label: "Crashed", tone: "danger" },
  stopped: { label: "Stopped", tone: "muted" },
  not_started: { label: "Not started", tone: "muted" },
  configured: { label: "Configured", tone: "muted" },
};

export function channelState(entry: Pick<ChannelEntry, "status"> | undefined): { label: string; tone: Tone } {
  return CHANNEL_STATES[entry ? entry.status : "configured"];
}

export const TUNNEL_STATES: Record<TunnelEntry["status"]["state"], { label: string; tone: Tone }> = {
  running: { label: "Running", tone: "good" },
  awaiting_approval: { label: "Action required", tone: "warning" },
  failed: { label: "Failed", tone: "danger" },
  stopped: { label: "Stopped", tone: "muted" },
};

// A reason stays untranslated unless it is one of ours; `translated` says so.
export function tunnelReason(entry: Pick<TunnelEntry, "status">): { text: string; translated: boolean } | null {
  const status = entry.status;
  if (status.state === "failed") return { text: status.error, translated: false };
  if (status.state === "stopped") return { text: status.reason, translated: false };
  if (status.state === "awaiting_approval") return { text: "Tailscale Funnel approval required", translated: true };
  return null;
}

export function tunnelTitleProvider(provider: string): string {
  return capitalised(provider);
}

export function agentName(agents: AgentInfo[], id: string): string {
  return agents.find((agent) => agent.id === id)?.display_name ?? id;
}

// Agents of one rank go by name.
export function sortAgents<T extends AgentInfo>(agents: T[]): T[] {
  return [...agents].sort(
    (a, b) => agentRank(a.id) - agentRank(b.id) || (a.display_name ?? a.id).localeCompare(b.display_name ?? b.id),
  );
}

// The agents offered: those enabled in the preferences when any are, else all.
export function enabledAgents<T extends AgentInfo>(agents: T[], preferences: Preferences | null): T[] {
  const enabled = preferences?.enabledAgents ?? [];
  const shown = enabled.length > 0 ? agents.filter((agent) => enabled.includes(agent.id)) : agents;
  return sortAgents(shown);
}

export function defaultAgentOf(preferences: Preferences | null, agents: AgentInfo[]): string {
  const chosen = preferences?.defaultAgent;
  if (chosen) return chosen;
  return agents[0]?.id ?? "codex";
}

export function agentDefaultProfile(preferences: Preferences | null, agentId: string): string | undefined {
  const profile = preferences?.defaultProfiles?.[agentId];
  return profile && profile !== "" ? profile : undefined;
}

export function effectiveAgent(entry: RemoteChannelEntry | undefined, defaultAgent: string): string {
  return entry?.agent_id ?? defaultAgent;
}

// The explicit profile, else the agent's default profile, else "direct".
export function effectiveProfile(
  entry: RemoteChannelEntry | undefined,
  preferences: Preferences | null,
  agentId: string,
): string {
  return entry?.profile_id ?? agentDefaultProfile(preferences, agentId) ?? DIRECT;
}

export function profileLabel(profiles: ProfileSummary[], profileId: string | null | undefined): string {
  if (!profileId || profileId === DIRECT) return "Direct";
  return profiles.find((profile) => profile.id === profileId)?.label ?? profileId;
}

// The Launch page's verdict; the label only words its reason, which this page
// does not show.
export function isLaunchable(profile: ProfileSummary, agentId: string, preferences: Preferences | null): boolean {
  return launchability({ label: profile.id, ...profile }, agentId, preferences?.profileConnections).launchable;
}

export function launchableProfiles(
  profiles: ProfileSummary[],
  agentId: string,
  preferences: Preferences | null,
): ProfileSummary[] {
  return profiles.filter((profile) => isLaunchable(profile, agentId, preferences));
}

// A running time as people read one: "49 s", "1 min 49 s", "2 h 5 min",
// "3 d 4 h"; the two largest units, a unit at zero left out after the first.
export function uptimeText(seconds: number): { text: string; values: Record<string, string> } {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  const [d, h, m] = [Math.floor(s / 86_400), Math.floor((s % 86_400) / 3_600), Math.floor((s % 3_600) / 60)];
  const of = (text: string, values: Record<string, number>) => ({
    text,
    values: Object.fromEntries(Object.entries(values).map(([k, v]) => [k, String(v)])),
  });
  if (d > 0) return h > 0 ? of("{{d}} d {{h}} h", { d, h }) : of("{{d}} d", { d });
  if (h > 0) return m > 0 ? of("{{h}} h {{m}} min", { h, m }) : of("{{h}} h", { h });
  if (m > 0) return s % 60 > 0 ? of("{{m}} min {{s}} s", { m, s: s % 60 }) : of("{{m}} min", { m });
  return of("{{s}} s", { s });
}
